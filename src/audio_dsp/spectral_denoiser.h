#pragma once
// Spectral noise reducer: 256-sample frames, hop 128, square-root Hann analysis and synthesis windows, noise
// estimated by minimum statistics over about 1.5 to 1.8 s, per-bin spectral subtraction with a gain floor.
// Output is the input delayed by exactly 256 samples; with the floor at 1.0 it is a pure delay.

#include <array>
#include <complex>
#include <cstddef>
#include <memory>

#include "audio_dsp/fft_plan.h"

namespace orvek::audio_dsp {

class SpectralDenoiser {
 public:
  static constexpr std::size_t kFrame = 256;
  static constexpr std::size_t kHop = 128;
  static constexpr std::size_t kBins = kFrame / 2 + 1;
  static constexpr std::size_t kHistory = 6;
  static constexpr std::size_t kFramesPerRotation = 16;

  SpectralDenoiser();

  // One sample in (full scale 1.0), the sample of 256 positions earlier out, processed.
  float step(float x);

  // Clears the signal path (buffers and output queue, which gets its 128 leading zeros back); the noise
  // estimate and the settings stay.
  void reset();

  // amount in 0..1: over-subtraction 1 + amount, gain floor -15*amount dB.
  void set_amount(float amount);

  float over_subtraction() const { return over_subtraction_; }
  float gain_floor() const { return gain_floor_; }
  bool estimate_started() const { return estimate_started_; }
  // Noise power known for a bin: min of the running minimum and the history (+infinity when none).
  float noise_estimate(std::size_t bin) const;

 private:
  void process_frame();
  void push_output(float v);

  std::array<float, kFrame> window_{};
  std::array<float, kFrame> input_{};
  std::array<float, kFrame> overlap_{};
  // Ring queue of finished samples; never holds more than 256.
  std::array<float, kFrame> queue_{};
  std::size_t queue_head_ = 0;
  std::size_t queue_size_ = 0;
  std::array<std::complex<float>, kFrame> spectrum_{};
  std::array<float, kBins> smoothed_{};
  std::array<float, kBins> running_min_{};
  std::array<std::array<float, kBins>, kHistory> min_history_{};
  std::shared_ptr<const FftPlan> forward_;
  std::shared_ptr<const FftPlan> inverse_;
  std::size_t new_samples_ = 0;
  std::size_t history_slot_ = 0;
  std::size_t frames_since_rotation_ = 0;
  float over_subtraction_ = 1.0f;
  float gain_floor_ = 1.0f;
  bool estimate_started_ = false;
};

}  // namespace orvek::audio_dsp
