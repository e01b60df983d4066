#pragma once
// A minimal receiver for the generator's tests: matched filter, symbol sampling at the nominal instants,
// differential detection. The decoder's own demodulator is tested elsewhere; this one only has to be obviously
// right on clean signals.

#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>
#include <span>
#include <vector>

#include "txgen/modulator.h"

namespace orvek::txgen::testing {

inline std::vector<std::complex<float>> matched_filter(std::span<const std::complex<float>> x) {
  std::vector<double> h(65);
  double energy = 0;
  for (int k = -32; k <= 32; ++k) {
    h[static_cast<std::size_t>(k + 32)] = rrc_pulse(k / 8.0, kRolloff);
    energy += h[static_cast<std::size_t>(k + 32)] * h[static_cast<std::size_t>(k + 32)];
  }
  for (auto& v : h) v /= std::sqrt(energy);
  std::vector<std::complex<float>> y(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    std::complex<double> acc{};
    for (int k = 0; k < 65; ++k) {
      const auto j = static_cast<std::ptrdiff_t>(i) + k - 32;
      if (j >= 0 && j < static_cast<std::ptrdiff_t>(x.size())) acc += h[static_cast<std::size_t>(k)] * std::complex<double>(x[static_cast<std::size_t>(j)]);
    }
    y[i] = std::complex<float>(acc);
  }
  return y;
}

inline std::uint8_t quadrant(std::complex<double> d) {
  const double a = std::arg(d);
  if (a >= 0) return a < std::numbers::pi / 2 ? 0 : 1;
  return a < -std::numbers::pi / 2 ? 2 : 3;
}

// Symbols of `count` phase steps from the phasor at sample `first` (8 samples per symbol).
inline std::vector<std::uint8_t> detect(std::span<const std::complex<float>> filtered, std::size_t first, std::size_t count) {
  std::vector<std::uint8_t> out;
  for (std::size_t j = 0; j < count && first + 8 * (j + 1) < filtered.size(); ++j) {
    const std::complex<double> a(filtered[first + 8 * j]), b(filtered[first + 8 * (j + 1)]);
    out.push_back(quadrant(b * std::conj(a)));
  }
  return out;
}

}  // namespace orvek::txgen::testing
