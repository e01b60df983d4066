/*
 * Checks the dot-product kernels on interleaved float pairs, where the even places sum into the
 * real part and the odd places into the imaginary part. Single calls are tested first, against
 * exact sums and then within rounding bounds. The batched strided and gathered calls are then held
 * to the single-call results, bit for bit. The last tests cover which kernels are listed, their
 * names, and how the wide ones treat unequal spans. Inputs come from fixed seeds, so a failure can
 * be repeated.
 */
#include "core/dsp/kernel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace orvek::dsp {
namespace {

// The tests loop over what is usable on this machine, because running a kernel whose instructions
// the processor lacks would crash the test program.
std::vector<KernelId> kernels() { return available_kernels(); }

// One seed repeats the same values within one standard library. The standard fixes the output of
// mt19937 but not the algorithm of the distribution, so no test should hard-code numbers from
// here.
std::vector<float> random_floats(std::size_t n, unsigned seed, float lo = -1.0f, float hi = 1.0f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(lo, hi);
  std::vector<float> v(n);
  for (auto& x : v) x = u(rng);
  return v;
}

// Small integers make every partial sum exact, so any kernel must match the plain sum exactly: a skipped
// block, a lost remainder pair or swapped re/im lanes show up as a wrong number.
TEST(KernelDot, IntegerInputsGiveExactSumsForEveryLength) {
  for (KernelId k : kernels()) {
    for (std::size_t len : {0u, 2u, 4u, 14u, 16u, 18u, 30u, 32u, 34u, 48u, 50u, 510u, 4002u}) {
      // Seeding by length gives each kernel the same data. Products stay within 8 * 4 = 32, so
      // even the 2001 pairs of length 4002 sum to at most 64032, far below 2^24, where floats stop
      // holding every integer.
      std::mt19937 rng(static_cast<unsigned>(len));
      std::vector<float> a(len), b(len);
      double re = 0, im = 0;
      for (std::size_t i = 0; i < len; ++i) {
        a[i] = static_cast<float>(static_cast<int>(rng() % 17) - 8);
        b[i] = static_cast<float>(static_cast<int>(rng() % 9) - 4);
        (i % 2 == 0 ? re : im) += static_cast<double>(a[i]) * b[i];
      }
      const auto r = kernel_dot(k, a, b);
      EXPECT_EQ(r.real(), static_cast<float>(re)) << to_string(k) << " len " << len;
      EXPECT_EQ(r.imag(), static_cast<float>(im)) << to_string(k) << " len " << len;
    }
  }
}

TEST(KernelDot, TwoFloatsAreOnePairProduct) {
  // The products 4.5 and -1.125 are exact in binary, so equality is the right check. A true
  // complex multiplication would mix the lanes and give other numbers.
  const std::vector<float> a{1.5f, -2.25f}, b{3.0f, 0.5f};
  for (KernelId k : kernels()) {
    const auto r = kernel_dot(k, a, b);
    EXPECT_EQ(r, std::complex<float>(4.5f, -1.125f)) << to_string(k);
  }
}

TEST(KernelDot, PortableAndSse2UseTheShorterSpanAndIgnoreAnOddFloat) {
  const std::vector<float> a{1, 2, 3, 4, 5}, b{10, 20, 30, 40, 50, 60, 70};
  // The AVX kernels are left out because they refuse unequal lengths, as the death test below
  // expects.
  for (KernelId k : {KernelId::portable, KernelId::sse2}) {
    // Pairs (1,2)(3,4) of a against (10,20)(30,40) of b; a's trailing 5 is not a pair.
    EXPECT_EQ(kernel_dot(k, a, b), std::complex<float>(1 * 10 + 3 * 30, 2 * 20 + 4 * 40)) << to_string(k);
  }
}

TEST(KernelDot, RealTapPairsFilterComplexSamples) {
  const auto taps = random_floats(255, 7);
  const auto samples = random_floats(510, 8);
  std::vector<float> pairs;
  std::complex<double> want = 0;
  for (std::size_t i = 0; i < taps.size(); ++i) {
    // The kernel multiplies place by place, so a real tap must appear twice to scale both halves
    // of a sample: tap 0.5 stored as (0.5, 0.5) turns sample (2, 3) into (1, 1.5).
    pairs.push_back(taps[i]);
    pairs.push_back(taps[i]);
    want += static_cast<double>(taps[i]) * std::complex<double>(samples[2 * i], samples[2 * i + 1]);
  }
  for (KernelId k : kernels()) {
    const auto r = kernel_dot(k, samples, pairs);
    EXPECT_NEAR(r.real(), want.real(), 1e-5) << to_string(k);
    EXPECT_NEAR(r.imag(), want.imag(), 1e-5) << to_string(k);
  }
}

TEST(KernelDot, KernelsAgreeWithinFloatRoundingOnRandomInputs) {
  for (std::size_t len : {510u, 4002u}) {
    const auto a = random_floats(len, 100 + static_cast<unsigned>(len));
    const auto b = random_floats(len, 200 + static_cast<unsigned>(len));
    double mag = 0;  // sum of |a*b| bounds the rounding error of any summation order
    for (std::size_t i = 0; i < len; ++i) mag += std::fabs(static_cast<double>(a[i]) * b[i]);
    const auto ref = kernel_dot(KernelId::portable, a, b);
    for (KernelId k : kernels()) {
      const auto r = kernel_dot(k, a, b);
      // The tolerance grows with the size of the terms, not of the result, since positive and
      // negative products can cancel to a small sum that still carries their rounding error.
      EXPECT_NEAR(r.real(), ref.real(), mag * 1e-6) << to_string(k) << " len " << len;
      EXPECT_NEAR(r.imag(), ref.imag(), mag * 1e-6) << to_string(k) << " len " << len;
    }
  }
}

// The channelizer relies on its batched calls giving exactly what single calls give: otherwise output would
// depend on how many windows a block happens to complete.
TEST(KernelDotBatched, StridedEqualsSingleCallsBitForBit) {
  const auto taps = random_floats(510, 3);
  // Windows start 64 floats (32 pairs) apart. The ninth starts at 512 and ends at 1022, inside the
  // 1086 floats; a larger count or stride needs a longer signal.
  const auto signal = random_floats(510 + 64 * 9, 4);
  for (KernelId k : kernels()) {
    // Running through consecutive counts exercises windows left over after a full group as well as
    // the groups themselves.
    for (std::size_t count = 1; count <= 9; ++count) {
      std::vector<std::complex<float>> out(count);
      kernel_dot_strided(k, signal.data(), 64, taps, out);
      for (std::size_t i = 0; i < count; ++i)
        EXPECT_EQ(out[i], kernel_dot(k, std::span(signal).subspan(64 * i, 510), taps))
            << to_string(k) << " count " << count << " i " << i;
    }
  }
}

TEST(KernelDotBatched, GatherEqualsSingleCallsBitForBit) {
  const auto signal = random_floats(4000, 5);
  for (std::size_t len : {160u, 162u, 510u, 18u, 2u}) {
    const auto taps = random_floats(len, 6);
    for (KernelId k : kernels()) {
      for (std::size_t count : {1u, 3u, 4u, 5u, 9u}) {
        std::vector<const float*> windows;
        // Starts are scattered, and odd windows begin on an odd float: i = 1 gives 75, i = 2 gives
        // 148. A kernel therefore cannot count on aligned windows or an even spacing. The furthest
        // window, i = 8, starts at 592 and ends by 1102 of 4000.
        for (std::size_t i = 0; i < count; ++i) windows.push_back(signal.data() + (i * 37) % 1000 * 2 + i % 2);
        std::vector<std::complex<float>> out(count);
        kernel_dot_gather(k, windows, taps, out);
        for (std::size_t i = 0; i < count; ++i)
          EXPECT_EQ(out[i], kernel_dot(k, {windows[i], len}, taps)) << to_string(k) << " len " << len << " " << i;
      }
    }
  }
}

TEST(KernelChoice, ListsKernelsInOrderOfPreferenceAsTheProcessorAllows) {
  const auto ids = available_kernels();
  __builtin_cpu_init();
  const bool avx = __builtin_cpu_supports("avx");
  // The last kernel needs both AVX2 and FMA, which are separate processor features, so one without
  // the other must not list it.
  const bool fma = avx && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  std::vector<KernelId> want{KernelId::portable, KernelId::sse2};
  if (avx) want.push_back(KernelId::avx);
  if (fma) want.push_back(KernelId::avx2_fma);
  EXPECT_EQ(ids, want);
  // The list runs from least to most preferred, so the best kernel is its last entry. As sse2 is
  // expected on every machine, portable can never be the best.
  EXPECT_EQ(best_kernel(), want.back());
  EXPECT_NE(best_kernel(), KernelId::portable);
}

TEST(KernelChoice, NamesAreTheEngineLogTexts) {
  EXPECT_STREQ(to_string(KernelId::portable), "portable");
  EXPECT_STREQ(to_string(KernelId::sse2), "sse2");
  EXPECT_STREQ(to_string(KernelId::avx), "avx");
  EXPECT_STREQ(to_string(KernelId::avx2_fma), "avx2_fma");
}

TEST(KernelDotDeathTest, WideKernelsRefuseSpansOfUnequalLength) {
  // Both lengths are even, so it is the difference between them that must trigger the refusal, not
  // an odd float.
  const std::vector<float> a(16, 1.0f), b(18, 1.0f);
  for (KernelId k : kernels()) {
    // Without AVX no kernel gets past this line, and the test passes with nothing checked.
    if (k != KernelId::avx && k != KernelId::avx2_fma) continue;
    EXPECT_DEATH(kernel_dot(k, a, b), "unequal") << to_string(k);
  }
}

}  // namespace
}  // namespace orvek::dsp
