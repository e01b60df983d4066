/*
 * Tests the fixed-point building blocks of synthesis and then whole half frames. The output filter
 * and synthesize_half_frame keep their memory in objects owned by the caller, so the tests compare
 * runs that start from equal state and differ in one respect, such as the block split or the
 * sharpening gain. Since each call advances that memory, every run needs its own copy, reset
 * before reuse.
 */
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "qx_celp/mcelp_core/fixed_point.h"
#include "qx_celp/mcelp_core/pitch.h"
#include "qx_celp/mcelp_core/synthesis.h"
#include "qx_celp/mcelp_core/tables.h"

namespace orvek::qxcelp {
namespace {

// Pins the rounding of both cascaded sections from zero state. The negative tail after the first
// sample is what cancels a constant input.
TEST(OutputFilter, ImpulseResponse) {
  std::array<OutputFilterSection, 2> state{};
  std::vector<int16_t> x(160, 0);
  x[0] = 10000;
  output_filter(x, state);
  EXPECT_EQ(x[0], 9983);
  EXPECT_EQ(x[1], -3667);
  EXPECT_EQ(x[2], -2975);
  EXPECT_EQ(x[3], -2360);
}

TEST(OutputFilter, RejectsDirectCurrentAcrossCalls) {
  std::array<OutputFilterSection, 2> state{};
  std::vector<int16_t> x(160);
  for (int block = 0; block < 25; ++block) {
    // The filter works in place, so the block is refilled each time. The state carries over, and
    // only the last of the 4000 samples are checked, once the start-up transient has died away.
    std::fill(x.begin(), x.end(), int16_t{10000});
    output_filter(x, state);
  }
  for (int16_t v : x) EXPECT_LE(std::abs(v), 2);
}

TEST(OutputFilter, BlockSplitDoesNotMatter) {
  std::vector<int16_t> x(320);
  uint32_t seed = 7;
  for (auto& v : x) {
    seed = seed * 1664525u + 1013904223u;
    v = static_cast<int16_t>(seed >> 16);
  }
  std::vector<int16_t> whole = x, split = x;
  std::array<OutputFilterSection, 2> a{}, b{};
  output_filter(whole, a);
  // A first block of 7 samples puts the boundary at an odd place; b must carry the section memory
  // across it for the remaining 313.
  output_filter(std::span<int16_t>(split.data(), 7), b);
  output_filter(std::span<int16_t>(split.data() + 7, 313), b);
  EXPECT_EQ(whole, split);
}

TEST(Reflection, FirstCoefficientExamples) {
  Lpc16 one{};
  one[0] = 4096;
  one[1] = -2048;
  // With only one predictor coefficient the reflection coefficient is that coefficient, -0.5 in
  // Q12.
  EXPECT_EQ(lpc_to_reflection(one)[0], -2048);
  Lpc16 two{};
  two[0] = 4096;
  two[1] = -1024;
  two[2] = 512;
  // Exactly, -1024 / (1 + 512 / 4096) is -910.2; the fixed-point division lands on -912, and the
  // test pins that value.
  EXPECT_EQ(lpc_to_reflection(two)[0], -912);
}

TEST(Division, NormalizedReciprocal) {
  const Reciprocal zero = normalized_reciprocal(0);
  // Zero gives a large finite value instead of a division by zero.
  EXPECT_EQ(zero.r, 32736 * 65536);
  EXPECT_EQ(zero.e, 1);
  // 2^24: mantissa 16384, 16383 * 32768 / 16384 = 32766.
  const Reciprocal one = normalized_reciprocal(int64_t{1} << 24);
  EXPECT_EQ(one.r, 32766 * 65536);
  // The exponent is the normalising shift plus one: 2^24 needs 6 bits to reach 2^30, so 7. For
  // 2^33 the shift is -3, which gives -2.
  EXPECT_EQ(one.e, 7);
  EXPECT_EQ(normalized_reciprocal(-(int64_t{1} << 24)).r, -32766 * 65536);
  // Values of 2^31 and more have a negative norm.
  EXPECT_EQ(normalized_reciprocal(int64_t{1} << 33).e, -2);
}

TEST(Division, FractionDivideTruncatesBelowExactQuotient) {
  // 0.5 / 0.75 in Q15 from the upper half: one below 21845.
  const int64_t x = (int64_t{1} << 31) - 2 * int64_t{16384} * 16384;
  // The divisor comes first, in Q31, and the numerator second, in Q15. Here x is 2^31 - 2^29, or
  // 0.75.
  EXPECT_EQ(fraction_divide(x, 16384) >> 16, 21844);
  // 0.25 / 0.5: 2^31 * 0.5 less a little.
  const int32_t q = fraction_divide(int64_t{1} << 30, 8192);
  EXPECT_LT(q, 1 << 30);
  EXPECT_GT(q, (1 << 30) - (1 << 17));
  EXPECT_EQ(fraction_divide(-(int64_t{1} << 30), 8192), -q);
}

// Sets only the LSP; each test fills in the codec parameters it depends on.
HalfFrameInput silent_input() {
  HalfFrameInput in;
  in.lsp = tables::lsp_reset;
  return in;
}

TEST(SynthesizeHalfFrame, LongLagLeavesCodeVectorUnsharpened) {
  // Two states identical but for the sharpening gains: with a lag of 80 or more the gains cannot matter.
  HalfFrameInput in = silent_input();
  in.params.pitch_index = 197 + 5;  // lag 90
  // With a first lag of 90 the search starts at 85, and relative index 5 gives lag 86, so both
  // subframes have lags beyond their 80 samples.
  in.params.relative_pitch_index = 5;
  in.params.fixed_codebook_word = 17000u | (33000u << 16);  // modes 1 and 2 use the alternative gain
  SynthesisState a, b;
  reset_synthesis(a);
  reset_synthesis(b);
  b.sharpening_gain = 13000;
  GainState ga, gb;
  reset_gain_state(ga);
  reset_gain_state(gb);
  std::array<int16_t, 160> oa{}, ob{};
  synthesize_half_frame(oa, a, in, false, ga, GainFunction::decode);
  synthesize_half_frame(ob, b, in, false, gb, GainFunction::decode);
  EXPECT_EQ(oa, ob);
  EXPECT_NE(oa, (std::array<int16_t, 160>{}));

  // With a short lag the same difference changes the output.
  in.params.pitch_index = 3 * 30 - 58;  // lag 30
  reset_synthesis(a);
  reset_synthesis(b);
  // Both states get the same previous lag, so that the sharpening gain remains the only
  // difference.
  a.previous_lag = b.previous_lag = 30;
  a.sharpening_gain = 3277;
  b.sharpening_gain = 13000;
  reset_gain_state(ga);
  reset_gain_state(gb);
  synthesize_half_frame(oa, a, in, false, ga, GainFunction::decode);
  synthesize_half_frame(ob, b, in, false, gb, GainFunction::decode);
  EXPECT_NE(oa, ob);
}

TEST(SynthesizeHalfFrame, StateBookkeeping) {
  HalfFrameInput in = silent_input();
  in.params.pitch_index = 197 + 8;  // lag 93
  in.params.relative_pitch_index = 17;
  in.params.gain_index_a = {2, 7};
  in.params.gain_index_b = {3, 15};
  in.lsp = lsf_to_lsp(tables::lsf_stage1[1]);
  SynthesisState s;
  reset_synthesis(s);
  GainState g;
  reset_gain_state(g);
  std::array<int16_t, 160> out{};
  synthesize_half_frame(out, s, in, false, g, GainFunction::decode);
  EXPECT_EQ(s.first_subframe_lag, 93);
  // The search starts at 93 - 5 = 88. For index 17, (17 + 2) / 3 is 6, so the lag is 6 - 1 + 88 =
  // 93 and the fraction is 17 - 18 + 1 = 0.
  const PitchLag second = {(17 + 2) / 3 - 1 + 88, 17 - 3 * ((17 + 2) / 3) + 1};
  EXPECT_EQ(s.current_lag, second.lag);
  EXPECT_EQ(s.previous_lag, second.lag);
  EXPECT_EQ(s.previous_lsp, in.lsp);
  EXPECT_GE(s.sharpening_gain, 3277);
  EXPECT_LE(s.sharpening_gain, 13017);
  // The history keeps the last 10 synthesised samples and the last 154 excitation samples.
  EXPECT_EQ(std::vector<int16_t>(s.speech.begin(), s.speech.begin() + 10), std::vector<int16_t>(s.synthesis_memory.begin(), s.synthesis_memory.end()));
  // The newest subframe comes first. Indices 7 and 15 of the second subframe select entry 127, and
  // 2 and 3 of the first select entry 35.
  EXPECT_FLOAT_EQ(g.memory[0], tables::log_correction[16 * 7 + 15]);
  EXPECT_FLOAT_EQ(g.memory[1], tables::log_correction[16 * 2 + 3]);
}

}  // namespace
}  // namespace orvek::qxcelp
