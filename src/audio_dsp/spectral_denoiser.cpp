/*
 * Reduces steady background noise by weakening frequency bins that barely rise above their recent
 * minimum power. Samples enter through step, which hands back one queued result per call and runs
 * a frame after each 128 new samples. A frame updates the noise estimate, scales the spectrum and
 * overlap-adds the result into the queue. The estimate outlives a reset, so a new piece of speech
 * starts with the noise already learned.
 */
#include "audio_dsp/spectral_denoiser.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace orvek::audio_dsp {

namespace {
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kSmoothing = 0.8f;
constexpr float kSignalEnergy = 1e-8f;
}  // namespace

SpectralDenoiser::SpectralDenoiser()
    : forward_(fft_plan(kFrame, FftDirection::forward)), inverse_(fft_plan(kFrame, FftDirection::inverse)) {
  for (std::size_t i = 0; i < kFrame; ++i) {
    const float c = std::cos(static_cast<float>(i) * 6.2831855f * 0.00390625f);
    // The window is applied twice, and its squares half a frame apart add up to 1, so unscaled
    // frames rebuild the input.
    window_[i] = std::sqrt(0.5f * (1.0f - c));
  }
  running_min_.fill(kInf);
  for (auto& h : min_history_) h.fill(kInf);
  reset();
}

void SpectralDenoiser::reset() {
  input_.fill(0.0f);
  overlap_.fill(0.0f);
  new_samples_ = 0;
  queue_head_ = 0;
  queue_size_ = 0;
  // These zeros are half of the delay; the other half is the empty first half of the first frame.
  for (std::size_t i = 0; i < kHop; ++i) push_output(0.0f);
}

void SpectralDenoiser::set_amount(float amount) {
  const float v = std::clamp(amount, 0.0f, 1.0f);
  // Amount 0.5 gives 1.5 and a floor of -7.5 dB, about 0.42. Amount 0 gives floor 1, which turns
  // the reduction off.
  over_subtraction_ = 1.0f + v;
  gain_floor_ = static_cast<float>(std::pow(10.0, -15.0 * static_cast<double>(v) / 20.0));
}

float SpectralDenoiser::noise_estimate(std::size_t k) const {
  float noise = running_min_[k];
  for (const auto& h : min_history_)
    if (!std::isnan(h[k])) noise = std::min(noise, h[k]);
  return noise;
}

void SpectralDenoiser::push_output(float v) {
  queue_[(queue_head_ + queue_size_) % kFrame] = v;
  ++queue_size_;
}

float SpectralDenoiser::step(float x) {
  input_[kHop + new_samples_] = x;
  ++new_samples_;
  float out = 0.0f;
  if (queue_size_ > 0) {
    out = queue_[queue_head_];
    queue_head_ = (queue_head_ + 1) % kFrame;
    --queue_size_;
  }
  if (new_samples_ == kHop) process_frame();
  return out;
}

void SpectralDenoiser::process_frame() {
  for (std::size_t i = 0; i < kFrame; ++i) spectrum_[i] = {input_[i] * window_[i], 0.0f};
  forward_->execute(spectrum_);

  float e = 0.0f;
  for (float v : input_) e += v * v;
  // Near-silent frames are left out, or they would pull the minima towards zero and the real noise
  // would be forgotten.
  if (e >= kSignalEnergy) {
    for (std::size_t k = 0; k < kBins; ++k) {
      const float p = std::norm(spectrum_[k]);
      smoothed_[k] = estimate_started_ ? kSmoothing * smoothed_[k] + (1.0f - kSmoothing) * p : p;
      if (smoothed_[k] < running_min_[k]) running_min_[k] = smoothed_[k];
    }
    estimate_started_ = true;
    // Saving the minimum every 16 counted frames and overwriting the oldest of six lets the
    // estimate rise again when noise grows.
    if (++frames_since_rotation_ == kFramesPerRotation) {
      min_history_[history_slot_] = running_min_;
      history_slot_ = (history_slot_ + 1) % kHistory;
      running_min_ = smoothed_;
      frames_since_rotation_ = 0;
    }
  }

  for (std::size_t k = 0; k < kBins; ++k) {
    const float p = std::norm(spectrum_[k]);
    float gain = 1.0f;
    if (p > 0.0f && gain_floor_ < 1.0f) {
      const float noise = noise_estimate(k);
      const float n = std::isfinite(noise) ? 1.5f * noise : 0.0f;
      // With power 10, noise 2 and amount 1 this is sqrt(1 - 3·2/10), about 0.63; at power 5 it is
      // 0 and the floor applies.
      gain = std::sqrt(std::max(0.0f, 1.0f - n * over_subtraction_ / p));
      gain = std::clamp(gain, gain_floor_, 1.0f);
    }
    spectrum_[k] *= gain;
    // The mirrored bin needs the same gain to keep the inverse real. Bins 0 and 128 have no
    // separate mirror.
    if (k > 0 && k < kFrame / 2) spectrum_[kFrame - k] *= gain;
  }

  inverse_->execute(spectrum_);
  // The factor is 1/256, which undoes the scaling of the unnormalised transform pair.
  for (std::size_t i = 0; i < kFrame; ++i) overlap_[i] += spectrum_[i].real() * 0.00390625f * window_[i];

  // Only the first half is finished; the second still awaits the next frame's overlap.
  for (std::size_t i = 0; i < kHop; ++i) push_output(overlap_[i]);
  std::copy(overlap_.begin() + kHop, overlap_.end(), overlap_.begin());
  std::fill(overlap_.begin() + kHop, overlap_.end(), 0.0f);
  std::copy(input_.begin() + kHop, input_.end(), input_.begin());
  new_samples_ = 0;
}

}  // namespace orvek::audio_dsp
