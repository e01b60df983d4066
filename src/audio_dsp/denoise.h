#pragma once
// Voice clean-up chain for decoded speech at 8000 samples/s: low cut, spectral noise reduction, automatic gain
// with a gate, compressor, high cut, presence boost, fixed gain and a peak limiter, in that order. One output
// sample per input sample; the chain's delay is the noise reducer's 256 samples. Meters refresh every 20 ms.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string_view>
#include <vector>

#include "audio_dsp/spectral_denoiser.h"

namespace orvek::audio_dsp {

enum class VoiceSpeed : std::uint8_t { slow = 0, normal = 1, fast = 2 };

std::string_view to_string(VoiceSpeed s);

// The user's settings. Field order as stored in memory.
struct Params {
  float target_dbfs = -20.0f;     // -30 .. -10
  float max_boost_db = 24.0f;     // 0 .. 36
  float gate_dbfs = -55.0f;       // -70 .. -30
  float fixed_gain_db = 0.0f;     // -12 .. 24
  float noise_reduction = 0.0f;   // 0 .. 100
  float low_cut_hz = 200.0f;      // 0 (off) or 100 .. 500
  float high_cut_hz = 4000.0f;    // 2000 .. 3800, or 4000 (off)
  float presence_db = 0.0f;       // 0 .. 9
  float compression = 0.0f;       // 0 .. 100
  VoiceSpeed speed = VoiceSpeed::normal;
  bool auto_ = true;  // `auto`: fixed gain-control settings that suit every channel
  bool agc_enabled = true;
};

// True when every field is equal; floats compared exactly, so NaN never equals.
bool same_params(const Params& a, const Params& b);

// Non-finite floats take their fallbacks, the rest are clamped to range; see Params.
Params sanitize_voice_params(const Params& p);

// Biquad in transposed direct form II, 64-bit inside, a0 normalised to 1.
struct BiquadSection {
  bool active = false;
  double b0 = 0, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
  double z1 = 0, z2 = 0;

  float process(float x) {
    const double xd = x;
    const double y = b0 * xd + z1;
    z1 = b1 * xd - a1 * y + z2;
    z2 = b2 * xd - a2 * y;
    return static_cast<float>(y);
  }
};

// Section designs (Q = 1/sqrt(2) for the cuts; presence: 2500 Hz, Q = 1) at 8000 samples/s. Coefficients only:
// active flag and states are the caller's.
BiquadSection high_pass_design(double f_hz);
BiquadSection low_pass_design(double f_hz);
BiquadSection presence_design(double gain_db);

inline constexpr float kLimiterCeiling = 0.8912353515625f;
inline constexpr std::size_t kBlock = 160;
inline constexpr std::size_t kChainDelay = SpectralDenoiser::kFrame;

struct VoiceProcessor {
  BiquadSection low_cut, high_cut, presence;
  SpectralDenoiser denoiser;

  // automatic gain control state
  bool smoothing_started = false;
  float smoothed_db = 0.0f;
  float gain_db_state = 0.0f;
  float g_prev = 1.0f;
  float g_cur = 1.0f;
  std::uint32_t blocks_above_gate = 0;

  Params params;

  // automatic gain control settings
  float agc_target_dbfs = -20.0f;
  float agc_max_boost_db = 24.0f;
  float agc_gate_dbfs = -55.0f;
  float agc_time_constant_ms = 200.0f;

  // compressor
  float comp_amount = 0.0f;
  float comp_env = 0.0f;
  float comp_gr_db = 0.0f;
  float comp_gain_db = std::numeric_limits<float>::quiet_NaN();  // the gain below was computed for this
  float comp_gain = 1.0f;
  float comp_env_coef = 0.024690092f;
  float comp_attack_coef = 0.024690092f;
  float comp_release_coef = 0.0012491941f;

  // limiter
  float limiter_gain = 1.0f;
  float limiter_release_coef = 0.0012491941f;

  // block accumulation
  std::size_t block_index = 0;
  double sum_before = 0.0;
  double sum_after = 0.0;
  double sum_out = 0.0;

  float fixed_gain = 1.0f;

  // meters, dB of mean power over the last 160-sample block
  float input_db = -120.0f;
  float gain_db = 0.0f;
  float output_db = -120.0f;

  bool agc_active = false;
};

// A processor with `params` (sanitised here) applied with force and the gain control seeded at
// clamp(max boost, -12, 12) dB.
VoiceProcessor new_voice_processor(const Params& params);

// `params` must be sanitised. Without force, identical params change nothing; otherwise only the stages whose
// values changed are recomputed, so a running stream keeps its filter states.
void apply_voice_params(VoiceProcessor& p, const Params& params, bool force);

// Restarts the gain control at `gain_db` (already limited by the caller).
void seed_gain_control(VoiceProcessor& p, float gain_db);

// Runs the samples through the chain; out.size() must be at least in.size(). Returns in.size().
std::size_t denoise_process(VoiceProcessor& p, std::span<const std::int16_t> in, std::span<std::int16_t> out);
std::vector<std::int16_t> denoise_process(VoiceProcessor& p, std::span<const std::int16_t> in);

// The noise reducer's reset only. A caller ending a stream first drains the 256-sample delay with zeros.
void reset_voice_processor(SpectralDenoiser& d);

}  // namespace orvek::audio_dsp
