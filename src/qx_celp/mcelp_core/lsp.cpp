/*
 * Turns the spectral and gain indices of a half frame into LPC coefficients and subframe gains.
 * The spectral path runs lsf_residual, predict_lsf, quantize_lsf, lsf_to_lsp, lsp_to_lpc; pushing
 * the residual into the predictor memory is a separate call, so it has to follow the prediction
 * that uses the older entries. The gain path keeps its history in GainState, which decode_gains
 * and conceal_gains both advance, so subframes must be handled in time order, one call each.
 */
#include "qx_celp/mcelp_core/lsp.h"

#include <algorithm>
#include <cmath>

#include "qx_celp/mcelp_core/fixed_point.h"
#include "qx_celp/mcelp_core/tables.h"

namespace orvek::qxcelp {

namespace {

constexpr float kLsfMin = 41.0f;
constexpr float kLsfMax = 25682.0f;
constexpr float kLsfGap = 321.0f;
constexpr float kGainMemoryStart = 3.0f;
constexpr float kLogOffset = -3.507f;

LsfVector reset_lsf_floats() {
  LsfVector v{};
  for (int i = 0; i < 10; ++i) v[i] = static_cast<float>(tables::lsf_reset[i]);
  return v;
}

// exp and log of 32-bit floats through double precision: the float libm routines may differ in their last bit
// between their processor-specific variants; a last-bit difference of the double result almost never survives
// the rounding to float.
float exp32(float x) { return static_cast<float>(std::exp(static_cast<double>(x))); }
float log32(float x) { return static_cast<float>(std::log(static_cast<double>(x))); }

int16_t round_gain(float g) {
  const float r = std::nearbyint(g);  // default rounding mode: ties to even
  return static_cast<int16_t>(std::clamp(r, 0.0f, 32767.0f));
}

// 32 x 16-bit product of G.729 with the low part truncated, doubled: about 2 * f * q / 32768.
int32_t mpy_32_16_x2(int32_t f, int16_t q) {
  const int16_t hi = static_cast<int16_t>(f >> 16);
  // The low half is halved to 15 bits so that it stays non-negative and its product with q fits 32
  // bits; the lowest bit of f is lost.
  const int16_t lo = static_cast<int16_t>((f & 0xffff) >> 1);
  const int64_t t = 2 * int64_t{hi} * q + 2 * ((int32_t{lo} * q) >> 15);
  return wrap32(t * 2);
}

// Coefficients of the sum or difference polynomial from every other LSP, Q24.
std::array<int32_t, 6> lsp_polynomial(const Lsp16& lsp, int first) {
  std::array<int32_t, 6> f{};
  f[0] = 1 << 24;
  // Q15 to Q24 is a factor of 512.
  f[1] = -2 * int32_t{lsp[first]} * 512;
  for (int i = 2; i <= 5; ++i) {
    const int16_t q = lsp[first + 2 * (i - 1)];
    // Each pass multiplies the polynomial by 1 - 2qx + x^2. The product is symmetric, so the
    // coefficient just past the centre equals f[i - 2] and only half of them are stored.
    f[i] = f[i - 2];
    // Runs downward because f[j - 1] and f[j - 2] must still hold the values of the previous pass.
    for (int j = i; j > 1; --j) {
      f[j] = wrap32(int64_t{f[j]} + f[j - 2] - mpy_32_16_x2(f[j - 1], q));
    }
    f[1] = wrap32(int64_t{f[1]} - 2 * int32_t{q} * 512);
  }
  return f;
}

}  // namespace

void reset_lsf_state(LsfState& state) {
  const LsfVector reset = reset_lsf_floats();
  state.memory = {reset, reset, reset};
  state.last_residual = reset;
  state.previous_lsf = reset;
}

void reset_gain_state(GainState& state) {
  state.memory.fill(kGainMemoryStart);
  state.last_pitch_gain = state.last_code_gain = 0;
  state.last_pitch_gain_f = state.last_code_gain_f = 0.0f;
}

LsfVector lsf_residual(const HalfFrameParams& params) {
  LsfVector r{};
  const auto& first = tables::lsf_stage1[params.lsf_index1 & 127];
  const auto& low = tables::lsf_stage2_low[params.lsf_index2 & 63];
  const auto& high = tables::lsf_stage2_high[params.lsf_index3 & 63];
  for (int i = 0; i < 5; ++i) {
    r[i] = static_cast<float>(first[i]) + low[i];
    r[i + 5] = static_cast<float>(first[i + 5]) + high[i];
  }
  return r;
}

LsfVector predict_lsf(const std::array<LsfVector, 3>& memory, uint8_t predictor_switch, const LsfVector& residual) {
  const auto& c = tables::lsf_prediction[predictor_switch & 1];
  LsfVector lsf{};
  for (int i = 0; i < 10; ++i) {
    lsf[i] = c[0] * residual[i] + c[1] * memory[0][i] + c[2] * memory[1][i] + c[3] * memory[2][i];
  }
  // Sorting first lets the spacing pass only push values upward. The upper limit is applied last
  // and takes precedence over the 321 gap for lsf[9].
  std::sort(lsf.begin(), lsf.end());
  lsf[0] = std::max(lsf[0], kLsfMin);
  for (int i = 1; i < 10; ++i) lsf[i] = std::max(lsf[i], lsf[i - 1] + kLsfGap);
  lsf[9] = std::min(lsf[9], kLsfMax);
  return lsf;
}

void push_lsf_memory(std::array<LsfVector, 3>& memory, const LsfVector& residual) {
  // Oldest first, otherwise the newest vector would be copied through all the slots.
  memory[2] = memory[1];
  memory[1] = memory[0];
  memory[0] = residual;
}

Lsf16 quantize_lsf(const LsfVector& lsf) {
  Lsf16 out{};
  int16_t running = INT16_MIN;
  for (int i = 0; i < 10; ++i) {
    const float r = std::nearbyint(lsf[i]);
    // Range is tested before the cast because converting an out-of-range float to int16_t is
    // undefined. The running maximum then keeps the result non-decreasing.
    const int16_t v = r >= 32767.0f ? int16_t{32767} : r <= -32768.0f ? int16_t{-32768} : static_cast<int16_t>(r);
    running = std::max(running, v);
    out[i] = std::clamp<int16_t>(running, 0, 25682);
  }
  return out;
}

Lsp16 lsf_to_lsp(const Lsf16& lsf) {
  Lsp16 lsp{};
  for (int i = 0; i < 10; ++i) {
    // 41722 / 65536 is about 2 / pi, which maps 0..pi in Q13 to 0..16384: 64 table segments of 256
    // steps. For example 12868 (pi / 2) gives 8192, so index 32 and offset 0.
    const int32_t f = (int32_t{lsf[i]} * 41722) >> 16;
    const int index = std::min(f >> 8, 63);
    const int32_t offset = f & 255;
    lsp[i] = wrap16(tables::table2[index] + ((int32_t{tables::slope_cos[index]} * offset) >> 12));
  }
  return lsp;
}

Lpc16 lsp_to_lpc(const Lsp16& lsp) {
  std::array<int32_t, 6> f1 = lsp_polynomial(lsp, 0);
  std::array<int32_t, 6> f2 = lsp_polynomial(lsp, 1);
  // Multiplies f1 by 1 + x and f2 by 1 - x in place, going downward so that f[i - 1] is still
  // unmodified.
  for (int i = 5; i > 0; --i) {
    f1[i] = wrap32(int64_t{f1[i]} + f1[i - 1]);
    f2[i] = wrap32(int64_t{f2[i]} - f2[i - 1]);
  }
  Lpc16 a{};
  a[0] = 4096;
  for (int i = 1; i <= 5; ++i) {
    // The shift by 13 combines Q24 to Q12 with the halving of the sum; 4096 rounds. As f1 is
    // symmetric and f2 antisymmetric, their difference gives the mirrored coefficient.
    a[i] = wrap16((int64_t{f1[i]} + f2[i] + 4096) >> 13);
    a[11 - i] = wrap16((int64_t{f1[i]} - f2[i] + 4096) >> 13);
  }
  return a;
}

Gains decode_gains(int subframe, const HalfFrameParams& params, std::span<const int16_t, 80> code, GainState& state) {
  const int v = 16 * (params.gain_index_a[subframe] & 7) + (params.gain_index_b[subframe] & 15);
  const float t = tables::log_correction[v];
  int64_t energy = 0;
  for (int16_t c : code) energy += int32_t{c} * c;
  // The floor of 1 keeps the logarithm finite and non-negative for an all-zero code vector.
  const float e = std::max(static_cast<float>(energy) / 80.0f, 1.0f);
  const float log_e = log32(e);
  const auto& g = state.memory;
  // Predicts the log gain from the last four corrections and removes the code vector's own level;
  // half the log of the mean energy is the log of its RMS.
  const float p = 0.68f * g[0] + 0.5f * g[1] + 0.33f * g[2] + 0.16f * g[3] - 0.5f * log_e;
  const float code_gain = exp32(kLogOffset + p + t);
  const float pitch_gain = tables::pitch_gain[v];
  // The braced list is built before the assignment, so reading g, which refers to the same array,
  // still yields the old values.
  state.memory = {t, g[0], g[1], g[2]};
  const Gains out{round_gain(pitch_gain), round_gain(code_gain)};
  state.last_pitch_gain = out.pitch;
  state.last_code_gain = out.code;
  state.last_pitch_gain_f = static_cast<float>(out.pitch);
  state.last_code_gain_f = static_cast<float>(out.code);
  return out;
}

Gains conceal_gains(GainState& state) {
  const auto& g = state.memory;
  const float mean = std::max((g[0] + g[1] + g[2] + g[3]) * 0.25f - 0.46f, -1.61f);
  state.memory = {mean, g[0], g[1], g[2]};
  // Caps the pitch gain at 0.9 in Q14, then decays it by 5 percent: 16384 gives 14008 and, on a
  // second loss, 13308. The unrounded floats carry the decay, so rounding does not build up over a
  // run of losses.
  state.last_pitch_gain_f = std::min(state.last_pitch_gain_f, 14745.6f) * 950.0f / 1000.0f;
  state.last_code_gain_f = state.last_code_gain_f * 900.0f / 1000.0f;
  const Gains out{round_gain(state.last_pitch_gain_f), round_gain(state.last_code_gain_f)};
  state.last_pitch_gain = out.pitch;
  state.last_code_gain = out.code;
  return out;
}

}  // namespace orvek::qxcelp
