#pragma once
// Shared complex FFT plans over FFTW single precision. Plans are made once per (size, direction) and shared by
// every user; making a plan is serialised because FFTW's planner is not thread-safe, executing one is.

#include <complex>
#include <cstddef>
#include <memory>
#include <mutex>
#include <span>

namespace orvek::audio_dsp {

enum class FftDirection { forward, inverse };

class FftPlan {
 public:
  virtual ~FftPlan() = default;
  std::size_t size() const { return n_; }
  // Unnormalised transform of `data` in place; data.size() must equal size().
  virtual void execute(std::span<std::complex<float>> data) const = 0;

 protected:
  explicit FftPlan(std::size_t n) : n_(n) {}
  std::size_t n_;
};

// The cached plan for this size and direction. Planned without SIMD and without measuring, so the same input
// gives the same bits on every machine and in every run.
std::shared_ptr<const FftPlan> fft_plan(std::size_t n, FftDirection dir);

// The process's one lock around FFTW's planner: whoever makes or destroys an FFTW plan of its own holds it.
std::mutex& fftw_planner_mutex();

}  // namespace orvek::audio_dsp
