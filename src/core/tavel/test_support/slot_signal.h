#pragma once
// Small test-side transmitter: slot bits to symbols with the sync fields, and π/4-DQPSK with the matched
// filter's own pulse at 8 samples per symbol, so that a decoded position maps straight back to a slot.

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "core/tavel/burst.h"
#include "core/tavel/demod/demod.h"
#include "core/tavel/codes/descramble.h"
#include "core/tavel/codes/link_fec.h"
#include "core/tavel/codes/scramble.h"

namespace orvek::tavel::testing {

inline std::vector<std::uint8_t> slot_symbols(const std::vector<std::uint8_t>& bits) {
  std::vector<std::uint8_t> sym(192);
  std::size_t k = 0;
  for (std::size_t i = 0; i < 192; ++i) {
    const std::size_t o = i % 64;
    if (o >= 15 && o <= 22) {
      sym[i] = i < 128 ? sync_pattern_a[o - 15] : sync_pattern_b[o - 15];
    } else {
      sym[i] = dibit_symbol(bits[k], bits[k + 1]);
      k += 2;
    }
  }
  return sym;
}

// Bits of consecutive slots such that each neighbouring pair carries the link block of `data[k]`
// (block k straddles slots k and k + 1).
inline std::vector<std::vector<std::uint8_t>> link_chain(const std::vector<LinkData>& data) {
  const auto pn = single_pn9_sequence();
  std::vector<std::vector<std::uint8_t>> slots(data.size() + 1, std::vector<std::uint8_t>(336, 0));
  for (std::size_t k = 0; k < data.size(); ++k) {
    const LinkBytes block = encode_link_block(data[k]);
    for (std::size_t j = 0; j < 336; ++j) {
      const std::uint8_t bit = (block[j / 8] >> (j % 8)) & 1;
      if (j < 82) {
        slots[k][254 + j] = bit ^ pn[254 + j];
      } else {
        slots[k + 1][j - 82] = bit ^ pn[j - 82];
      }
    }
  }
  return slots;
}

inline std::vector<LinkData> random_payloads(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<LinkData> out(n);
  for (auto& d : out)
    for (auto& b : d) b = static_cast<std::uint8_t>(rng());
  return out;
}

// Modulates the symbols of consecutive slots after `lead` random symbols; the slot k symbol 0 is the
// phase step into symbol lead + 192k, whose sample peak sits at 8·(lead + 192k) + 24 + delay.
inline std::vector<Sample> modulate_slots(const std::vector<std::vector<std::uint8_t>>& slot_syms, std::size_t lead,
                                          double snr_db = 200.0, unsigned seed = 1, double freq = 0.0) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> all;
  for (std::size_t i = 0; i < lead; ++i) all.push_back(static_cast<std::uint8_t>(rng() & 3));
  for (const auto& s : slot_syms) all.insert(all.end(), s.begin(), s.end());
  for (std::size_t i = 0; i < 16; ++i) all.push_back(static_cast<std::uint8_t>(rng() & 3));
  const double pi = 3.14159265358979323846;
  const double step[4] = {pi / 4, 3 * pi / 4, -3 * pi / 4, -pi / 4};
  // Impulse of the reference symbol at sample 8 + 8·1 = 16 + 8·0 after the pulse's own delay.
  std::vector<Sample> imp(8 * (all.size() + 4));
  double ph = 0.0;
  imp[16] = Sample(1.0f, 0.0f);
  for (std::size_t k = 0; k < all.size() && 24 + 8 * k < imp.size(); ++k) {
    ph += step[all[k]];
    imp[24 + 8 * k] = Sample(static_cast<float>(std::cos(ph)), static_cast<float>(std::sin(ph)));
  }
  std::vector<Sample> tx = matched_filter(imp);
  std::normal_distribution<double> g(0.0, 1.0);
  // Per-sample noise for the given Es/N0: symbol energy 1 spread over 8 samples after the pulse.
  const double sigma = std::sqrt(std::pow(10.0, -snr_db / 10.0) / 2.0 / 8.0) * std::sqrt(8.0);
  for (std::size_t i = 0; i < tx.size(); ++i) {
    const double a = freq * static_cast<double>(i);
    tx[i] = tx[i] * Sample(static_cast<float>(std::cos(a)), static_cast<float>(std::sin(a))) +
            Sample(static_cast<float>(sigma * g(rng)), static_cast<float>(sigma * g(rng)));
  }
  return tx;
}

}  // namespace orvek::tavel::testing
