#pragma once
// Noiseless half-symbol points of a slot through a known (L + 1)-tap channel, with the training blocks in
// place, for the estimator's unit tests.

#include <cmath>
#include <complex>
#include <cstdint>
#include <random>
#include <vector>

#include "core/tavel/mlse/mlse_tables.h"

namespace orvek::tavel::testing {

struct SyntheticSlot {
  std::vector<std::complex<float>> x;  // 418 points
  std::vector<std::uint8_t> phases;    // phase index of slot times -8 .. 203, at [t + 8]
  std::uint8_t phase(std::int64_t t) const { return phases[static_cast<std::size_t>(t + 8)]; }
};

// Phase indices: random with the alternating grid (index parity (t + 1) mod 2), the training references at
// 64b + 15 .. 64b + 23. Point 2(tau + t) + 16 + p = sum_j taps[p][j] c[phase(t - j)] * exp(j omega (tau + t)).
inline SyntheticSlot synthetic_slot(const MlseTaps& taps, std::size_t L, std::size_t P, std::int64_t tau,
                                    unsigned seed, double omega = 0.0) {
  SyntheticSlot s;
  std::mt19937 rng(seed);
  for (std::int64_t t = -8; t < 204; ++t)
    s.phases.push_back(static_cast<std::uint8_t>(2 * (rng() & 3) + static_cast<unsigned>((t + 1) & 1)));
  for (std::uint64_t b = 0; b < 3; ++b) {
    const auto ref = training_reference(b);
    for (std::size_t n = 0; n < 9; ++n) {
      const double a = std::atan2(ref[n].imag(), ref[n].real());
      const auto m = static_cast<std::uint8_t>(std::lround(a / (3.14159265358979323846 / 4)) & 7);
      s.phases[64 * b + 15 + n + 8] = m;
    }
  }
  s.x.assign(418, {});
  for (std::int64_t t = -8; t < 200; ++t)
    for (std::size_t p = 0; p < P; ++p) {
      const std::int64_t i = 2 * (tau + t) + 16 + static_cast<std::int64_t>(p);
      if (i < 0 || i >= 418) continue;
      cplx v{};
      for (std::size_t j = 0; j <= L; ++j)
        if (t - static_cast<std::int64_t>(j) >= -8) v += taps[p][j] * constellation(s.phase(t - static_cast<std::int64_t>(j)));
      const double a = omega * (static_cast<double>(tau + t) + 0.5 * static_cast<double>(p));
      v *= cplx(std::cos(a), std::sin(a));
      s.x[static_cast<std::size_t>(i)] = {static_cast<float>(v.real()), static_cast<float>(v.imag())};
    }
  return s;
}

inline MlseTaps three_tap_channel() {
  MlseTaps t{};
  t[0][0] = {0.9, 0.1};
  t[0][1] = {0.35, -0.2};
  t[0][2] = {-0.15, 0.1};
  t[1][0] = {0.6, 0.3};
  t[1][1] = {0.5, -0.1};
  t[1][2] = {0.1, 0.05};
  return t;
}

}  // namespace orvek::tavel::testing
