/*
 * Checks the mixer from its interpolation table through resampling, track buffering, gains and pan
 * to the limiter. Most tests push 16-bit samples at 8 kHz into named tracks, render interleaved
 * float frames at a device rate and compare them with values worked out by hand. Two plain models,
 * one of the resampler and one of the limiter, restate the steps independently, and the results
 * are held against them. A new track starts 400 input samples before its first sample, so expected
 * positions are counted from frame 400 at 8 kHz, or frame 2400 at 48 kHz. Position and limiter
 * state carry over between calls, which is why many tests vary the buffer size.
 */
#include "audio_out/mix.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

namespace orvek::audio_out {
namespace {

constexpr double kPi = 3.14159265358979323846;

// The fixed seed gives the same samples on each run of a build. The range stops at 30000, about
// 0.92 of full scale, so one track copied out at 8 kHz never wakes the limiter.
std::vector<std::int16_t> random_pcm(std::size_t n, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> d(-30000, 30000);
  std::vector<std::int16_t> v(n);
  for (auto& x : v) x = static_cast<std::int16_t>(d(gen));
  return v;
}

// The amplitude is a fraction of 32767 and the time base is the 8 kHz input rate, not the rate of
// the device that plays it.
std::vector<std::int16_t> tone_pcm(std::size_t n, double hz, double amp) {
  std::vector<std::int16_t> v(n);
  for (std::size_t i = 0; i < n; ++i)
    v[i] = static_cast<std::int16_t>(std::lround(amp * 32767.0 * std::sin(2.0 * kPi * hz * double(i) / 8000.0)));
  return v;
}

// Renders `frames` frames in buffers of `period` frames, as a device would pull them.
std::vector<float> render(TrackMixer& m, std::size_t frames, std::uint32_t channels, std::uint32_t rate,
                          std::size_t period = 480) {
  std::vector<float> out(frames * channels);
  for (std::size_t at = 0; at < frames; at += period) {
    // The last buffer is cut to what is left, so the frame count need not be a multiple of the
    // period. With 1000 frames and the default of 480 the calls are 480, 480 and 40.
    const std::size_t n = std::min(period, frames - at);
    m.render_mix(std::span(out).subspan(at * channels, n * channels), channels, rate);
  }
  return out;
}

double channel_energy(const std::vector<float>& out, std::uint32_t channels, std::uint32_t c) {
  double e = 0.0;
  // The samples are interleaved, so channel c starts at index c and recurs every `channels`
  // values. The sum of squares is exactly 0 only if that channel stayed silent.
  for (std::size_t i = c; i < out.size(); i += channels) e += double(out[i]) * out[i];
  return e;
}

// ---- interpolation table ----

TEST(InterpTable, RowsFollowTheWindowedSincInDouble) {
  TrackMixer m;
  const InterpTable& table = m.interp_table();
  // There are 65 rows for 64 phases: row 64 is the end point that lets phase 63 blend towards a
  // following row. It equals row 0 moved by one tap, as the checks at taps 7 and 8 show.
  for (std::uint32_t p = 0; p <= 64; ++p) {
    double w[16], sum = 0.0;
    for (int k = 0; k < 16; ++k) {
      // Tap 7 sits on the sample at or left of the read point and tap 8 on the next one, so at
      // phase 32 they lie at -0.5 and +0.5. The distance stays within 8, where the cosine window
      // reaches 0.
      const double x = (k - 7) - p / 64.0;
      // At distance 0 the quotient would be 0/0; its limit, 1, stands in.
      w[k] = x == 0.0 ? 1.0 : std::sin(kPi * x) / (kPi * x) * 0.5 * (1.0 + std::cos(kPi * x / 8.0));
      sum += w[k];
    }
    const InterpRow row = build_interp_row(p);
    double row_sum = 0.0;
    for (int k = 0; k < 16; ++k) {
      // Dividing by the sum makes the taps of a row add up to 1, so a constant input keeps its
      // level at every phase.
      EXPECT_NEAR(row[k], w[k] / sum, 1e-7) << "phase " << p << " tap " << k;
      EXPECT_EQ(table[p][k], row[k]) << "table row " << p << " is build_interp_row(" << p << ")";
      row_sum += row[k];
    }
    EXPECT_NEAR(row_sum, 1.0, 1e-6) << "phase " << p;
  }
  for (int k = 0; k < 16; ++k) {
    EXPECT_NEAR(table[0][k], k == 7 ? 1.0 : 0.0, 1e-7) << "row 0 tap " << k;
    EXPECT_NEAR(table[64][k], k == 8 ? 1.0 : 0.0, 1e-7) << "row 64 tap " << k;
  }
  // Half-way between two samples the window is symmetric about them.
  for (int k = 0; k < 16; ++k) EXPECT_NEAR(table[32][k], table[32][15 - k], 1e-7);
}

// ---- resampling and lead-in ----

TEST(Render, At8000TheOutputIsTheInputAfterTheLeadIn) {
  TrackMixer m;
  const auto pcm = random_pcm(3000, 1);
  m.push_track_samples("a", pcm);
  // Odd buffer sizes: the position carries from call to call.
  std::vector<float> out(3500);
  std::size_t at = 0;
  // The sizes add up to 3500, and the first two end exactly with the 400 lead-in frames. At 8 kHz
  // the position advances by 1 per frame and stays whole, so row 0 applies throughout and hands
  // the input through.
  for (std::size_t n : {1u, 399u, 7u, 1234u, 1859u}) {
    m.render_mix(std::span(out).subspan(at, n), 1, 8000);
    at += n;
  }
  for (std::size_t f = 0; f < 400; ++f) ASSERT_NEAR(out[f], 0.0f, 1e-6) << "lead-in frame " << f;
  for (std::size_t k = 0; k < pcm.size(); ++k)
    ASSERT_NEAR(out[400 + k], pcm[k] / 32768.0f, 1e-6) << "sample " << k;
  // The last sample's right-hand neighbours keep it in the left taps for 8 more frames, then the track is done.
  for (std::size_t f = 3400; f < 3408; ++f) ASSERT_NEAR(out[f], 0.0f, 1e-6) << "tail frame " << f;
  for (std::size_t f = 3408; f < out.size(); ++f) ASSERT_EQ(out[f], 0.0f) << "after the end, frame " << f;
  // Played out: the track stays, empty, at position 0.
  const auto info = m.track_info("a");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->length, 0u);
  EXPECT_EQ(info->position, 0.0);
}

TEST(Render, At48000NoFrameTakesANewTrackBeforeItsPositionReachesMinus7) {
  TrackMixer m;
  m.push_track_samples("a", std::vector<std::int16_t>(2000, 20000));
  const auto out = render(m, 4000, 2, 48000, 441);
  // Each frame advances the position by 1/6. Frame 2357 stands at about -7.17, whose floor is -8,
  // and is still skipped; frame 2358 is the one due at -7.
  for (std::size_t f = 0; f <= 2357; ++f) {
    ASSERT_EQ(out[2 * f], 0.0f) << "frame " << f;
    ASSERT_EQ(out[2 * f + 1], 0.0f) << "frame " << f;
  }
  // From there the constant comes in through the interpolator and settles at its value.
  EXPECT_NEAR(out[2 * 3000], 20000 / 32768.0f, 1e-5);
  EXPECT_NEAR(out[2 * 3000 + 1], 20000 / 32768.0f, 1e-5);
}

TEST(Render, A1kHzToneAt48000MatchesTheBandLimitedTone) {
  TrackMixer m;
  m.push_track_samples("a", tone_pcm(8000, 1000.0, 0.5));
  const auto out = render(m, 48000, 1, 48000);
  // Output frame f reads input time f/6 - 400: compare well inside the tone.
  double err = 0.0, sig = 0.0;
  // These frames read input times 100 to 7100 of an 8000-sample tone, so no tap reaches past
  // either end and the edges do not count as error.
  for (std::size_t f = 6 * 500; f < 6 * 7500; ++f) {
    const double t = double(f) / 6.0 - 400.0;
    // The tone was scaled by 32767 but the mixer divides by 32768, hence the factor. Leaving it
    // out would count a small level difference as error.
    const double ideal = 0.5 * 32767.0 / 32768.0 * std::sin(2.0 * kPi * 1000.0 * t / 8000.0);
    err += (out[f] - ideal) * (out[f] - ideal);
    sig += ideal * ideal;
  }
  // 60 dB means the error holds less than a millionth of the tone's energy.
  EXPECT_GT(10.0 * std::log10(sig / err), 60.0);
}

// The stated steps for one track, as plainly as they read, on the mixer's own table, in calls of `period`
// frames: each call ends by dropping the samples left of the read point and moving the position back.
std::vector<float> reference_render(const InterpTable& row, const std::vector<std::int16_t>& pcm, double rate,
                                    std::size_t frames, std::size_t period, float gain) {
  std::vector<float> s;
  // The factor is exactly 1/32768, a power of two, so the scaling adds no rounding.
  for (auto v : pcm) s.push_back(v * 0.000030517578125f);
  std::size_t dropped = 0;
  double pos = -400.0;
  bool done = false;
  std::vector<float> out(frames, 0.0f);
  for (std::size_t at = 0; at < frames && !done; at += period) {
    // The count is fixed for a whole call, because samples are only dropped at the end of one.
    const auto n = static_cast<std::int64_t>(s.size() - dropped);
    for (std::size_t f = at; f < std::min(frames, at + period); ++f) {
      const double fl = std::floor(pos);
      // From here on every tap lies right of the last sample, so nothing more can sound.
      if (fl >= double(n + 8)) {
        done = true;
        break;
      }
      // At floor -8 the last tap would already touch sample 0, yet the frame stays silent: sound
      // starts at floor -7.
      if (fl > -8) {
        const double ph = (pos - fl) * 64.0;
        // The phase splits into a row and a blend: position 10.3 gives 19.2, so row 19 and 0.2 of
        // the way to row 20. The cap at 63 is needed when the position is a hair below a whole
        // number: the difference can round to 1.0, giving 64, and row h + 1 would then lie outside
        // the table.
        const int h = std::min(static_cast<int>(std::floor(ph)), 63);
        const auto t = static_cast<float>(ph - h);
        float sum = 0.0f;
        for (int j = 0; j < 16; ++j) {
          const std::int64_t k = static_cast<std::int64_t>(fl) - 7 + j;
          // Taps before the first or after the last sample add nothing, as if silence surrounded
          // the track.
          if (k >= 0 && k < n) sum += (row[h][j] + t * (row[h + 1][j] - row[h][j])) * s[dropped + k];
        }
        out[f] = sum * gain;
      }
      pos += 8000.0 / rate;
    }
    // Seven samples left of the read point must survive for the left taps. At position 480.5 that
    // drops 473 and leaves 7.5. Later additions round differently at the smaller position, so the
    // result depends on the buffer size, and the model must use the same period as the mixer.
    const double d = std::floor(pos) - 7;
    if (d > 0) {
      const auto k = std::min(static_cast<std::int64_t>(d), n);
      dropped += static_cast<std::size_t>(k);
      pos -= static_cast<double>(k);
    }
  }
  return out;
}

TEST(Render, EqualsThePlainStepsBitForBitAtEveryRate) {
  const auto pcm = random_pcm(3000, 21);
  // The rates cover a step of exactly 1, steps that have no exact binary form and, with 7000, a
  // step above 1.
  for (std::uint32_t rate : {8000u, 11025u, 16000u, 22050u, 44100u, 48000u, 96000u, 192000u, 7000u}) {
    for (std::size_t period : {1u, 7u, 480u, 1024u}) {
      TrackMixer m;
      // The model has no limiter, so the real one must stay at rest. For the worst input the taps'
      // absolute values add up to about 2.06; times 0.92 of full scale and this gain of 0.5 the
      // peak stays near 0.94. Gains can be set before the track exists, since they are stored by
      // name.
      m.set_track_gains({{"a", TrackMix{0.5f, Pan::both}}});
      m.push_track_samples("a", pcm);
      // The length covers 3420 input steps: 400 of lead-in, 3000 samples and enough beyond the 8
      // closing ones for the track to play out, which the last check needs.
      const std::size_t frames = static_cast<std::size_t>((3000 + 420) * double(rate) / 8000.0);
      const auto got = render(m, frames, 1, rate, period);
      const auto want = reference_render(m.interp_table(), pcm, rate, frames, period, 0.5f);
      for (std::size_t f = 0; f < frames; ++f)
        ASSERT_EQ(got[f], want[f]) << "rate " << rate << ", buffers of " << period << ", frame " << f;
      EXPECT_EQ(m.track_info("a")->length, 0u) << "played out at rate " << rate;
    }
  }
}

TEST(Render, ZeroChannelsOrRateGiveSilenceAndLeaveTracksAlone) {
  TrackMixer m;
  m.push_track_samples("a", random_pcm(100, 2));
  // Filling with 7 first makes the zeros below proof that the call wrote them.
  std::vector<float> out(64, 7.0f);
  m.render_mix(out, 0, 48000);
  for (float v : out) ASSERT_EQ(v, 0.0f);
  std::fill(out.begin(), out.end(), 7.0f);
  m.render_mix(out, 2, 0);
  for (float v : out) ASSERT_EQ(v, 0.0f);
  EXPECT_EQ(m.track_info("a")->position, kLeadInPosition);
  EXPECT_EQ(m.track_info("a")->length, 100u);
}

TEST(Render, SamplesAfterTheLastWholeFrameStayZero) {
  TrackMixer m;
  m.push_track_samples("a", std::vector<std::int16_t>(4000, 30000));
  for (std::uint32_t ch : {2u, 3u, 6u}) {
    // With two channels this is 803 values: 401 whole frames and one left over. The 9s would show
    // through wherever the tail was not cleared.
    std::vector<float> out(401 * ch + ch - 1, 9.0f);
    // The track is shared by all three channel counts, so it is read for nine calls of 401 frames.
    // The last frame stands at input position 3208, still inside the 4000 samples.
    for (int i = 0; i < 3; ++i) m.render_mix(out, ch, 8000);
    EXPECT_NE(out[400 * ch], 0.0f) << ch << " channels: the last whole frame sounds";
    for (std::size_t i = 401 * ch; i < out.size(); ++i) EXPECT_EQ(out[i], 0.0f) << ch << " channels, sample " << i;
  }
}

// ---- pushing ----

TEST(TrackBuffer, KeepsOrderAcrossDropsCompactionAndGrowthAndKeepsItsStorage) {
  TrackBuffer b;
  std::vector<std::int16_t> v(1000);
  std::iota(v.begin(), v.end(), std::int16_t{0});
  b.append(v);
  b.drop_front(900);
  const std::size_t cap = b.capacity();
  b.append(std::span(v).first(500));  // 100 + 500 fit: moved to the front, no new storage
  EXPECT_EQ(b.capacity(), cap);
  ASSERT_EQ(b.size(), 600u);
  EXPECT_EQ(b[0], 900 / 32768.0f);
  EXPECT_EQ(b[99], 999 / 32768.0f);
  EXPECT_EQ(b[100], 0.0f);
  EXPECT_EQ(b.data()[599], 499 / 32768.0f);
  // The 600 held values and 1000 new ones no longer fit a buffer that may hold just 1000. The old
  // content must come through the move in order, with the new values starting at index 600.
  b.append(v);  // 1,600: grows
  ASSERT_EQ(b.size(), 1600u);
  EXPECT_EQ(b[0], 900 / 32768.0f);
  EXPECT_EQ(b[1599], 999 / 32768.0f);
  const std::size_t grown = b.capacity();
  b.clear();
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(b.capacity(), grown);
  b.drop_front(5);  // nothing to drop
  EXPECT_EQ(b.size(), 0u);
  // Dividing by 32768 maps the lowest value to exactly -1, while the highest stays one step short
  // of 1.
  const std::int16_t extremes[] = {-32768, 32767};
  b.append(extremes);
  EXPECT_EQ(b[0], -1.0f);
  EXPECT_EQ(b[1], 32767.0f / 32768.0f);
}

TEST(Push, AnEmptyPushCreatesNoTrack) {
  TrackMixer m;
  m.push_track_samples("a", {});
  EXPECT_EQ(m.track_count(), 0u);
  EXPECT_FALSE(m.track_info("a"));
}

TEST(Push, NinetyThousandSamplesKeepTheLast80000) {
  TrackMixer m;
  const auto pcm = random_pcm(90'000, 3);
  m.push_track_samples("a", pcm);
  ASSERT_EQ(m.track_info("a")->length, 80'000u);
  EXPECT_EQ(m.track_info("a")->position, kLeadInPosition);
  // The first 400 of the 1000 frames are lead-in, so the remaining 600 show the oldest samples
  // kept, which begin at input index 10,000.
  const auto out = render(m, 1000, 1, 8000);
  for (std::size_t k = 0; k < 600; ++k) ASSERT_NEAR(out[400 + k], pcm[10'000 + k] / 32768.0f, 1e-6) << k;
}

TEST(Push, DroppingTheOldestMovesAPositiveReadPositionBack) {
  // The dropped count is held plus pushed minus 80,000, when that is positive. A positive position
  // moves back by it and stops at 0: 5000 becomes 4000 and 600 becomes 0. The read point thus
  // stays on the same sample as long as that sample survives.
  struct Case {
    std::size_t held, pushed;
    double position, want_position;
    std::size_t want_length;
  };
  const Case cases[] = {
      {79'000, 2'000, 5000.0, 4000.0, 80'000},  // 1,000 dropped
      {79'000, 2'000, 600.0, 0.0, 80'000},      // never below 0
      {79'000, 2'000, -3.5, -3.5, 80'000},      // at or below 0: unchanged
      {79'000, 1'000, 5000.0, 5000.0, 80'000},  // exactly full: nothing dropped
      {10, 85'000, 3.0, 0.0, 80'000},           // more than the buffer held
  };
  for (const Case& c : cases) {
    Track t;
    std::vector<std::int16_t> held(c.held);
    std::iota(held.begin(), held.end(), std::int16_t{0});
    t.samples.append(held);
    t.position = c.position;
    std::vector<std::int16_t> pushed(c.pushed, 77);
    push_into_track(t, pushed);
    EXPECT_EQ(t.samples.size(), c.want_length) << c.held << "+" << c.pushed;
    EXPECT_EQ(t.position, c.want_position) << c.held << "+" << c.pushed << " at " << c.position;
  }
  // The oldest are the ones that go: 79,000 + 2,000 starts at old sample 1,000.
  Track t;
  std::vector<std::int16_t> held(79'000);
  // The remainder keeps the values inside 16 bits for all 79,000 entries and still leaves sample
  // 1,000 with the value 1000.
  for (std::size_t i = 0; i < held.size(); ++i) held[i] = static_cast<std::int16_t>(i % 30'000);
  t.samples.append(held);
  push_into_track(t, std::vector<std::int16_t>(2'000, 5));
  EXPECT_EQ(t.samples[0], 1000 / 32768.0f);
  // Of the old samples 78,000 survive, so the last of them sits at index 77,999, directly before
  // the pushed block.
  EXPECT_EQ(t.samples[80'000 - 2'001], held.back() / 32768.0f);
  EXPECT_EQ(t.samples[80'000 - 1], 5 / 32768.0f);
}

TEST(Push, APlayedOutTrackRestartsWithTheLeadInAndAPlayingOneContinues) {
  TrackMixer m;
  m.push_track_samples("a", std::vector<std::int16_t>(100, 1000));
  // The track needs 508 frames to finish, 400 of lead-in, 100 samples and the 8 closing ones, so
  // 1000 are plenty.
  render(m, 1000, 1, 8000);
  ASSERT_EQ(m.track_info("a")->length, 0u);
  m.push_track_samples("a", std::vector<std::int16_t>(100, 1000));
  EXPECT_EQ(m.track_info("a")->position, kLeadInPosition);

  // While it still holds samples, a push appends without moving the read point.
  TrackMixer p;
  const auto pcm = random_pcm(2000, 4);
  p.push_track_samples("b", std::span(pcm).first(1000));
  // This stops at input sample 600, with the taps still well inside the first 1000. The second
  // half therefore arrives before it is needed, and the joined output shows no seam.
  auto out = render(p, 1000, 1, 8000);
  const double pos = p.track_info("b")->position;
  p.push_track_samples("b", std::span(pcm).subspan(1000));
  EXPECT_EQ(p.track_info("b")->position, pos);
  const auto rest = render(p, 2000, 1, 8000);
  out.insert(out.end(), rest.begin(), rest.end());
  for (std::size_t k = 0; k < pcm.size(); ++k) ASSERT_NEAR(out[400 + k], pcm[k] / 32768.0f, 1e-6) << k;
}

TEST(Push, ClearingEmptiesTracksAndKeepsTheirSettings) {
  TrackMixer m;
  m.push_track_samples("a", random_pcm(500, 5));
  m.push_track_samples("A", random_pcm(500, 6));  // another track: names compare byte for byte
  m.set_gains(0.5f, {{"a", TrackMix{0.25f, Pan::left}}});
  m.clear_track("a");
  m.clear_track("nobody");
  EXPECT_EQ(m.track_info("a")->length, 0u);
  EXPECT_EQ(m.track_info("a")->position, 0.0);
  EXPECT_EQ(m.track_info("A")->length, 500u);
  m.clear_all_tracks();
  EXPECT_EQ(m.track_info("A")->length, 0u);
  // Clearing empties the tracks but keeps their entries, so both still count. The unknown name
  // above was ignored and did not add a third.
  EXPECT_EQ(m.track_count(), 2u);
  EXPECT_EQ(m.master_gain(), 0.5f);
  EXPECT_EQ(m.track_mix("a"), (TrackMix{0.25f, Pan::left}));
  for (float v : render(m, 500, 1, 8000)) ASSERT_EQ(v, 0.0f);
}

// ---- gains and pan ----

TEST(Gains, MasterAndTrackGainsAreClampedAndNaNMeansOne) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float given, stored;
  };
  // NaN needs a rule of its own because comparisons with it are false, so a plain clamp would let
  // it through. The -0.0 case compares equal to 0 and does not check the sign.
  const Case cases[] = {{2.5f, 1.0f}, {-1.0f, 0.0f}, {nan, 1.0f}, {0.3f, 0.3f}, {3.0f, 1.0f},
                        {-0.0f, 0.0f}, {std::numeric_limits<float>::infinity(), 1.0f}};
  for (const Case& c : cases) {
    TrackMixer m;
    m.set_gains(c.given, {{"t", TrackMix{c.given, Pan::right}}});
    EXPECT_EQ(m.master_gain(), c.stored) << c.given;
    EXPECT_EQ(m.track_mix("t"), (TrackMix{c.stored, Pan::right})) << c.given;
  }
}

TEST(Gains, ANewMapWithoutATrackPutsItBackToGainOneBoth) {
  TrackMixer m;
  m.push_track_samples("a", std::vector<std::int16_t>(2000, 16384));
  m.set_gains(1.0f, {{"a", TrackMix{0.5f, Pan::left}}});
  auto out = render(m, 1000, 2, 8000);
  EXPECT_NEAR(out[2 * 800], 0.25f, 1e-6);
  EXPECT_EQ(out[2 * 800 + 1], 0.0f);
  m.set_track_gains({{"other", TrackMix{0.1f, Pan::right}}});
  EXPECT_FALSE(m.track_mix("a"));
  // The first render ended at input position 600, so this one starts in the middle of the constant
  // and frame 0 can be checked at once, without a lead-in.
  out = render(m, 100, 2, 8000);
  EXPECT_NEAR(out[0], 0.5f, 1e-6);
  EXPECT_NEAR(out[1], 0.5f, 1e-6);
}

TEST(Gains, MasterScalesTheMix) {
  TrackMixer m;
  m.push_track_samples("a", std::vector<std::int16_t>(2000, 16384));
  m.set_gains(0.5f, {});
  const auto out = render(m, 1000, 1, 8000);
  EXPECT_NEAR(out[800], 0.25f, 1e-6);
}

TEST(Pan, ChannelsThatSoundPerPanAndChannelCount) {
  struct Case {
    Pan pan;
    std::uint32_t channels;
    std::vector<bool> sounds;
  };
  const Case cases[] = {
      {Pan::left, 1, {true}},
      {Pan::right, 1, {true}},
      {Pan::both, 1, {true}},
      {Pan::left, 2, {true, false}},
      {Pan::right, 2, {false, true}},
      {Pan::both, 2, {true, true}},
      {Pan::left, 6, {true, false, true, true, true, true}},
      {Pan::right, 6, {false, true, true, true, true, true}},
      {Pan::both, 3, {true, true, true}},
  };
  for (const Case& c : cases) {
    TrackMixer m;
    m.push_track_samples("t", tone_pcm(4000, 440.0, 0.5));
    m.set_track_gains({{"t", TrackMix{1.0f, c.pan}}});
    // At 24 kHz the lead-in takes 1200 frames, leaving 10,800 frames of tone. At amplitude 0.5
    // they hold an energy of roughly 1350, so the threshold of 1 lies far from both sound and
    // silence.
    const auto out = render(m, 12000, c.channels, 24000);
    for (std::uint32_t ch = 0; ch < c.channels; ++ch)
      EXPECT_EQ(channel_energy(out, c.channels, ch) > 1.0, c.sounds[ch])
          << to_string(c.pan) << " on " << c.channels << " channels, channel " << ch;
    if (c.channels == 6) {  // channels above 2 copy channel 2
      for (std::size_t f = 0; f < 12000; ++f)
        for (std::uint32_t ch = 3; ch < 6; ++ch) ASSERT_EQ(out[f * 6 + ch], out[f * 6 + 2]);
    }
  }
}

TEST(Pan, TracksAreSummed) {
  TrackMixer m;
  m.push_track_samples("l", std::vector<std::int16_t>(2000, 8192));
  m.push_track_samples("r", std::vector<std::int16_t>(2000, 4096));
  m.set_track_gains({{"l", TrackMix{1.0f, Pan::left}}, {"r", TrackMix{1.0f, Pan::right}}});
  // This track has no entry in the map, so it plays at gain 1 on both sides. The third channel
  // takes all three tracks whatever their pan: 0.25 + 0.125 + 0.0625, still below the limiter's
  // threshold.
  m.push_track_samples("c", std::vector<std::int16_t>(2000, 2048));
  const auto out = render(m, 1000, 3, 8000);
  EXPECT_NEAR(out[3 * 900 + 0], 0.25f + 0.0625f, 1e-6);
  EXPECT_NEAR(out[3 * 900 + 1], 0.125f + 0.0625f, 1e-6);
  EXPECT_NEAR(out[3 * 900 + 2], 0.25f + 0.125f + 0.0625f, 1e-6);
}

// ---- limiter ----

// The stated recurrences in double, frame by frame.
struct RefLimiter {
  double gain = 1.0;
  std::uint32_t hold = 0;
  void frame(std::vector<double>& x, double master, std::uint32_t rate) {
    // The release closes this fraction of the remaining gap to 1 on each frame, with a time
    // constant of 0.1 s: about 1/4800 per frame at 48 kHz.
    const double r = 1.0 - std::exp(-1.0 / (0.1 * rate));
    // The small addition keeps a product that lands just under a whole number from losing a frame;
    // 48000 gives 480.
    const auto len = static_cast<std::uint32_t>(std::floor(rate * 0.01 + 1e-9));
    double peak = 0.0;
    for (double& v : x) {
      v *= master;
      if (!std::isnan(v)) peak = std::max(peak, std::fabs(v));
    }
    // An infinite peak would set the gain to 0, so such a frame changes neither gain nor hold.
    if (std::isfinite(peak)) {
      // The test uses the peak after the current gain. At gain 0.5 a peak of 1.6 gives 0.8 and
      // starts nothing, while 4 gives 2 and lowers the gain to 0.25. A new gain is thus lower than
      // the old one, applies to the same frame and restarts the hold.
      if (peak * gain > 1.0) {
        gain = 1.0 / peak;
        hold = len;
      } else if (hold > 0) {
        --hold;
      } else {
        gain += (1.0 - gain) * r;
      }
    }
    for (double& v : x) v = std::clamp(v * gain, -1.0, 1.0);
  }
};

TEST(Limiter, APeakOf2HalvesTheGainHolds10msThenReleasesAsTheRecurrences) {
  const std::uint32_t rate = 48000, ch = 2;
  const std::size_t frames = 24000;
  std::vector<float> in(frames * ch);
  for (std::size_t f = 0; f < frames; ++f) {
    const float v = 0.6f * static_cast<float>(std::sin(2.0 * kPi * 300.0 * double(f) / rate));
    in[f * ch] = v;
    in[f * ch + 1] = -0.5f * v;
  }
  in[0] = 2.0f;
  in[1] = -1.0f;
  // By frame 9000 the gain has recovered to about 0.92, so 1.6 exceeds the limit again and starts
  // a second hold, this time at 0.625. The sine itself stays at 0.6 and starts none.
  in[9000 * ch + 1] = -1.6f;  // a second peak later on the other channel

  // Per frame, to watch the gain; the same input in 10 ms buffers must come out identically.
  LimiterState lim, lim_buf;
  std::vector<float> out = in, out_buf = in;
  std::vector<float> gains;
  for (std::size_t f = 0; f < frames; ++f) {
    apply_master_and_limiter(std::span(out).subspan(f * ch, ch), ch, rate, 1.0f, lim);
    gains.push_back(lim.gain);
  }
  for (std::size_t at = 0; at < frames; at += 480)
    apply_master_and_limiter(std::span(out_buf).subspan(at * ch, 480 * ch), ch, rate, 1.0f, lim_buf);
  EXPECT_EQ(out_buf, out);
  RefLimiter ref;
  for (std::size_t f = 0; f < frames; ++f) {
    std::vector<double> x = {in[f * ch], in[f * ch + 1]};
    ref.frame(x, 1.0f, rate);
    // 32-bit release constant and gain against double: apart by a few parts in a million over 0.5 s.
    ASSERT_NEAR(gains[f], ref.gain, 1e-5) << "frame " << f;
    ASSERT_NEAR(out[f * ch], x[0], 1e-5) << "frame " << f;
    ASSERT_NEAR(out[f * ch + 1], x[1], 1e-5) << "frame " << f;
  }
  const float first = 0.5f;
  EXPECT_FLOAT_EQ(gains[0], first);
  EXPECT_NEAR(out[0], 1.0f, 1e-6);
  // The peak frame sets the hold to 480 and the next 480 frames count it down with the gain
  // unchanged; frame 481 is the first to release.
  for (std::size_t f = 1; f <= 480; ++f) ASSERT_EQ(gains[f], first) << "held at frame " << f;
  EXPECT_GT(gains[481], first);
  // 100 ms after the hold the gap to 1 is about 1/e of what it was.
  EXPECT_NEAR((1.0 - gains[480 + 4800]) / (1.0 - first), std::exp(-1.0), 1e-3);
}

TEST(Limiter, EqualsThePlainFloatRecurrenceBitForBit) {
  // Three seconds at 8 kHz in 10 ms buffers, peaks now and then: long enough for the release to come to rest
  // in 32-bit arithmetic between them.
  const std::uint32_t rate = 8000, ch = 3;
  std::vector<float> in(3 * rate * ch);
  std::mt19937 gen(11);
  std::uniform_real_distribution<float> u(-0.8f, 0.8f);
  for (float& v : in) v = u(gen);
  // After the master gain of 0.75 the four peaks are 3.375, 1.125, 4.875 and 1.875. The second
  // meets a gain that is still recovering, near 0.67, and so starts no new hold; the noise itself
  // stays within 0.6.
  for (std::size_t f : {10u, 700u, 9000u, 20000u}) in[f * ch + f % 3] = 1.5f + float(f % 7);
  std::vector<float> got = in;
  LimiterState lim;
  for (std::size_t at = 0; at < in.size(); at += 80 * ch)
    apply_master_and_limiter(std::span(got).subspan(at, 80 * ch), ch, rate, 0.75f, lim);

  const float r = 1.0f - std::exp(-1.0f / (0.1f * float(rate)));
  const auto len = static_cast<std::uint32_t>(float(rate) * 0.01f);
  float gain = 1.0f;
  std::uint32_t hold = 0;
  for (std::size_t f = 0; f < in.size() / ch; ++f) {
    float x[ch], peak = 0.0f;
    for (std::uint32_t c = 0; c < ch; ++c) {
      // The master gain comes before the peak is taken. Order and float width must follow the
      // mixer's arithmetic, because the results are compared without a tolerance.
      x[c] = in[f * ch + c] * 0.75f;
      peak = std::max(peak, std::fabs(x[c]));
    }
    if (peak * gain > 1.0f) {
      gain = 1.0f / peak;
      hold = len;
    } else if (hold > 0) {
      --hold;
    } else {
      gain = gain + (1.0f - gain) * r;
    }
    for (std::uint32_t c = 0; c < ch; ++c)
      ASSERT_EQ(got[f * ch + c], std::clamp(x[c] * gain, -1.0f, 1.0f)) << "frame " << f << " channel " << c;
  }
  EXPECT_EQ(lim.gain, gain);
  EXPECT_EQ(lim.hold, hold);
}

TEST(Limiter, NonFinitePeaksLeaveTheGainAndNaNIsSkipped) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Starting in the middle of a hold shows that an infinite peak does not even count the hold
  // down.
  LimiterState lim{0.5f, 3};
  std::vector<float> f = {inf, 0.1f};
  apply_master_and_limiter(f, 2, 48000, 1.0f, lim);
  EXPECT_EQ(lim.gain, 0.5f);
  EXPECT_EQ(lim.hold, 3u);
  EXPECT_EQ(f[0], 1.0f);  // clamped
  f = {nan, 4.0f};        // NaN skipped: the peak is 4
  apply_master_and_limiter(f, 2, 48000, 1.0f, lim);
  EXPECT_EQ(lim.gain, 0.25f);
  EXPECT_EQ(lim.hold, 480u);
  EXPECT_EQ(f[1], 1.0f);
}

TEST(Limiter, FourFullTracksAreHeldUnderFullScaleAndRecoverInSilence) {
  TrackMixer m;
  // Four constants of 0.5 add up to 2.0. The 8000 samples last 48,000 frames at this rate, so the
  // 24,000 rendered here end while the tracks still play.
  for (const char* name : {"a", "b", "c", "d"}) m.push_track_samples(name, std::vector<std::int16_t>(8000, 16384));
  auto out = render(m, 24000, 2, 48000);
  // Frame by frame the mix reaches 2.0; the limiter answers at once.
  float top = 0.0f;
  for (float v : out) top = std::max(top, std::fabs(v));
  EXPECT_LE(top, 1.0f);
  // Past the ramp's overshoot, the plateau of 2.0 sits at the gain of 0.5.
  EXPECT_NEAR(out[2 * 20000], 1.0f, 1e-6);
  EXPECT_NEAR(m.limiter().gain, 0.5f, 1e-6);
  // Silent buffers with no track at all still release the gain.
  m.clear_all_tracks();
  const float before = m.limiter().gain;
  // One second is ten release time constants, long enough to run out the hold and bring the gain
  // to where float arithmetic stops it.
  render(m, 48000, 2, 48000);
  // In 32-bit arithmetic the release stops where (1 - gain) × r falls under half a unit of the last place near 1,
  // 1.4e-4 (0.0012 dB) short of 1.
  EXPECT_GT(m.limiter().gain, 0.9998f);
  EXPECT_GT(m.limiter().gain, before);
  EXPECT_EQ(m.limiter().hold, 0u);
}

}  // namespace
}  // namespace orvek::audio_out
