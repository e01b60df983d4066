/*
 * Cleans and levels speech one sample at a time, while gain decisions are made once per block of
 * 160 samples. Applying settings designs the filters and fills the stage parameters; seeding then
 * sets the starting gain. From there each sample passes through the stages and adds to three power
 * sums, and the block's last sample turns those sums into meters and the gain the next block ramps
 * to. All state lives in the VoiceProcessor, so consecutive chunks of a stream must go through the
 * same one, in order.
 */
#include "audio_dsp/denoise.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>

namespace orvek::audio_dsp {

namespace {

constexpr double kRate = 8000.0;
// These three are fractions of the remaining gap closed per block, that is every 20 ms: about 18
// %, 63 % and 0.7 %.
constexpr float kOutputSmoothing = 0.18126923f;
constexpr float kFastCorrection = 0.63212055f;
constexpr float kSlowDrift = 0.0066444874f;

float finite_or(float v, float fallback) { return std::isfinite(v) ? v : fallback; }

float db_of_mean_power(double sum) {
  // The sum must cover a whole block, as it is divided by kBlock. The 1e-12 floor makes silence
  // read -120 dB instead of minus infinity.
  return static_cast<float>(10.0 * std::log10(std::max(sum / static_cast<double>(kBlock), 1e-12)));
}

float db_to_linear(float db) { return static_cast<float>(std::pow(10.0, static_cast<double>(db) / 20.0)); }

// An envelope below this is under -30.04 dB: the compressor's target is 0 there.
constexpr double kCompQuietEnvelope = 0.99e-3;

// Compares bits, not values, so a NaN matches an identical NaN and the cached compressor gain is
// not recomputed for it on each sample.
bool same_float(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Turns a designed section on (keeping its states if it was on already) or off (zeroed).
void install(BiquadSection& s, bool on, const BiquadSection& design) {
  if (!on) {
    s = BiquadSection{};
    return;
  }
  // A design carries zero states and an unset flag, so the running states are saved and put back;
  // otherwise changing a cutoff would restart the filter in mid-stream.
  const bool was_active = s.active;
  const double z1 = s.z1, z2 = s.z2;
  s = design;
  s.active = true;
  s.z1 = was_active ? z1 : 0.0;
  s.z2 = was_active ? z2 : 0.0;
}

struct CutTerms {
  double c, alpha;
};

CutTerms cut_terms(double f) {
  // alpha is sin(w0) / 2Q with Q = 1/sqrt(2). At 2000 Hz w0 is pi/2, so c is 0 and alpha about
  // 0.707.
  const double w0 = 2.0 * std::numbers::pi * f / kRate;
  return {std::cos(w0), std::sin(w0) / std::numbers::sqrt2};
}

void block_update(VoiceProcessor& p) {
  // Measured after the low cut and noise reduction but before the gain, so the gate and the wanted
  // gain do not depend on the gain already applied.
  const float in_db = db_of_mean_power(p.sum_before);
  if (p.agc_active) {
    const float out_db_agc = db_of_mean_power(p.sum_after);
    if (!p.smoothing_started) {
      p.smoothed_db = out_db_agc;
      p.smoothing_started = true;
    } else {
      p.smoothed_db += (out_db_agc - p.smoothed_db) * kOutputSmoothing;
    }
    // Keeps the upper bound from falling below -12, since std::clamp needs its bounds in order.
    const float limit = std::max(p.agc_max_boost_db, -12.0f);
    float& gain = p.gain_db_state;
    if (in_db > p.agc_gate_dbfs) {
      // Stops at the maximum, as wrapping to 0 would bring back the quick start phase in a long
      // stream.
      if (p.blocks_above_gate < std::numeric_limits<std::uint32_t>::max()) ++p.blocks_above_gate;
      // With target -20 and limit 24, a block at -30 dB wants +10 dB, and one at -50 dB wants 30
      // but gets 24.
      const float desired = std::clamp(p.agc_target_dbfs - in_db, -12.0f, limit);
      if (p.blocks_above_gate <= 20) {
        // The first 20 blocks above the gate (400 ms of them) use the chosen speed: at 200 ms, k
        // is about 0.095. Blocks at or below the gate neither count nor move the gain.
        const float k = static_cast<float>(1.0 - std::exp(-20.0 / static_cast<double>(p.agc_time_constant_ms)));
        gain += (desired - gain) * k;
      } else if (p.smoothed_db > p.agc_target_dbfs + 6.0f) {
        // Output more than 6 dB over target is pulled down quickly. With target -20 and input -5
        // dB, cut is -9 dB; taking the smaller of gain and cut means this branch never raises the
        // gain.
        const float cut = std::clamp(p.agc_target_dbfs + 6.0f - in_db, -12.0f, limit);
        gain += (std::min(gain, cut) - gain) * kFastCorrection;
      } else {
        gain += (desired - gain) * kSlowDrift;
      }
    }
    // Also runs for blocks below the gate, so a lowered maximum boost takes hold during silence
    // too.
    gain = std::clamp(gain, -12.0f, limit);
    p.g_prev = p.g_cur;
    p.g_cur = db_to_linear(gain);
    p.gain_db = gain;
  } else {
    p.gain_db = 0.0f;
  }
  p.input_db = in_db;
  p.output_db = db_of_mean_power(p.sum_out);
}

std::int16_t process_sample(VoiceProcessor& p, std::int16_t s) {
  float x = static_cast<float>(s) * (1.0f / 32768.0f);
  if (p.low_cut.active) x = p.low_cut.process(x);
  const float d = p.denoiser.step(x);

  float w = d;
  if (p.agc_active) {
    // Moves in a straight line from the old gain to the new one, reaching g_cur exactly on the
    // block's last sample, so a gain change makes no step.
    const float ramp = (p.g_cur - p.g_prev) * static_cast<float>(p.block_index + 1) / static_cast<float>(kBlock);
    w = d * (p.g_prev + ramp);
  }
  p.sum_before += static_cast<double>(d) * d;
  // Taken before the compressor and later stages, so the gain control judges only its own result.
  p.sum_after += static_cast<double>(w) * w;

  if (p.comp_amount != 0.0f) {
    // Reduces the level above -30 dB by the fraction a and adds 10·a dB throughout. With a = 0.5,
    // a steady -10 dB gives 10 dB of reduction against 5 dB added, so -5 dB in all; quiet speech
    // gets +5 dB.
    const float a = p.comp_amount;
    p.comp_env += (w * w - p.comp_env) * p.comp_env_coef;
    // Below the threshold (-30 dB, with a margin far beyond log10's rounding) the target is 0 whatever the
    // exact level, so the logarithm is skipped there.
    float target = 0.0f * a;  // as max(level + 30, 0) · a with the maximum 0
    if (!(static_cast<double>(p.comp_env) < kCompQuietEnvelope)) {
      const float level = static_cast<float>(10.0 * std::log10(std::max(static_cast<double>(p.comp_env), 1e-12)));
      target = std::max(level + 30.0f, 0.0f) * a;
    }
    // Growing reduction uses the faster attack coefficient, shrinking reduction the slower release
    // one.
    p.comp_gr_db += (target - p.comp_gr_db) * (target > p.comp_gr_db ? p.comp_attack_coef : p.comp_release_coef);
    // Once the gain reduction settles, the gain stays the same from sample to sample: computed once.
    const float gain_db = 10.0f * a - p.comp_gr_db;
    if (!same_float(gain_db, p.comp_gain_db)) {
      p.comp_gain_db = gain_db;
      p.comp_gain = db_to_linear(gain_db);
    }
    w *= p.comp_gain;
  }

  if (p.high_cut.active) w = p.high_cut.process(w);
  if (p.presence.active) w = p.presence.process(w);
  w *= p.fixed_gain;

  const float mag = std::fabs(w);
  // The gain needed to hold this sample at the ceiling: a magnitude of 1.5 gives about 0.594. The
  // limiter drops to it at once, with no look-ahead, then recovers gradually without rising above
  // what the current sample allows.
  const float t = mag > kLimiterCeiling ? kLimiterCeiling / mag : 1.0f;
  if (p.limiter_gain > t) {
    p.limiter_gain = t;
  } else {
    const float released = p.limiter_gain + (1.0f - p.limiter_gain) * p.limiter_release_coef;
    p.limiter_gain = t < released ? t : released;  // a NaN t keeps the released gain
  }
  w *= p.limiter_gain;

  p.sum_out += static_cast<double>(w) * w;
  float v = std::round(w * 32768.0f);
  // std::clamp lets NaN through, and converting NaN to an integer is undefined, so it becomes
  // silence.
  if (std::isnan(v)) v = 0.0f;
  v = std::clamp(v, -32768.0f, 32767.0f);

  if (++p.block_index == kBlock) {
    block_update(p);
    p.block_index = 0;
    p.sum_before = p.sum_after = p.sum_out = 0.0;
  }
  return static_cast<std::int16_t>(v);
}

}  // namespace

std::string_view to_string(VoiceSpeed s) {
  switch (s) {
    case VoiceSpeed::slow: return "slow";
    case VoiceSpeed::normal: return "normal";
    case VoiceSpeed::fast: return "fast";
  }
  // Reached only by a value outside the enumerators, such as one cast from a bad number.
  return "normal";
}

bool same_params(const Params& a, const Params& b) {
  return a.target_dbfs == b.target_dbfs && a.max_boost_db == b.max_boost_db && a.gate_dbfs == b.gate_dbfs &&
         a.fixed_gain_db == b.fixed_gain_db && a.noise_reduction == b.noise_reduction &&
         a.low_cut_hz == b.low_cut_hz && a.high_cut_hz == b.high_cut_hz && a.presence_db == b.presence_db &&
         a.compression == b.compression && a.auto_ == b.auto_ && a.agc_enabled == b.agc_enabled &&
         a.speed == b.speed;
}

Params sanitize_voice_params(const Params& in) {
  Params p = in;
  // The finite check comes first because std::clamp would pass NaN on. Infinity also takes the
  // fallback, not the nearest limit.
  p.target_dbfs = std::clamp(finite_or(in.target_dbfs, -20.0f), -30.0f, -10.0f);
  p.max_boost_db = std::clamp(finite_or(in.max_boost_db, 24.0f), 0.0f, 36.0f);
  p.gate_dbfs = std::clamp(finite_or(in.gate_dbfs, -55.0f), -70.0f, -30.0f);
  p.fixed_gain_db = std::clamp(finite_or(in.fixed_gain_db, 0.0f), -12.0f, 24.0f);
  p.noise_reduction = std::clamp(finite_or(in.noise_reduction, 0.0f), 0.0f, 100.0f);
  p.low_cut_hz = std::clamp(finite_or(in.low_cut_hz, 200.0f), 0.0f, 500.0f);
  p.high_cut_hz = std::clamp(finite_or(in.high_cut_hz, 4000.0f), 2000.0f, 4000.0f);
  p.presence_db = std::clamp(finite_or(in.presence_db, 0.0f), 0.0f, 9.0f);
  p.compression = std::clamp(finite_or(in.compression, 0.0f), 0.0f, 100.0f);
  // Values in the gap between off and the usable range snap to one side: 40 Hz becomes 0 and 60 Hz
  // becomes 100, while 3850 Hz becomes 3800 and 3950 Hz becomes 4000.
  p.low_cut_hz = p.low_cut_hz < 50.0f ? 0.0f : std::max(p.low_cut_hz, 100.0f);
  p.high_cut_hz = p.high_cut_hz > 3900.0f ? 4000.0f : std::min(p.high_cut_hz, 3800.0f);
  return p;
}

// The b terms sum to zero, so a constant offset is removed, while the gain at 4000 Hz is 1.
BiquadSection high_pass_design(double f) {
  const auto [c, alpha] = cut_terms(f);
  BiquadSection s;
  s.b0 = s.b2 = (1.0 + c) / 2.0 / (1.0 + alpha);
  s.b1 = -(1.0 + c) / (1.0 + alpha);
  s.a1 = -2.0 * c / (1.0 + alpha);
  s.a2 = (1.0 - alpha) / (1.0 + alpha);
  return s;
}

// Mirror of the high pass: gain 1 for a constant signal and 0 at 4000 Hz.
BiquadSection low_pass_design(double f) {
  const auto [c, alpha] = cut_terms(f);
  BiquadSection s;
  s.b0 = s.b2 = (1.0 - c) / 2.0 / (1.0 + alpha);
  s.b1 = (1.0 - c) / (1.0 + alpha);
  s.a1 = -2.0 * c / (1.0 + alpha);
  s.a2 = (1.0 - alpha) / (1.0 + alpha);
  return s;
}

// A is the square root of the wanted centre gain. The numerator uses alpha·A and the denominator
// alpha/A, so their ratio at 2500 Hz is A squared, which is g dB; with g = 0 the section passes
// its input unchanged.
BiquadSection presence_design(double g) {
  // 2500 Hz, Q = 1 at 8000 samples/s: alpha = sin(w0)/2, 2*cos(w0) = 0.7653668647301796 (cos is negative, so
  // -2*cos(w0) enters b1 and a1 with the sign already applied).
  const double A = std::pow(10.0, g / 40.0);
  constexpr double alpha = 0.46193976625564337;
  const double d = 1.0 + alpha / A;
  BiquadSection s;
  s.b0 = (1.0 + alpha * A) / d;
  s.b1 = s.a1 = 0.7653668647301796 / d;
  s.b2 = (1.0 - alpha * A) / d;
  s.a2 = (1.0 - alpha / A) / d;
  return s;
}

void seed_gain_control(VoiceProcessor& p, float g) {
  p.gain_db_state = g;
  // Equal ends mean the first block has a flat gain instead of a ramp from an older one.
  p.g_prev = p.g_cur = db_to_linear(g);
  // Reopens the quick start phase, so a seed that is off is corrected within the first loud
  // blocks.
  p.blocks_above_gate = 0;
  p.smoothing_started = false;
  p.block_index = 0;
  p.sum_before = p.sum_after = p.sum_out = 0.0;
  p.gain_db = p.agc_active ? g : 0.0f;
}

void apply_voice_params(VoiceProcessor& p, const Params& n, bool force) {
  const Params& o = p.params;
  if (!force && same_params(o, n)) return;

  // Auto overrides only the working gain-control values; the user's own stay in p.params and
  // return when auto is turned off.
  if (n.auto_) {
    p.agc_active = true;
    p.agc_target_dbfs = -20.0f;
    p.agc_max_boost_db = 24.0f;
    p.agc_gate_dbfs = -55.0f;
    p.agc_time_constant_ms = 200.0f;
  } else {
    p.agc_active = n.agc_enabled;
    p.agc_target_dbfs = n.target_dbfs;
    p.agc_max_boost_db = n.max_boost_db;
    p.agc_gate_dbfs = n.gate_dbfs;
    switch (n.speed) {
      case VoiceSpeed::slow: p.agc_time_constant_ms = 400.0f; break;
      case VoiceSpeed::normal: p.agc_time_constant_ms = 200.0f; break;
      case VoiceSpeed::fast: p.agc_time_constant_ms = 100.0f; break;
    }
  }
  if (force || !(o.low_cut_hz == n.low_cut_hz))
    install(p.low_cut, n.low_cut_hz > 0.0f, high_pass_design(n.low_cut_hz));
  if (force || !(o.high_cut_hz == n.high_cut_hz))
    install(p.high_cut, n.high_cut_hz < 4000.0f, low_pass_design(n.high_cut_hz));
  if (force || !(o.presence_db == n.presence_db))
    install(p.presence, n.presence_db > 0.0f, presence_design(n.presence_db));
  if (force || !(o.noise_reduction == n.noise_reduction)) p.denoiser.set_amount(n.noise_reduction / 100.0f);
  if (force || !(o.compression == n.compression)) {
    // Compression 0, 50 and 100 give amounts of 0, 0.6 and 0.75.
    p.comp_amount = 1.0f - 1.0f / (3.0f * n.compression / 100.0f + 1.0f);
    // At amount 0 the compressor is skipped and its reduction could not decay, so a stale value
    // would return when it is turned on again.
    if (p.comp_amount == 0.0f) p.comp_gr_db = 0.0f;
  }
  p.fixed_gain = db_to_linear(n.fixed_gain_db);
  // Must follow the comparisons: o refers to p.params, so an earlier copy would make each setting
  // look unchanged.
  p.params = n;
  p.gain_db = p.agc_active ? p.gain_db_state : 0.0f;
}

VoiceProcessor new_voice_processor(const Params& params) {
  VoiceProcessor p;
  apply_voice_params(p, sanitize_voice_params(params), true);
  // Needs the settings applied first, as it reads the boost limit: auto's 24 dB gives a 12 dB
  // start, a manual limit of 6 gives 6.
  seed_gain_control(p, std::clamp(p.agc_max_boost_db, -12.0f, 12.0f));
  return p;
}

std::size_t denoise_process(VoiceProcessor& p, std::span<const std::int16_t> in, std::span<std::int16_t> out) {
  for (std::size_t i = 0; i < in.size(); ++i) out[i] = process_sample(p, in[i]);
  return in.size();
}

std::vector<std::int16_t> denoise_process(VoiceProcessor& p, std::span<const std::int16_t> in) {
  std::vector<std::int16_t> out(in.size());
  denoise_process(p, in, out);
  return out;
}

void reset_voice_processor(SpectralDenoiser& d) { d.reset(); }

}  // namespace orvek::audio_dsp
