#pragma once
// Least-squares channel estimate from the slot's training blocks, with the carrier phase of the blocks
// aligned to the first listed block, and the small complex matrix inverse it is prepared with.

#include <array>
#include <complex>
#include <cstdint>
#include <optional>
#include <span>

#include "core/tavel/mlse/mlse_tables.h"

namespace orvek::tavel {

struct ChannelEstimate {
  MlseTaps taps{};                       // entries with o >= P or t > L are 0
  std::array<cplx, 3> block_phase{cplx(1.0), cplx(1.0), cplx(1.0)};  // per block number
  std::int64_t timing = 0;               // the timing offset it was made at (symbols)
  double score = 0.0;                    // share of the training energy explained, 0..1
};

// Inverse of the top-left n x n block (n 1..5), zero outside it; none when the largest entry is zero or not
// finite, a pivot is at or below 1e-12 of it, or the inverse is not finite.
std::optional<Matrix5> invert_matrix(const Matrix5& a, std::size_t n);

// x: points at half-symbol spacing (slot symbol t at timing b is x[2(b + t) + 16], observation 1 next);
// memory 1..4, observations 1..2, blocks 0..2 (x must reach every listed block), r_inv from
// training_inverse over the same blocks, omega the frequency offset in radians per symbol.
std::optional<ChannelEstimate> estimate_channel(std::span<const std::complex<float>> x, std::uint64_t memory,
                                                std::uint64_t observations, std::int64_t timing,
                                                std::span<const std::uint64_t> blocks, const Matrix5& r_inv,
                                                double omega);

}  // namespace orvek::tavel
