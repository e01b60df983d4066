#pragma once
// Slots for the equaliser's tests: one slot between random symbols, modulated with the matched filter's pulse
// and received through the matched filter, so that symbol instant k of the slot sits exactly at sample
// 8 · (start + 2 + k).

#include <cstdint>
#include <random>
#include <vector>

#include "core/tavel/equalizer/equalize.h"
#include "core/tavel/test_support/slot_signal.h"

namespace orvek::tavel::testing {

inline constexpr std::uint64_t kLead = 40;

struct TestSlot {
  std::vector<std::uint8_t> symbols;  // the 192 sent symbols
  std::vector<Sample> samples;        // matched-filtered
  std::uint64_t start = kLead;
};

inline std::vector<std::uint8_t> random_bits(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> bits(n);
  for (auto& b : bits) b = static_cast<std::uint8_t>(rng() & 1);
  return bits;
}

// freq: carrier offset in radians per sample.
inline TestSlot make_slot(unsigned seed, double snr_db = 200.0, double freq = 0.0) {
  TestSlot s;
  s.symbols = slot_symbols(random_bits(336, seed));
  s.samples = matched_filter(modulate_slots({s.symbols}, kLead, snr_db, seed, freq));
  return s;
}

// The half-symbol grid of a slot at whole-sample timing, read straight from the samples.
inline std::vector<Point> grid_at(const std::vector<Sample>& y, std::uint64_t start) {
  std::vector<Point> g(kGridPoints);
  for (std::size_t i = 0; i < kGridPoints; ++i) {
    const Sample v = y[8 * (start - 3) + 4 * i];
    g[i] = Point{v.real(), v.imag()};
  }
  return g;
}

}  // namespace orvek::tavel::testing
