#include "txgen/modulator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

#include "rx_helpers.h"

extern "C" {
#include <liquid/liquid.h>
}

namespace orvek::txgen {
namespace {

using Samples = std::vector<std::complex<float>>;
using testing::detect;
using testing::matched_filter;

std::vector<std::uint8_t> random_symbols(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> s(n);
  for (auto& v : s) v = static_cast<std::uint8_t>(rng() % 4);
  return s;
}

Samples baseband(const Transmission& t, const Impairments& imp, std::size_t n, const PulseTable& pulse) {
  Samples out(n);
  ChannelSynth synth({t}, imp, pulse);
  synth.add_to(kChannelRate, 0, 0.0, out);
  return out;
}

TEST(RrcPulse, UnitEnergyAndNyquistAfterMatching) {
  // Energy by a fine Riemann sum over a long span.
  double e = 0;
  for (int i = -40 * 256; i <= 40 * 256; ++i) e += std::pow(rrc_pulse(i / 256.0, kRolloff), 2) / 256.0;
  EXPECT_NEAR(e, 1.0, 2e-3);
  EXPECT_NEAR(rrc_pulse(0, 0.35), 1 - 0.35 + 4 * 0.35 / std::numbers::pi, 1e-12);
  // Continuous across the removable singularity at |x| = 1 / (4 beta).
  const double x0 = 1 / (4 * 0.35);
  EXPECT_NEAR(rrc_pulse(x0, 0.35), rrc_pulse(x0 + 1e-7, 0.35), 1e-5);
  // Pulse * matched pulse sampled at whole symbols: 1 at 0, (nearly) 0 elsewhere.
  const PulseTable pulse(8, kRolloff);
  for (int n = 0; n <= 3; ++n) {
    double acc = 0;
    for (int k = -8 * 64; k <= 8 * 64; ++k) acc += pulse.at(k / 64.0) * pulse.at(k / 64.0 - n) / 64.0;
    EXPECT_NEAR(acc, n == 0 ? 1.0 : 0.0, 5e-3) << n;
  }
  EXPECT_EQ(pulse.at(8.001), 0.0);
  EXPECT_EQ(pulse.at(-8.001), 0.0);
}

// Independent modulator: liquid-dsp's DPSK4 rotated by pi/4 per symbol, interpolated by liquid's RRC.
TEST(Modulator, AgreesWithLiquidDsp) {
  constexpr unsigned k = 8, m = 8;
  const auto symbols = random_symbols(600, 1);

  // liquid's DPSK4 step per symbol index, probed; plus pi/4 it must be one of our four steps.
  modemcf modem = modemcf_create(LIQUID_MODEM_DPSK4);
  int liquid_index[4] = {-1, -1, -1, -1};
  for (unsigned s = 0; s < 4; ++s) {
    modemcf_reset(modem);
    liquid_float_complex y;
    modemcf_modulate(modem, s, &y);
    const double step = std::arg(std::complex<double>(y.real(), y.imag()) * std::polar(1.0, std::numbers::pi / 4));
    for (std::uint8_t v = 0; v < 4; ++v) {
      if (std::abs(std::arg(symbol_step(v) / std::polar(1.0, step))) < 1e-4) liquid_index[v] = static_cast<int>(s);
    }
  }
  for (int v = 0; v < 4; ++v) ASSERT_GE(liquid_index[v], 0) << "no liquid symbol for step " << v;
  modemcf_reset(modem);

  firinterp_crcf interp = firinterp_crcf_create_prototype(LIQUID_FIRFILT_RRC, k, m, static_cast<float>(kRolloff), 0);
  std::vector<std::complex<float>> theirs;
  std::complex<float> block[k];
  const auto push = [&](std::complex<float> x) {
    firinterp_crcf_execute(interp, x, block);
    theirs.insert(theirs.end(), block, block + k);
  };
  push({1.0f, 0.0f});  // phasor 0
  for (std::size_t n = 0; n < symbols.size(); ++n) {
    liquid_float_complex y;
    modemcf_modulate(modem, static_cast<unsigned>(liquid_index[symbols[n]]), &y);
    push(std::complex<float>(std::complex<double>(y.real(), y.imag()) * std::polar(1.0, std::numbers::pi / 4 * (n + 1))));
  }
  for (unsigned i = 0; i < 2 * m; ++i) push({0.0f, 0.0f});
  firinterp_crcf_destroy(interp);
  modemcf_destroy(modem);

  // Ours with phasor 0 at sample 64 (= 8 m, where liquid's delay puts it).
  const PulseTable pulse(m, kRolloff);
  const Samples ours = baseband({64.0 / kChannelRate, 0.0, symbols}, {}, theirs.size(), pulse);

  // Same shape up to liquid's tap scaling: fit one real gain, then compare sample by sample.
  std::complex<double> num{}, den{};
  for (std::size_t i = 0; i < ours.size(); ++i) {
    num += std::complex<double>(ours[i]) * std::conj(std::complex<double>(theirs[i]));
    den += std::norm(std::complex<double>(theirs[i]));
  }
  const std::complex<double> gain = num / den;
  // liquid keeps its differential phase in float: a few 1e-5 rad of common rotation is its rounding.
  EXPECT_NEAR(gain.imag(), 0.0, 5e-5 * std::abs(gain));
  double worst = 0;
  for (std::size_t i = 0; i < ours.size(); ++i) {
    worst = std::max(worst, std::abs(std::complex<double>(ours[i]) - gain * std::complex<double>(theirs[i])));
  }
  EXPECT_LT(worst, 2e-5);
}

TEST(Modulator, CleanSignalDetectsBackToTheSymbols) {
  const auto symbols = random_symbols(400, 2);
  const Samples x = baseband({160.0 / kChannelRate, 0.7, symbols}, {}, 160 + 8 * 410, PulseTable(8, kRolloff));
  // Unit power per sample for uncorrelated symbols.
  double p = 0;
  for (std::size_t i = 400; i < 3000; ++i) p += std::norm(x[i]);
  EXPECT_NEAR(p / 2600, 1.0, 0.1);
  EXPECT_EQ(detect(matched_filter(x), 160, symbols.size()), symbols);
}

TEST(Impairments, EachActsAsStated) {
  const auto symbols = random_symbols(300, 3);
  const Transmission t{200.0 / kChannelRate, 0.0, symbols};
  const PulseTable pulse(8, kRolloff);
  const std::size_t n = 200 + 8 * 310;
  const Samples clean = baseband(t, {}, n, pulse);

  {  // Frequency offset: a rotation growing with time.
    Impairments imp;
    imp.cfo_hz = 150.0;
    const Samples y = baseband(t, imp, n, pulse);
    for (std::size_t i : {0u, 777u, 2000u}) {
      const auto expected = std::complex<double>(clean[i]) * std::polar(1.0, 2 * std::numbers::pi * 150.0 * i / kChannelRate);
      EXPECT_LT(std::abs(std::complex<double>(y[i]) - expected), 1e-5);
    }
  }
  {  // Timing offset of 3 samples: the same waveform 3 samples later.
    Impairments imp;
    imp.timing_offset_s = 3.0 / kChannelRate;
    const Samples y = baseband(t, imp, n, pulse);
    for (std::size_t i = 3; i < n; i += 97) EXPECT_LT(std::abs(y[i] - clean[i - 3]), 1e-5) << i;
  }
  {  // Drift: symbol instants spread, so the last symbol lands later.
    Impairments imp;
    imp.drift_ppm = 1000.0;
    ChannelSynth synth({t}, imp, pulse);
    EXPECT_NEAR(synth.phasor_time(0, 300) - t.start_s * 1.001, 300 * 1.001 / kSymbolRate, 1e-12);
  }
  {  // Two paths: the sum of the delayed, weighted copies.
    Impairments imp;
    imp.taps = {{0.0, {1.0, 0.0}}, {2.0 / kChannelRate, {0.3, -0.2}}};
    const Samples y = baseband(t, imp, n, pulse);
    for (std::size_t i = 2; i < n; i += 101) {
      const auto expected = std::complex<double>(clean[i]) + std::complex<double>(0.3, -0.2) * std::complex<double>(clean[i - 2]);
      EXPECT_LT(std::abs(std::complex<double>(y[i]) - expected), 1e-5) << i;
    }
  }
  {  // I/Q swap, a gap and a level step.
    Impairments imp;
    imp.iq_swap = true;
    imp.level_db = -6.0;
    imp.levels = {{1000.0 / kChannelRate, 6.0}};
    imp.gaps = {{500.0 / kChannelRate, 100.0 / kChannelRate}};
    const Samples y = baseband(t, imp, n, pulse);
    const double g = std::pow(10.0, -6.0 / 20);
    EXPECT_LT(std::abs(y[300] - std::complex<float>(clean[300].imag(), clean[300].real()) * static_cast<float>(g)), 1e-5);
    EXPECT_EQ(y[550], std::complex<float>{});
    EXPECT_LT(std::abs(y[1200] - std::complex<float>(clean[1200].imag(), clean[1200].real())), 1e-5);
  }
}

}  // namespace
}  // namespace orvek::txgen
