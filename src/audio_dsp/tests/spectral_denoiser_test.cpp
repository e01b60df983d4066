/*
 * Exercises the spectral denoiser one sample at a time, then the shared FFT plans. Each step takes
 * a sample and returns the one from 256 steps earlier, while every 128 samples a frame of 256 is
 * analysed and may update the noise estimate. The tests therefore count steps in hops of 128 and
 * compare against input shifted by 256. They cover pure delay, reset, the start of the estimate on
 * silence and on signal, and the suppression reached on steady noise.
 */
#include "audio_dsp/spectral_denoiser.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace orvek::audio_dsp {
namespace {

// Uniform white noise, with a mean power of amp² / 3. The same seed and length give the same
// samples again, which lets a test rebuild what it fed earlier.
std::vector<float> noise(std::size_t n, float amp, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-amp, amp);
  std::vector<float> v(n);
  for (auto& x : v) x = u(rng);
  return v;
}

TEST(SpectralDenoiser, ZeroAmountIsA256SampleDelay) {
  SpectralDenoiser d;
  d.set_amount(0.0f);
  const auto in = noise(2000, 0.5f, 1);
  for (std::size_t n = 0; n < in.size(); ++n) {
    const float y = d.step(in[n]);
    // The tolerance allows for float rounding on the way through the transform and back.
    ASSERT_NEAR(y, n < 256 ? 0.0f : in[n - 256], 1e-6f) << n;
  }
}

TEST(SpectralDenoiser, AfterResetTheNext128OutputsAreZero) {
  SpectralDenoiser d;
  d.set_amount(0.0f);
  for (float x : noise(1000, 0.5f, 2)) d.step(x);
  d.reset();
  for (float x : noise(128, 0.9f, 3)) EXPECT_EQ(d.step(x), 0.0f);
  // The delay line restarts clean: nothing from before the reset, and the samples just fed leave 256 later.
  const auto fed = noise(128, 0.9f, 3);
  for (int i = 0; i < 128; ++i) EXPECT_NEAR(d.step(0.0f), 0.0f, 1e-6f) << i;
  for (int i = 0; i < 128; ++i) EXPECT_NEAR(d.step(0.0f), fed[i], 1e-6f) << i;
}

TEST(SpectralDenoiser, ResetKeepsTheEstimateUntilTheNextFrame) {
  SpectralDenoiser d;
  d.set_amount(1.0f);
  for (float x : noise(4096, 0.1f, 2)) d.step(x);
  std::vector<float> before(SpectralDenoiser::kBins);
  for (std::size_t k = 0; k < before.size(); ++k) before[k] = d.noise_estimate(k);
  d.reset();
  // One step short of a hop: the 128th sample would complete a frame, and that frame could change
  // the estimate.
  for (int i = 0; i < 127; ++i) EXPECT_EQ(d.step(0.5f), 0.0f);
  for (std::size_t k = 0; k < before.size(); ++k) EXPECT_EQ(d.noise_estimate(k), before[k]) << k;
}

TEST(SpectralDenoiser, ExactZerosNeverStartTheEstimateAndPassUnchanged) {
  SpectralDenoiser d;
  d.set_amount(1.0f);
  for (int i = 0; i < 3000; ++i) ASSERT_EQ(d.step(0.0f), 0.0f);
  EXPECT_FALSE(d.estimate_started());
  // Infinity marks a bin that has not yet seen any power.
  for (std::size_t k = 0; k < SpectralDenoiser::kBins; ++k) EXPECT_TRUE(std::isinf(d.noise_estimate(k)));
}

TEST(SpectralDenoiser, FirstFrameWithSignalSetsTheEstimateFromItsOwnPower) {
  SpectralDenoiser d;
  d.set_amount(1.0f);
  // A floor of -15 dB is a factor of 0.178, the least any bin is multiplied by at full amount.
  EXPECT_NEAR(d.gain_floor(), std::pow(10.0f, -15.0f / 20.0f), 1e-6f);
  EXPECT_FLOAT_EQ(d.over_subtraction(), 2.0f);
  // 128 zeros (a silent frame), then one hop of signal: the frame ending there holds zeros then the signal.
  std::vector<float> frame(256, 0.0f);
  const auto sig = noise(128, 0.5f, 4);
  for (int i = 0; i < 128; ++i) d.step(0.0f);
  EXPECT_FALSE(d.estimate_started());
  for (int i = 0; i < 128; ++i) d.step(sig[i]), frame[128 + i] = sig[i];
  ASSERT_TRUE(d.estimate_started());
  for (std::size_t k = 0; k < SpectralDenoiser::kBins; k += 16) {
    double re = 0, im = 0;
    for (std::size_t i = 0; i < 256; ++i) {
      // The square root of a periodic Hann window, with 256 rather than 255 as the divisor. The
      // reference must use the same window as the denoiser, or the powers would differ in every
      // bin.
      const double w = std::sqrt(0.5 * (1.0 - std::cos(2.0 * M_PI * double(i) / 256.0)));
      re += frame[i] * w * std::cos(2.0 * M_PI * double(k * i) / 256.0);
      im -= frame[i] * w * std::sin(2.0 * M_PI * double(k * i) / 256.0);
    }
    const double p = re * re + im * im;
    // The relative part of the tolerance serves strong bins, the absolute part those with almost
    // no power.
    EXPECT_NEAR(d.noise_estimate(k), p, 1e-4 * p + 1e-6) << k;
  }
  // Every bin with power got the floor in that frame, so the signal leaves clearly attenuated.
  double e_in = 0, e_out = 0;
  for (float x : sig) e_in += double(x) * x;
  // The signal went in at steps 128 to 255 and leaves at 384 to 511. This loop covers steps 256 to
  // 383, and the next one collects exactly the signal's samples.
  for (int i = 0; i < 128; ++i) d.step(0.0f);
  for (int i = 0; i < 128; ++i) {
    const float y = d.step(0.0f);
    e_out += double(y) * y;
  }
  EXPECT_LT(e_out / e_in, 0.6);
}

TEST(SpectralDenoiser, StationaryNoiseIsAttenuatedAndAToneKept) {
  // Minimum statistics: steady noise settles on the floor, a tone well above it passes nearly unchanged.
  SpectralDenoiser d;
  d.set_amount(1.0f);
  const auto nz = noise(16000, 0.02f, 5);
  double e_noise_in = 0, e_noise_out = 0, e_tone_in = 0, e_tone_out = 0;
  for (std::size_t n = 0; n < nz.size(); ++n) {
    const float y = d.step(nz[n]);
    // The first 12000 samples, 1.5 seconds, are left for the estimate to settle. Output is then
    // weighed against the input of 256 steps before.
    if (n >= 12000) e_noise_in += double(nz[n - 256]) * nz[n - 256], e_noise_out += double(y) * y;
  }
  std::vector<float> tone(8000);
  for (std::size_t n = 0; n < tone.size(); ++n)
    tone[n] = 0.3f * std::sin(2.0f * 3.14159265f * 1000.0f * float(n) / 8000.0f) + nz[n];
  // The denoiser is not reset, so the tone meets an estimate already learned from the noise alone.
  // Tone power is 0.3² / 2 = 0.045 against 0.02² / 3 = 0.00013 for the noise.
  for (std::size_t n = 0; n < tone.size(); ++n) {
    const float y = d.step(tone[n]);
    // Skipping 2000 samples leaves out the delayed end of the noise run and the onset of the tone.
    if (n >= 2000) e_tone_in += double(tone[n - 256]) * tone[n - 256], e_tone_out += double(y) * y;
  }
  EXPECT_LT(e_noise_out / e_noise_in, 0.5);  // white noise: bins that peak above the estimate keep more
  EXPECT_GT(e_tone_out / e_tone_in, 0.9);
}

}  // namespace
}  // namespace orvek::audio_dsp

#include <thread>

namespace orvek::audio_dsp {
namespace {

TEST(FftPlan, OnePlanPerSizeAndDirectionSharedAcrossThreads) {
  std::vector<std::shared_ptr<const FftPlan>> got(8);
  std::vector<std::thread> threads;
  // Even indices ask for the forward plan and odd ones for the inverse. Each thread writes only
  // its own element, and `i` is captured by value because the loop goes on changing it.
  for (std::size_t i = 0; i < got.size(); ++i)
    threads.emplace_back([&got, i] { got[i] = fft_plan(256, i % 2 ? FftDirection::inverse : FftDirection::forward); });
  for (auto& t : threads) t.join();
  // Compares the pointers, so equal contents in separate plans would not pass.
  for (std::size_t i = 2; i < got.size(); ++i) EXPECT_EQ(got[i], got[i % 2]) << i;
  EXPECT_NE(got[0], got[1]);
  // Forward then inverse is n times the identity.
  std::vector<std::complex<float>> x(256);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = {float(i % 7) - 3.0f, float(i % 5)};
  auto y = x;
  // Both plans work in place on `y` and neither scales the result, hence the division by 256
  // below.
  got[0]->execute(y);
  got[1]->execute(y);
  for (std::size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(std::abs(y[i] / 256.0f - x[i]), 0.0f, 1e-5f) << i;
}

}  // namespace
}  // namespace orvek::audio_dsp
