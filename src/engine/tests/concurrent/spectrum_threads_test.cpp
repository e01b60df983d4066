#include <gtest/gtest.h>

#include <complex>
#include <latch>
#include <thread>
#include <vector>

#include "audio_dsp/fft_plan.h"
#include "engine/spectrum.h"

namespace orvek::engine {
namespace {

// Decode threads make and drop their analysers while the voice path makes its shared plans: FFTW's planner is
// not thread-safe, so all of them plan under one lock, and each analyser then computes on its own.
TEST(SpectrumThreads, AnalysersAndSharedPlansMadeAtOnce) {
  std::vector<std::complex<float>> block(8192);
  for (std::size_t k = 0; k < block.size(); ++k)
    block[k] = {static_cast<float>(k % 17) * 0.01f, static_cast<float>(k % 5) * -0.02f};
  SpectrumAnalyzer reference;
  reference.compute(block);
  const std::vector<float> want = reference.bins();

  constexpr int kThreads = 4;
  std::latch go(kThreads + 1);
  std::vector<std::vector<float>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      go.arrive_and_wait();
      for (int round = 0; round < 3; ++round) {
        SpectrumAnalyzer a;
        a.compute(block);
        got[static_cast<std::size_t>(t)] = a.bins();
      }
    });
  go.arrive_and_wait();
  for (std::size_t n : {96u, 192u, 384u, 768u}) EXPECT_EQ(audio_dsp::fft_plan(n, audio_dsp::FftDirection::forward)->size(), n);
  for (auto& th : threads) th.join();
  for (const auto& g : got) {
    ASSERT_EQ(g.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(g[i], want[i], 1e-3) << i;
  }
}

}  // namespace
}  // namespace orvek::engine
