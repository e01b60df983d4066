/*
 * Turns the parameters of one half frame into 160 output samples, in two subframes of 80. Each
 * subframe draws an adaptive vector from past excitation, adds a scaled code vector and runs the
 * sum through an LPC filter. SynthesisState carries excitation, filter memories, LSPs, lags and
 * sharpening gains from call to call, so half frames must come in order, after reset_synthesis has
 * set the starting LSPs. The final high-pass works on the caller's buffer only and never enters
 * the speech or excitation history.
 */
#include "qx_celp/mcelp_core/synthesis.h"

#include <algorithm>

#include "qx_celp/mcelp_core/codebook.h"
#include "qx_celp/mcelp_core/fixed_point.h"
#include "qx_celp/mcelp_core/pitch.h"
#include "qx_celp/mcelp_core/tables.h"

namespace orvek::qxcelp {

namespace {

constexpr int16_t kUnitSharpening = 16384;  // 1.0 in Q14
constexpr int16_t kSharpeningMin = 3277;
constexpr int16_t kSharpeningMax = 13017;
constexpr int16_t kReflectionLimit = 2049;  // sharpening only below k1 = 0.5 (Q12)

// ceil(v / 32768)
int64_t ceil_div_32768(int64_t v) { return -((-v) >> 15); }

// One third-order high-pass section over a block, its state held in locals for the length of the block. a is
// the output in Q14; the stored outputs are Q15 and are multiplied as a 16-bit machine does, signed upper half
// and unsigned lower half apart, the lower product rounded up.
void output_section(std::span<int16_t> samples, OutputFilterSection& s) {
  static constexpr std::array<int32_t, 3> c{23033, -21666, 6815};
  int32_t y1 = s.y[0], y2 = s.y[1], y3 = s.y[2];
  int16_t x1 = s.x[0], x2 = s.x[1], x3 = s.x[2];
  const auto feedback = [](int32_t y, int32_t coefficient) {
    // This is y * coefficient / 16384 in two parts, with only the low part rounded up. For y =
    // 65537 and coefficient 23033 both halves are 1, giving 92132 + 2 = 92134.
    const int64_t hi = y >> 16;
    const int64_t lo = static_cast<uint32_t>(y) & 0xffff;
    return 4 * hi * coefficient + 2 * ceil_div_32768(lo * coefficient);
  };
  for (int16_t& v : samples) {
    const int16_t x = v;
    const int64_t a = 14944 * (int64_t{x} - x3) + 44762 * (int64_t{x2} - x1) + feedback(y1, c[0]) +
                      feedback(y2, c[1]) + feedback(y3, c[2]);
    y3 = y2;
    y2 = y1;
    y1 = wrap32(2 * a);
    x3 = x2;
    x2 = x1;
    x1 = x;
    v = round16(4 * a);
  }
  s.y = {y1, y2, y3};
  s.x = {x1, x2, x3};
}

void lpc_synthesis(std::span<int16_t, 80> out, const int16_t* exc, const Lpc16& a, std::array<int16_t, 10>& memory) {
  std::array<int16_t, 90> y{};
  std::copy(memory.begin(), memory.end(), y.begin());
  for (int n = 0; n < 80; ++n) {
    // Both terms share the scale 65536, since the coefficients are Q12 and 16 * 4096 = 65536. Each
    // output is rounded to 16 bits before later samples use it, so keeping y wider would change
    // the result.
    int64_t s = int64_t{exc[n]} * 65536;
    for (int k = 1; k <= 10; ++k) s -= 16 * int64_t{a[k]} * y[10 + n - k];
    y[10 + n] = round16(s);
  }
  std::copy(y.begin() + 80, y.end(), memory.begin());
  std::copy(y.begin() + 10, y.end(), out.begin());
}

bool lag_near_previous(int previous, int lag) {
  // Strictly between 0.75 and 1.5 times the previous lag, in Q16: after 60, lags 46 to 89 pass
  // while 45 and 90 fail.
  const int64_t t = int64_t{lag} * 65536;
  return int64_t{previous} * 49152 < t && t < int64_t{previous} * 98304;
}

}  // namespace

void reset_synthesis(SynthesisState& state) {
  state = SynthesisState{};
  reset_post_filter(state.post_filter);
  state.previous_lsp = tables::lsp_reset;
}

std::array<int16_t, 10> lpc_to_reflection(const Lpc16& lpc) {
  std::array<int16_t, 11> a = lpc;
  std::array<int16_t, 10> k{};
  for (int m = 10; m >= 2; --m) {
    const int16_t km = a[m];
    k[m - 1] = km;
    const Reciprocal rec = normalized_reciprocal((int64_t{1} << 24) - int64_t{km} * km);
    // The update pairs a[i] with a[m - i], so it must read the old set while writing to a copy.
    std::array<int16_t, 11> next = a;
    for (int i = 1; i < m; ++i) {
      const int32_t num = sat32(int64_t{a[i]} * 4096 - int64_t{km} * a[m - i]);
      next[i] = sat16((int64_t{num} * rec.r) >> (50 - rec.e));
    }
    a = next;
  }
  k[0] = a[1];
  return k;
}

void output_filter(std::span<int16_t> samples, std::array<OutputFilterSection, 2>& state) {
  output_section(samples, state[0]);
  output_section(samples, state[1]);
  for (int16_t& v : samples) v = round16(int64_t{v} * 78644);
}

void synthesize_half_frame(std::span<int16_t, 160> out, SynthesisState& state, const HalfFrameInput& input,
                           bool post_filter_enabled, GainState& gains, GainFunction gain_function) {
  Lsp16 first_lsp{};
  // Subframe 1 uses the midpoint of the previous and current LSPs, so previous_lsp may be replaced
  // only after this loop. The sum is taken in 32 bits because two 16-bit values can overflow.
  for (int i = 0; i < 10; ++i) first_lsp[i] = static_cast<int16_t>((int32_t{state.previous_lsp[i]} + input.lsp[i]) >> 1);
  const std::array<Lpc16, 2> lpc{lsp_to_lpc(first_lsp), lsp_to_lpc(input.lsp)};
  state.previous_lsp = input.lsp;

  const HalfFrameParams& p = input.params;
  PitchLag lag{};
  for (int s = 0; s < 2; ++s) {
    const int pos = SynthesisState::kExcitationHistory + 80 * s;
    int16_t* exc = state.excitation.data() + pos;
    if (s == 0) {
      lag = decode_pitch_lag(p.pitch_index);
      state.first_subframe_lag = lag.lag;
    } else {
      lag = decode_relative_lag(p.relative_pitch_index & 31, state.first_subframe_lag);
    }
    state.current_lag = lag.lag;

    adaptive_codebook(exc, lag);

    const int16_t k1 = lpc_to_reflection(lpc[s])[0];
    int16_t g = state.sharpening_gain;
    // previous_lag changes only after both subframes, so both are compared with the last lag of
    // the half frame before. 6554 is 0.4 in Q14.
    if (lag_near_previous(state.previous_lag, lag.lag) && state.sharpening_gain >= 6554) g = kUnitSharpening;
    state.alternative_sharpening_gain = k1 < kReflectionLimit ? g : int16_t{0};
    // Code modes other than 1, 2 and 5 are sharpened with 1.0. The pitch gain kept from the
    // subframe before must already be in g here; the clamp further down stores the new one for the
    // next subframe.
    state.sharpening_gain = kUnitSharpening;

    const uint16_t index = static_cast<uint16_t>(s == 0 ? p.fixed_codebook_word & 0xffff : p.fixed_codebook_word >> 16);
    CodeVector code = decode_fixed_codebook(index);
    if (lag.lag < 80) {
      const bool alternative = code.mode == 1 || code.mode == 2 || code.mode == 5;
      sharpen_code_vector(code.samples, lag,
                          alternative ? state.alternative_sharpening_gain : state.sharpening_gain);
    }

    const Gains gain = gain_function == GainFunction::decode ? decode_gains(s, p, code.samples, gains)
                                                             : conceal_gains(gains);
    state.sharpening_gain = std::clamp(gain.pitch, kSharpeningMin, kSharpeningMax);

    // exc[n] enters as the adaptive vector and leaves as the full excitation that later lags read.
    // A pitch gain of 16384 is unity, as 4 * 16384 = 65536; a code sample of 8192 with gain 500
    // adds 500.
    for (int n = 0; n < 80; ++n) {
      exc[n] = static_cast<int16_t>(
          sat32(4 * int64_t{gain.pitch} * exc[n] + 8 * int64_t{gain.code} * code.samples[n] + 32768) >> 16);
    }
    lpc_synthesis(std::span<int16_t, 80>(state.speech.data() + SynthesisState::kSpeechHistory + 80 * s, 80), exc,
                  lpc[s], state.synthesis_memory);
  }

  std::copy(state.excitation.end() - SynthesisState::kExcitationHistory, state.excitation.end(),
            state.excitation.begin());
  state.previous_lag = state.current_lag;

  const auto speech = state.speech.begin() + SynthesisState::kSpeechHistory;
  if (post_filter_enabled) {
    std::fill(out.begin(), out.end(), int16_t{0});
    state.voicing = 0;
    for (int s = 0; s < 2; ++s) {
      const int v = post_filter(state, s == 0 ? first_lsp : input.lsp, 80 * s,
                                std::span<int16_t, 80>(out.data() + 80 * s, 80));
      // A zero from the second subframe does not erase a nonzero value from the first.
      if (v != 0) state.voicing = v;
    }
  } else {
    std::copy(speech, speech + 160, out.begin());
  }
  std::copy(state.speech.end() - SynthesisState::kSpeechHistory, state.speech.end(), state.speech.begin());

  output_filter(out, state.output_filter);
}

}  // namespace orvek::qxcelp
