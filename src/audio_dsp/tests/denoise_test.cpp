/*
 * Checks the voice processing chain for 16-bit samples at 8000 per second, from its settings to
 * its final output level. Settings pass through sanitize_voice_params and then either build a
 * processor or are applied to a running one, and denoise_process pushes samples through it,
 * returning as many as it was given. The processor keeps filter states, gain and a delay line
 * between calls, so tests that compare input with output shift by 256 samples. Filter designs are
 * held against reference numbers, while gain control is judged by levels measured after it has had
 * time to settle.
 */
#include "audio_dsp/denoise.h"
#include "base/build_paths.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace orvek::audio_dsp {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Turns off automatic mode, gain control and both cuts, 0 and 4000 being the off values of the two
// cut frequencies. What remains must pass samples through bit for bit, which the delay and drain
// tests rely on for their exact comparisons.
Params neutral() {
  Params p;
  p.auto_ = false;
  p.agc_enabled = false;
  p.low_cut_hz = 0;
  p.high_cut_hz = 4000;
  return p;
}

// `amp` is the peak as a fraction of 32767, so it must stay at or below 1 for the cast to fit.
// `phase0` shifts the start by whole samples, which lets a second piece continue an earlier one
// without a jump.
std::vector<std::int16_t> tone(std::size_t n, double hz, double amp, std::size_t phase0 = 0) {
  std::vector<std::int16_t> v(n);
  for (std::size_t i = 0; i < n; ++i)
    v[i] = static_cast<std::int16_t>(std::lround(amp * 32767.0 * std::sin(2.0 * M_PI * hz * double(i + phase0) / 8000.0)));
  return v;
}

// Mean power in dB relative to a full scale of 32768. The 1e-12 floor keeps the logarithm finite,
// so pure silence reads as -120 dB; the span must not be empty, because the sum is divided by its
// size.
double level_dbfs(std::span<const std::int16_t> s) {
  double e = 0;
  for (auto x : s) e += (x / 32768.0) * (x / 32768.0);
  return 10.0 * std::log10(std::max(e / double(s.size()), 1e-12));
}

// ---- settings ----

struct SanitizeCase {
  const char* name;
  // A pointer to member lets one table drive every float setting through the same loop.
  float Params::*field;
  float in;
  float out;
};

TEST(SanitizeVoiceParams, Table) {
  // Finite values out of range go to the nearest limit, but NaN and infinity fall back to a fixed
  // value instead: a maximum boost of 99 becomes 36, while an infinite one becomes 24. The cut
  // frequencies also have an off zone, so a low cut of 49 turns the filter off and 50 is raised to
  // 100.
  const SanitizeCase cases[] = {
      {"low cut 49 is off", &Params::low_cut_hz, 49, 0},
      {"low cut 50 rises to 100", &Params::low_cut_hz, 50, 100},
      {"low cut 250 stays", &Params::low_cut_hz, 250, 250},
      {"low cut above range", &Params::low_cut_hz, 900, 500},
      {"low cut NaN", &Params::low_cut_hz, kNaN, 200},
      {"high cut 3901 is off", &Params::high_cut_hz, 3901, 4000},
      {"high cut 3850 falls to 3800", &Params::high_cut_hz, 3850, 3800},
      {"high cut 1000 rises to 2000", &Params::high_cut_hz, 1000, 2000},
      {"high cut infinite", &Params::high_cut_hz, -kInf, 4000},
      {"target NaN", &Params::target_dbfs, kNaN, -20},
      {"target low", &Params::target_dbfs, -50, -30},
      {"max boost high", &Params::max_boost_db, 99, 36},
      {"max boost infinite", &Params::max_boost_db, kInf, 24},
      {"gate high", &Params::gate_dbfs, -10, -30},
      {"fixed gain low", &Params::fixed_gain_db, -40, -12},
      {"noise reduction NaN", &Params::noise_reduction, kNaN, 0},
      {"noise reduction high", &Params::noise_reduction, 150, 100},
      {"presence negative", &Params::presence_db, -3, 0},
      {"compression high", &Params::compression, 101, 100},
  };
  for (const auto& c : cases) {
    Params p;
    p.*c.field = c.in;
    // The settings that are not floats are given known values here, to show that correcting one
    // field leaves them alone.
    p.speed = VoiceSpeed::fast;
    p.auto_ = false;
    const Params s = sanitize_voice_params(p);
    EXPECT_EQ(s.*c.field, c.out) << c.name;
    EXPECT_EQ(s.speed, VoiceSpeed::fast) << c.name;
    EXPECT_FALSE(s.auto_) << c.name;
  }
}

TEST(ApplyVoiceParams, AutoOverridesTheGainControlSettings) {
  Params p;
  // The manual values below all differ from what automatic mode must use, so a setting that leaks
  // through shows up in the checks.
  p.auto_ = true;
  p.agc_enabled = false;
  p.target_dbfs = -12;
  p.max_boost_db = 3;
  p.gate_dbfs = -35;
  p.speed = VoiceSpeed::slow;
  const auto vp = new_voice_processor(p);
  EXPECT_TRUE(vp.agc_active);
  EXPECT_EQ(vp.agc_target_dbfs, -20.0f);
  EXPECT_EQ(vp.agc_max_boost_db, 24.0f);
  EXPECT_EQ(vp.agc_gate_dbfs, -55.0f);
  EXPECT_EQ(vp.agc_time_constant_ms, 200.0f);
  EXPECT_EQ(vp.gain_db, 12.0f);  // seeded at clamp(24, -12, 12)

  // The same settings with automatic mode off: gain control is now really disabled, and the gain
  // starts at 0 dB instead of a seeded boost.
  p.auto_ = false;
  const auto manual = new_voice_processor(p);
  EXPECT_FALSE(manual.agc_active);
  EXPECT_EQ(manual.gain_db, 0.0f);
  p.agc_enabled = true;
  const auto slow = new_voice_processor(p);
  EXPECT_EQ(slow.agc_time_constant_ms, 400.0f);
  EXPECT_EQ(slow.agc_target_dbfs, -12.0f);
  EXPECT_EQ(slow.gain_db, 3.0f);  // seeded at the small maximum boost
}

TEST(ApplyVoiceParams, OnlyChangedStagesAreRecomputed) {
  Params p;
  p.high_cut_hz = 3000;
  p.presence_db = 6;
  auto vp = new_voice_processor(p);
  denoise_process(vp, tone(1000, 700, 0.3));
  // These are copies of the sections, taken after the tone has filled their states. The assertion
  // below matters because with zero states a wrongly cleared filter would look the same as an
  // untouched one.
  const auto lc = vp.low_cut, hc = vp.high_cut, pr = vp.presence;
  ASSERT_NE(lc.z1, 0.0);

  // Applying identical settings must not touch the filters, since clearing their states in
  // mid-stream would put a jump into the sound.
  apply_voice_params(vp, sanitize_voice_params(p), false);
  EXPECT_EQ(vp.low_cut.z1, lc.z1);
  EXPECT_EQ(vp.high_cut.z2, hc.z2);

  Params q = p;
  q.fixed_gain_db = 6;
  apply_voice_params(vp, sanitize_voice_params(q), false);
  // 6 dB as a linear factor is 10^(6/20) = 1.99526.
  EXPECT_NEAR(vp.fixed_gain, 1.9952623f, 1e-6f);
  for (auto [now, was] : {std::pair{vp.low_cut, lc}, {vp.high_cut, hc}, {vp.presence, pr}}) {
    EXPECT_EQ(now.z1, was.z1);
    EXPECT_EQ(now.z2, was.z2);
    EXPECT_EQ(now.b0, was.b0);
  }

  // A section that stays on keeps its states across a new design; one switched off is zeroed.
  q.low_cut_hz = 300;
  // 4000 is the off value, so this section is switched off while the low cut is only redesigned
  // from its previous frequency to 300 Hz.
  q.high_cut_hz = 4000;
  apply_voice_params(vp, sanitize_voice_params(q), false);
  EXPECT_EQ(vp.low_cut.z1, lc.z1);
  EXPECT_NE(vp.low_cut.b0, lc.b0);
  EXPECT_FALSE(vp.high_cut.active);
  EXPECT_EQ(vp.high_cut.z1, 0.0);
}

// ---- filter designs against scipy (scripts/gen_biquad_refs.py) ----

enum class Kind { high, low, presence };
struct BiquadCase {
  Kind kind;
  // A cut-off frequency in Hz for the high and low pass, but a boost in dB for the presence
  // filter.
  double x;
  // The coefficients are scaled so that a0 is 1, which is why it is not listed.
  double c[5];  // b0 b1 b2 a1 a2
};

TEST(Biquad, DesignsMatchScipy) {
  const BiquadCase cases[] = {
      {Kind::high, 100.0, {0.9459768560027902, -1.8919537120055805, 0.9459768560027902, -1.8890330793945245, 0.8948743446166354}},
      {Kind::high, 200.0, {0.8948586061225728, -1.7897172122451457, 0.8948586061225728, -1.7786317778245846, 0.8008026466657073}},
      {Kind::high, 350.0, {0.8232207768597283, -1.6464415537194566, 0.8232207768597283, -1.6149426141874685, 0.6779404932514445}},
      {Kind::high, 500.0, {0.7570763753338848, -1.5141527506677697, 0.7570763753338848, -1.454243586251585, 0.5740619150839549}},
      {Kind::low, 2000.0, {0.2928932188134525, 0.585786437626905, 0.2928932188134525, 0.0, 0.1715728752538099}},
      {Kind::low, 3000.0, {0.5690355937288493, 1.1380711874576985, 0.5690355937288493, 0.9428090415820634, 0.33333333333333337}},
      {Kind::low, 3800.0, {0.8948586061225732, 1.7897172122451463, 0.8948586061225732, 1.7786317778245848, 0.8008026466657076}},
      {Kind::presence, 1.0, {1.0370532588895243, 0.5329484428894221, 0.35560813644617906, 0.5329484428894221, 0.3926613953357034}},
      {Kind::presence, 4.5, {1.17840341843276, 0.5642129802839997, 0.2959561502504385, 0.5642129802839997, 0.4743595686831987}},
      {Kind::presence, 9.0, {1.39237922462334, 0.6002124015135708, 0.17605136513094288, 0.6002124015135708, 0.5684305897542826}},
  };
  for (const auto& c : cases) {
    const BiquadSection s = c.kind == Kind::high  ? high_pass_design(c.x)
                            : c.kind == Kind::low ? low_pass_design(c.x)
                                                  : presence_design(c.x);
    // The order must match the columns of the table, feed-forward coefficients first.
    const double got[5] = {s.b0, s.b1, s.b2, s.a1, s.a2};
    for (int i = 0; i < 5; ++i) EXPECT_NEAR(got[i], c.c[i], 1e-6) << int(c.kind) << " " << c.x << " coef " << i;
  }
}

// Checks the running filter, not only its design. The impulse is 0.5, so the first output is 0.5 *
// b0 = 0.5 * 0.89486 = 0.44743. The second is 0.5 * b1 - a1 * 0.44743 = -0.89486 + 0.79581 =
// -0.09905, which pins down that the feedback terms are subtracted.
TEST(Biquad, ImpulseResponseMatchesScipyLfilter) {
  const double want[] = {0.4474293030612864,   -0.09904662936786213, -0.0870407495060779,  -0.0754966400960783,
                         -0.06457826062163653, -0.05440303729497289, -0.04504852892014045, -0.03655864882914415,
                         -0.028949393374200202, -0.02221404826319616, -0.016327861321623498, -0.011252184368225226};
  BiquadSection s = high_pass_design(200.0);
  for (std::size_t n = 0; n < std::size(want); ++n) EXPECT_NEAR(s.process(n == 0 ? 0.5f : 0.0f), want[n], 1e-6) << n;
}

// ---- the chain ----

TEST(VoiceChain, NeutralChainIsA256SampleDelay) {
  auto vp = new_voice_processor(neutral());
  std::mt19937 rng(7);
  // Staying below the ceiling matters because any limiting would change samples and break the
  // exact comparison.
  std::uniform_int_distribution<int> u(-28000, 28000);  // below the limiter ceiling
  std::vector<std::int16_t> in(3000);
  for (auto& x : in) x = static_cast<std::int16_t>(u(rng));
  // Feed in uneven pieces: block boundaries do not matter.
  std::vector<std::int16_t> out;
  for (std::size_t at = 0; at < in.size();) {
    // Piece sizes run 1, 2, 4, 8 and so on, then wander between 1 and 333, with the last one cut
    // to what is left. They therefore fall on both sides of the 256-sample delay.
    const std::size_t n = std::min<std::size_t>(1 + at % 333, in.size() - at);
    auto part = denoise_process(vp, std::span(in).subspan(at, n));
    ASSERT_EQ(part.size(), n);
    out.insert(out.end(), part.begin(), part.end());
    at += n;
  }
  for (std::size_t n = 0; n < in.size(); ++n) ASSERT_EQ(out[n], n < 256 ? 0 : in[n - 256]) << n;
  // An empty call is allowed and yields nothing.
  EXPECT_TRUE(denoise_process(vp, std::span<const std::int16_t>{}).empty());
}

TEST(VoiceChain, LimiterNeverExceedsTheCeiling) {
  // Full-scale square wave with every gain stage pushed up, from the first sample on.
  Params p;
  p.fixed_gain_db = 24;
  p.presence_db = 9;
  p.compression = 100;
  p.auto_ = false;
  p.agc_enabled = true;
  p.max_boost_db = 36;
  auto vp = new_voice_processor(p);
  std::vector<std::int16_t> sq(8000);
  // The sign flips every 20 samples, giving a 200 Hz square wave that starts at the negative
  // extreme, the one value whose magnitude is 32768.
  for (std::size_t i = 0; i < sq.size(); ++i) sq[i] = (i / 20) % 2 ? 32767 : -32768;
  int peak = 0;
  for (auto y : denoise_process(vp, sq)) peak = std::max(peak, std::abs(int(y)));
  // 29204 / 32768 is 0.891, about -1 dBFS. The lower bound shows that the output really reaches
  // the limiter, so the upper one is not met merely by a quiet signal.
  EXPECT_LE(peak, 29204);
  EXPECT_GE(peak, 29000);
}

TEST(VoiceChain, GainControlConvergesOnTonesToTheTarget) {
  for (double in_dbfs : {-45.0, -35.0, -20.0, -8.0}) {
    auto vp = new_voice_processor(Params{});
    // A sine's RMS level is its peak divided by the square root of 2, so the peak is raised by
    // that factor. For -8 dBFS this gives 0.398 * 1.414 = 0.563, still short of clipping.
    const double amp = std::pow(10.0, in_dbfs / 20.0) * std::sqrt(2.0);
    const auto in = tone(8000 * 8, 800, amp);
    const auto out = denoise_process(vp, in);
    // Only the final second of eight is measured, when the gain has settled.
    const double out_db = level_dbfs(std::span(out).last(8000));
    // Quiet input is limited by the 24 dB maximum boost; otherwise the level lands near -20 dBFS.
    const double want = std::min(-20.0, in_dbfs + 24.0);
    EXPECT_NEAR(out_db, want, 1.5) << in_dbfs;
    EXPECT_NEAR(vp.output_db, want, 1.5) << in_dbfs;
    EXPECT_NEAR(vp.input_db, in_dbfs, 0.5) << in_dbfs;
    EXPECT_GT(vp.blocks_above_gate, 300u);
  }
}

TEST(VoiceChain, SpeechLikeBurstsSettleAndPausesHoldTheGain) {
  // Syllables: a 150 Hz buzz with harmonics under a 4 Hz envelope, with 300 ms pauses of silence.
  auto vp = new_voice_processor(Params{});
  std::vector<std::int16_t> in;
  for (int word = 0; word < 12; ++word) {
    for (int n = 0; n < 4000; ++n) {
      const double t = n / 8000.0;
      double v = 0;
      for (int h = 1; h <= 12; ++h) v += std::sin(2 * M_PI * 150 * h * t) / h;
      // The envelope swings between 0.2 and 1.0 of the 0.02 scale, so the level keeps moving
      // within a word as syllables do.
      v *= 0.02 * (0.6 + 0.4 * std::sin(2 * M_PI * 4 * t));
      in.push_back(static_cast<std::int16_t>(std::lround(v * 32767)));
    }
    in.insert(in.end(), 2400, 0);
  }
  const auto out = denoise_process(vp, in);
  // Taken after the last pause, so the exact comparison below fails if silence moves the gain at
  // all.
  const double g = vp.gain_db;
  // The last word sits near the target.
  const std::size_t last = in.size() - 2400 - 4000 + 256;
  EXPECT_NEAR(level_dbfs(std::span(out).subspan(last, 4000)), -20.0, 2.5);
  // A long silence leaves the gain where it was.
  denoise_process(vp, std::vector<std::int16_t>(16000, 0));
  EXPECT_EQ(vp.gain_db, g);
}

TEST(VoiceChain, DrainingAndResetReturnsTheHeldTailAndStartsClean) {
  auto vp = new_voice_processor(neutral());
  const auto in = tone(1000, 440, 0.5);
  const auto head = denoise_process(vp, in);
  // The chain holds the last 256 samples, and feeding as many zeros pushes them out. This has to
  // come before the reset, which empties the delay line.
  const auto tail = denoise_process(vp, std::vector<std::int16_t>(256, 0));
  reset_voice_processor(vp.denoiser);
  for (std::size_t n = 0; n < 256; ++n) EXPECT_EQ(tail[n], in[in.size() - 256 + n]) << n;
  const auto next = denoise_process(vp, tone(512, 1000, 0.5));
  for (std::size_t n = 0; n < 256; ++n) ASSERT_EQ(next[n], 0) << n;
}

}  // namespace
}  // namespace orvek::audio_dsp

namespace orvek::audio_dsp {
namespace {

// Reads raw samples in the machine's byte order. A file that cannot be opened gives an empty
// vector, which the calling test turns into a failure through its size check.
std::vector<std::int16_t> speech_fixture() {
  // espeak-ng speech at 8000 samples/s, made by scripts/make_voice_fixture.py.
  std::FILE* f =
      std::fopen((std::string(build_paths::source_dir) + "/src/audio_dsp/tests/data/speech_8k.s16").c_str(), "rb");
  std::vector<std::int16_t> v;
  if (!f) return v;
  std::int16_t buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, sizeof buf[0], std::size(buf), f)) > 0) v.insert(v.end(), buf, buf + n);
  std::fclose(f);
  return v;
}

// Mean dB level of the 20 ms output blocks whose input was above `gate_dbfs`, the measure the gain steers by.
double active_level_dbfs(std::span<const std::int16_t> in, std::span<const std::int16_t> out, double gate_dbfs) {
  double sum_db = 0;
  std::size_t blocks = 0;
  // Both spans must start at the same stream position; the 256 added to the output index lines
  // each block up with its input. Blocks whose delayed output would run past the end are left out.
  for (std::size_t b = 0; b + 160 <= in.size() && b + 160 + 256 <= out.size(); b += 160) {
    if (level_dbfs(in.subspan(b, 160)) <= gate_dbfs) continue;
    sum_db += level_dbfs(out.subspan(b + 256, 160));
    ++blocks;
  }
  // With no block above the gate this is 0 / 0, a NaN that fails the caller's comparison.
  return sum_db / double(blocks);
}

TEST(VoiceChain, GainControlBringsSpokenPhrasesOfAnyLevelToTheTarget) {
  const auto phrase = speech_fixture();
  ASSERT_GT(phrase.size(), 20000u);
  // The scales only lower the phrase, so the scaled samples still fit 16 bits.
  for (double scale_db : {-24.0, -12.0, 0.0}) {
    std::vector<std::int16_t> in;
    for (int rep = 0; rep < 3; ++rep)
      for (auto x : phrase) in.push_back(static_cast<std::int16_t>(std::lround(x * std::pow(10.0, scale_db / 20.0))));
    auto vp = new_voice_processor(Params{});
    const auto out = denoise_process(vp, in);
    // The last repetition, after the gain has settled.
    const std::size_t from = 2 * phrase.size();
    const double got = active_level_dbfs(std::span(in).subspan(from), std::span(out).subspan(from), -45.0);
    EXPECT_NEAR(got, -20.0, 3.0) << scale_db;
  }
}

}  // namespace
}  // namespace orvek::audio_dsp
