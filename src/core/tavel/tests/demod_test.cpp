#include "core/tavel/demod/demod.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <random>

namespace orvek::tavel {
namespace {

constexpr double kPi = 3.14159265358979323846;

// Samples whose symbol k (timing 0, first 0) is exactly e^{jθ_k} at sample 16 + 8k; zero elsewhere.
std::vector<Sample> symbols_at_grid(const std::vector<double>& theta, std::size_t extra = 2) {
  std::vector<Sample> x(16 + 8 * theta.size() + extra);
  for (std::size_t k = 0; k < theta.size(); ++k)
    x[16 + 8 * k] = Sample(static_cast<float>(std::cos(theta[k])), static_cast<float>(std::sin(theta[k])));
  return x;
}

// Absolute phases from differential steps.
std::vector<double> integrate(const std::vector<double>& steps) {
  std::vector<double> th{0.0};
  for (double s : steps) th.push_back(th.back() + s);
  return th;
}

// π/4-DQPSK modulated with the matched filter's own pulse at 8 samples per symbol.
std::vector<Sample> modulate(const std::vector<std::uint8_t>& syms, double freq_rad_per_sample = 0.0) {
  const std::vector<float> h = rrc_taps();
  const double step[4] = {kPi / 4, 3 * kPi / 4, -3 * kPi / 4, -kPi / 4};
  std::vector<Sample> impulses(8 * (syms.size() + 8));
  double ph = 0.3;
  impulses[32] = Sample(std::cos(ph), std::sin(ph));
  for (std::size_t k = 0; k < syms.size(); ++k) {
    ph += step[syms[k]];
    impulses[32 + 8 * (k + 1)] = Sample(static_cast<float>(std::cos(ph)), static_cast<float>(std::sin(ph)));
  }
  std::vector<Sample> tx = matched_filter(impulses);
  for (std::size_t i = 0; i < tx.size(); ++i) {
    const double a = freq_rad_per_sample * static_cast<double>(i);
    tx[i] *= Sample(static_cast<float>(std::cos(a)), static_cast<float>(std::sin(a)));
  }
  return matched_filter(tx);
}

TEST(RrcTaps, UnitEnergySymmetricPeakedAtCentre) {
  const auto h = rrc_taps();
  ASSERT_EQ(h.size(), 65u);
  double e = 0;
  for (std::size_t i = 0; i < h.size(); ++i) {
    EXPECT_EQ(h[i], h[64 - i]) << i;
    EXPECT_LE(h[i], h[32]);
    e += static_cast<double>(h[i]) * h[i];
  }
  EXPECT_NEAR(e, 1.0, 1e-6);
  // Before normalisation the centre tap is 1 − β + 4β/π; the other taps scale alike.
  EXPECT_NEAR(h[32] / h[40], 1.0956337 / ((std::cos(1.35 * kPi) * 1.4 + std::sin(0.65 * kPi)) / ((1 - 1.96) * kPi)),
              1e-3);
}

TEST(SampleSymbols, FirstSymbolAtTwoSymbolsAndLastSampleNotTaken) {
  std::vector<Sample> x(33);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = Sample(static_cast<float>(i), 0.0f);
  // Positions 16, 24 are taken; 32 equals samples − 1 and is not.
  auto s = sample_symbols(x, 8, 0.0f, 0, 10);
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].real(), 16.0f);
  EXPECT_EQ(s[1].real(), 24.0f);
  // Fractional timing interpolates linearly.
  s = sample_symbols(x, 8, 0.25f, 1, 1);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_FLOAT_EQ(s[0].real(), 24.25f);
}

struct RotationCase {
  const char* name;
  double step;               // every differential phase
  std::uint8_t expected;     // the only label produced
};

TEST(DemodulateBlock, UniformRotationShiftsAllLabelsAlike) {
  const RotationCase cases[] = {
      {"just below +45", kPi / 4 - 0.01, 0},
      {"just above +45", kPi / 4 + 0.01, 1},
      {"all zero", 0.0, 0},
  };
  for (const auto& c : cases) {
    const auto x = symbols_at_grid(integrate(std::vector<double>(192, c.step)));
    const auto syms = demodulate_block(8, x, 0, 0.0f);
    ASSERT_TRUE(syms) << c.name;
    for (std::uint8_t s : *syms) ASSERT_EQ(s, c.expected) << c.name;
  }
}

TEST(DemodulateBlock, FrequencyOffsetOfOppositeSignShiftsLabelsByOne) {
  std::mt19937 rng(7);
  std::vector<std::uint8_t> truth(192);
  for (auto& t : truth) t = static_cast<std::uint8_t>(rng() % 4);
  auto run = [&](double extra) {
    std::vector<double> steps;
    for (auto t : truth) steps.push_back((2 * t + 1) * kPi / 4 + extra);
    return *demodulate_block(8, symbols_at_grid(integrate(steps)), 0, 0.0f);
  };
  const auto plus = run(0.1), minus = run(-0.1);
  for (std::size_t k = 0; k < 192; ++k) EXPECT_EQ(plus[k], (minus[k] + 1) % 4) << k;
}

TEST(DemodulateBlock, SymbolNearAnAxisFallsBackToWrappedDistances) {
  // Every differential at 45° − 0.05 except one a further 45° on: after the slot's rotation (−0.05) the odd
  // one sits on the axis between labels 0 and 1, where the fast path must give way; the others stay 0.
  std::vector<double> steps(192, kPi / 4 - 0.05);
  steps[100] = kPi / 2 - 0.05;
  const auto syms = demodulate_block(8, symbols_at_grid(integrate(steps)), 0, 0.0f);
  ASSERT_TRUE(syms);
  for (std::size_t k = 0; k < 192; ++k) {
    if (k == 100) {
      EXPECT_LE((*syms)[k], 1);
    } else {
      EXPECT_EQ((*syms)[k], 0) << k;
    }
  }
}

TEST(DemodulateBlock, TooFewSymbolsOrBadSamplesGiveNothingOrNoCrash) {
  EXPECT_FALSE(demodulate_block(8, std::vector<Sample>(16 + 8 * 192), 0, 0.0f));
  EXPECT_TRUE(demodulate_block(8, std::vector<Sample>(16 + 8 * 192 + 2), 0, 0.0f));
  std::vector<Sample> nan(2000, Sample(std::nanf(""), 0.0f));
  auto syms = demodulate_block(8, nan, 0, 0.0f);
  ASSERT_TRUE(syms);
  for (auto s : *syms) EXPECT_LT(s, 4);
}

TEST(Demodulate, ShortSpansGiveEmptyOrSingleEntries) {
  auto r = demodulate(8, std::vector<Sample>(47, Sample(1, 0)), 0);
  EXPECT_TRUE(r.symbols.empty());
  EXPECT_EQ(r.quality, 0.0f);
  r = demodulate(8, std::vector<Sample>(48, Sample(1, 0)), 0);
  EXPECT_LE(r.symbols.size(), 1u);
  EXPECT_EQ(r.symbols.size(), r.phases.size());
  EXPECT_EQ(r.symbols.size(), r.magnitudes.size());
}

// With no offset at all the fourth-power estimate sits on its branch cut; the frequency track must still
// give clean symbols (neighbouring knots a quarter turn apart once smeared the symbols between them).
TEST(Demodulate, RecoversModulatedSymbolsWithFrequencyOffset) {
  std::mt19937 rng(3);
  std::vector<std::uint8_t> truth(800);
  for (auto& t : truth) t = static_cast<std::uint8_t>(rng() % 4);
  for (double f : {0.0, 2 * kPi * 150.0 / 38400.0}) {
    const auto x = modulate(truth, f);
    const auto r = demodulate(8, x, 0);
    ASSERT_GT(r.symbols.size(), 700u);
    EXPECT_GT(r.quality, 0.99f) << f;
    // Find the symbol alignment and label shift, then every symbol must agree.
    std::size_t best = 0;
    for (std::size_t lag = 0; lag < 8; ++lag)
      for (int rot = 0; rot < 4; ++rot) {
        std::size_t ok = 0;
        for (std::size_t k = 0; k < truth.size() && k + lag < r.symbols.size(); ++k)
          ok += r.symbols[k + lag] == (truth[k] + rot) % 4;
        best = std::max(best, ok);
      }
    EXPECT_GE(best, r.symbols.size() - 4) << f;
  }
}

TEST(EstimateSymbolTiming, FindsThePulsePeakAndEarliestOnTies) {
  std::mt19937 rng(11);
  std::vector<std::uint8_t> truth(300);
  for (auto& t : truth) t = static_cast<std::uint8_t>(rng() % 4);
  const auto x = modulate(truth);
  // The modulator puts symbol peaks on the 8-sample grid; shift by 3 samples and the estimate follows.
  std::vector<Sample> shifted(3, Sample(0, 0));
  shifted.insert(shifted.end(), x.begin(), x.end());
  const float t0 = estimate_symbol_timing(x, 8, 0, 192);
  const float t3 = estimate_symbol_timing(shifted, 8, 0, 192);
  EXPECT_NEAR(std::fmod(t3 - t0 + 8.0f, 8.0f), 3.0f, 0.25f);
  // All-zero input: every candidate scores the same, the earliest wins.
  EXPECT_EQ(estimate_symbol_timing(std::vector<Sample>(4000), 8, 0, 192), 0.0f);
  EXPECT_EQ(estimate_symbol_timing(std::vector<Sample>(10), 8, 0, 192), 0.0f);
}

}  // namespace
}  // namespace orvek::tavel

namespace orvek::tavel {
namespace {

// The fast filter keeps the plain definition's tap order per output, so results are identical bit for bit.
TEST(MatchedFilter, EqualsThePlainDefinitionAtEveryLength) {
  const auto h = rrc_taps();
  std::mt19937 rng(2);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  for (std::size_t n : {0u, 1u, 31u, 64u, 65u, 66u, 200u, 1000u}) {
    std::vector<Sample> x(n);
    for (auto& v : x) v = Sample(u(rng), u(rng));
    const auto y = matched_filter(x);
    ASSERT_EQ(y.size(), n);
    for (std::size_t i = 0; i < n; ++i) {
      float re = 0.0f, im = 0.0f;
      for (std::size_t k = 0; k < 65; ++k) {
        const std::ptrdiff_t idx = static_cast<std::ptrdiff_t>(i + k) - 32;
        if (idx < 0 || idx >= static_cast<std::ptrdiff_t>(n)) continue;
        re += h[k] * x[static_cast<std::size_t>(idx)].real();
        im += h[k] * x[static_cast<std::size_t>(idx)].imag();
      }
      ASSERT_EQ(y[i].real(), re) << n << " " << i;
      ASSERT_EQ(y[i].imag(), im) << n << " " << i;
    }
  }
}

}  // namespace
}  // namespace orvek::tavel
