/*
 * Checks the post-filter first on its own and then inside the decoder. Table entries and the
 * LSP/LSF conversions are pinned directly, while the signal tests go through run, which feeds
 * synthetic speech to one SynthesisState and collects the filtered samples and one voicing value
 * per 80-sample subframe. That state carries history from call to call, so subframes must be
 * filtered in time order. The last test decodes identical random parameters with the switch on and
 * off and compares the two levels.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "qx_celp/mcelp_core/ltp.h"
#include "qx_celp/mcelp_core/synthesis.h"
#include "qx_celp/stream.h"

namespace orvek::qxcelp {
namespace {

// Ten LSFs evenly spaced at i * pi / 11 in Q13 radians: pi is about 25736, and 25736 / 11 rounds
// to 2340.
constexpr Lsf16 kUniform = {2340, 4679, 7019, 9359, 11698, 14038, 16377, 18717, 21057, 23396};

TEST(PostFilterTables, PinnedEntries) {
  const auto& t = post_filter_tables();
  EXPECT_EQ(t.cosine[0], 32767);
  EXPECT_EQ(t.cosine[32], 0);
  EXPECT_EQ((std::array<int16_t, 4>{t.slope[0], t.slope[1], t.slope[2], t.slope[3]}),
            (std::array<int16_t, 4>{-26887, -8812, -5323, -3813}));
  // The segments mirror around pi / 2. The largest slopes sit at the ends, where the cosine is
  // flattest and a small LSP change means a large LSF change.
  for (int i = 0; i < 64; ++i) EXPECT_EQ(t.slope[i], t.slope[63 - i]) << i;
  EXPECT_EQ(t.short_interp[0], (std::array<int16_t, 4>{-189, 2873, 31650, -1598}));
  EXPECT_EQ(t.short_interp[3], (std::array<int16_t, 4>{-1493, 18050, 18050, -1493}));
  const int16_t row1[] = {-41, 72, -157, 315, -580, 1023, -1875, 4439, 31915, -3391};
  for (int k = 0; k < 10; ++k) EXPECT_EQ(t.long_interp[0][k], row1[k]) << k;
  EXPECT_EQ(t.long_interp[3][6], -6414);
  EXPECT_EQ(t.long_interp[3][9], -6414);
  // Row 6 is phase 7, the time reverse of phase 1: tap 11 equals tap 15 - 11 = 4 of row 0, which
  // is -580.
  EXPECT_EQ(t.long_interp[6][11], -580);
  // Phase 4 is the half-sample filter: symmetric.
  for (int k = 0; k < 16; ++k) EXPECT_EQ(t.long_interp[3][k], t.long_interp[3][15 - k]) << k;
}

TEST(PostFilterLsf, LspToLsfInvertsTheCodecConversion) {
  const Lsf16 got = post_filter_lsp_to_lsf(lsf_to_lsp(kUniform));
  for (int i = 0; i < 10; ++i) EXPECT_NEAR(got[i], kUniform[i], 8) << i;
  // Uniform LSFs are a fixed point of the flattening, whatever the weight.
  EXPECT_EQ(flatten_lsf_to_lpc(kUniform, 12780), lsp_to_lpc(lsf_to_lsp(kUniform)));
  // A second weight shows that the result does not depend on it; both sides must agree bit for
  // bit.
  EXPECT_EQ(flatten_lsf_to_lpc(kUniform, 19988), lsp_to_lpc(lsf_to_lsp(kUniform)));
}

// Drives the post-filter over consecutive half frames of `speech`, as the synthesis does.
struct Filtered {
  std::vector<int16_t> out;
  std::vector<int> voicing;
};

// The lag t0 is set once and stands in for the decoded pitch. Samples after the last full block of
// 160 are dropped, so the tests use multiples of 160.
Filtered run(const std::vector<int16_t>& speech, int t0, const Lsp16& lsp) {
  SynthesisState st;
  reset_synthesis(st);
  st.first_subframe_lag = t0;
  Filtered r;
  for (std::size_t at = 0; at + 160 <= speech.size(); at += 160) {
    std::copy(speech.begin() + at, speech.begin() + at + 160, st.speech.begin() + SynthesisState::kSpeechHistory);
    std::array<int16_t, 160> out{};
    for (int s = 0; s < 2; ++s) {
      r.voicing.push_back(post_filter(st, lsp, 80 * s, std::span<int16_t, 80>(out.data() + 80 * s, 80)));
    }
    r.out.insert(r.out.end(), out.begin(), out.end());
    // Moves the newest samples to the front as history for the next half frame. The destination
    // starts before the source, so a forward copy is correct even if the ranges overlap.
    std::copy(st.speech.end() - SynthesisState::kSpeechHistory, st.speech.end(), st.speech.begin());
  }
  return r;
}

// The span must not be empty, since the sum is divided by its size.
double mean_abs(std::span<const int16_t> v) {
  double s = 0;
  for (auto x : v) s += std::abs(int{x});
  return s / double(v.size());
}

TEST(PostFilter, SilenceStaysSilentAndUnvoiced) {
  const Filtered r = run(std::vector<int16_t>(1600, 0), 60, lsf_to_lsp(kUniform));
  for (auto v : r.out) ASSERT_EQ(v, 0);
  for (auto v : r.voicing) EXPECT_EQ(v, 0);
}

TEST(PostFilter, PeriodicSpeechIsJudgedVoicedAtItsPitchAndKeepsItsLevel) {
  // A decaying pulse every 57 samples (140 Hz).
  std::vector<int16_t> in(160 * 20);
  for (std::size_t n = 0; n < in.size(); ++n) {
    const int ph = int(n % 57);
    in[n] = static_cast<int16_t>(std::lround(6000.0 * std::exp(-ph / 6.0) * std::cos(0.9 * ph)));
  }
  const Filtered r = run(in, 57, lsf_to_lsp(kUniform));
  int voiced = 0;
  // The first four subframes are skipped while the history fills. Of the 40 values, 36 are checked
  // and at least 34 must be voiced, so two may miss.
  for (std::size_t i = 4; i < r.voicing.size(); ++i) {
    if (r.voicing[i] != 0) {
      ++voiced;
      EXPECT_NEAR(r.voicing[i], 57, 1) << i;
    }
  }
  EXPECT_GE(voiced, int(r.voicing.size()) - 6);
  // The gain control holds the output near the unfiltered level.
  const double in_level = mean_abs(std::span(in).last(800));
  const double out_level = mean_abs(std::span(r.out).last(800));
  EXPECT_NEAR(out_level / in_level, 1.0, 0.15);
}

TEST(PostFilter, NoiseIsMostlyUnvoiced) {
  std::mt19937 rng(3);
  std::normal_distribution<double> g(0, 2000);
  std::vector<int16_t> in(160 * 20);
  // Clamping comes before the cast so that an outlier would saturate instead of wrapping to the
  // other sign.
  for (auto& x : in) x = static_cast<int16_t>(std::clamp(std::lround(g(rng)), -32768L, 32767L));
  const Filtered r = run(in, 80, lsf_to_lsp(kUniform));
  int voiced = 0;
  for (auto v : r.voicing) voiced += v != 0;
  EXPECT_LE(voiced, 4);
  EXPECT_NEAR(mean_abs(std::span(r.out).last(800)) / mean_abs(std::span(in).last(800)), 1.0, 0.3);
}

TEST(PostFilter, FullScaleInputSaturatesInsteadOfWrapping) {
  std::vector<int16_t> in(160 * 10);
  for (std::size_t n = 0; n < in.size(); ++n) in[n] = (n / 19) % 2 ? 32767 : -32768;
  // 19 and 143 are the ends of the lag range. The filter may refine the lag by one, hence 18 to
  // 144 below.
  for (int t0 : {19, 143}) {
    const Filtered r = run(in, t0, lsf_to_lsp(kUniform));
    for (auto v : r.voicing) EXPECT_TRUE(v == 0 || (v >= 18 && v <= 144)) << v;
    EXPECT_GT(mean_abs(std::span(r.out).last(320)), 10000.0) << t0;
  }
}

TEST(PostFilter, ResetRestoresTheStartState) {
  SynthesisState st;
  st.post_filter.agc_gain = 5;
  st.post_filter.residual_history[3] = 9;
  reset_post_filter(st.post_filter);
  EXPECT_EQ(st.post_filter.agc_gain, 16384);
  EXPECT_EQ(st.post_filter.residual_history[3], 0);
}

}  // namespace
}  // namespace orvek::qxcelp

namespace orvek::qxcelp {
namespace {

TEST(PostFilterInDecoder, SwitchOnFiltersDecodedSpeechAndSwitchOffLeavesItAlone) {
  // Random codec parameters through two decoders that differ only in the switch.
  std::mt19937 rng(11);
  McelpDecoder off, on;
  on.post_filter_enabled = true;
  double diff = 0, level_off = 0, level_on = 0;
  for (int h = 0; h < 60; ++h) {
    HalfFrameParams p;
    p.fixed_codebook_word = static_cast<uint32_t>(rng());
    p.gain_index_a = {uint8_t(rng() & 7), uint8_t(rng() & 7)};
    p.gain_index_b = {uint8_t(rng() & 15), uint8_t(rng() & 15)};
    p.predictor_switch = uint8_t(rng() & 1);
    p.lsf_index1 = uint8_t(rng() & 127);
    p.lsf_index2 = uint8_t(rng() & 63);
    p.lsf_index3 = uint8_t(rng() & 63);
    // Indices below 200 keep the first lag at 87 or less, as index 197 stands for lag 85.
    p.pitch_index = uint8_t(rng() % 200);
    p.relative_pitch_index = uint8_t(rng() & 31);
    const auto a = decode_half_frame(off, p);
    // Both decoders get the same p, drawn once, so any difference comes from the switch.
    const auto b = decode_half_frame(on, p);
    for (int n = 0; n < 160; ++n) {
      diff += std::abs(a[n] - b[n]);
      level_off += std::abs(int{a[n]});
      level_on += std::abs(int{b[n]});
    }
  }
  EXPECT_GT(diff, 0.0);
  ASSERT_GT(level_off, 0.0);
  // The gain control keeps the filtered speech at about the level of the unfiltered speech.
  EXPECT_NEAR(level_on / level_off, 1.0, 0.35);
  // With the switch off the post-filter state is never touched.
  EXPECT_EQ(off.codec.synthesis.post_filter.agc_gain, 16384);
  EXPECT_EQ(off.codec.synthesis.post_filter.residual_history, (std::array<int16_t, 232>{}));
}

}  // namespace
}  // namespace orvek::qxcelp
