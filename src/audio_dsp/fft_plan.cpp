#include "audio_dsp/fft_plan.h"

#include <fftw3.h>

#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace orvek::audio_dsp {

namespace {

class FftwPlan final : public FftPlan {
 public:
  FftwPlan(std::size_t n, fftwf_plan p) : FftPlan(n), plan_(p) {}
  // Plans live in the cache until the program exits, when no planner runs any more.
  ~FftwPlan() override { fftwf_destroy_plan(plan_); }
  void execute(std::span<std::complex<float>> data) const override {
    auto* p = reinterpret_cast<fftwf_complex*>(data.data());
    fftwf_execute_dft(plan_, p, p);
  }
 private:
  fftwf_plan plan_;
};

}  // namespace

std::mutex& fftw_planner_mutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<const FftPlan> fft_plan(std::size_t n, FftDirection dir) {
  static std::map<std::pair<std::size_t, FftDirection>, std::shared_ptr<const FftPlan>> cache;
  std::lock_guard lock(fftw_planner_mutex());
  auto& slot = cache[{n, dir}];
  if (slot) return slot;
  // In-place planning on a scratch array; FFTW_NO_SIMD lifts the alignment demand on later arrays.
  std::vector<std::complex<float>> scratch(n);
  auto* buf = reinterpret_cast<fftwf_complex*>(scratch.data());
  const fftwf_plan p = fftwf_plan_dft_1d(static_cast<int>(n), buf, buf,
                                         dir == FftDirection::forward ? FFTW_FORWARD : FFTW_BACKWARD,
                                         FFTW_ESTIMATE | FFTW_NO_SIMD);
  slot = std::make_shared<const FftwPlan>(n, p);
  return slot;
}

}  // namespace orvek::audio_dsp
