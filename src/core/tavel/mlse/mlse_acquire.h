#pragma once
// Acquisition of a slot from its three training blocks: spectrum orientation, carrier frequency, symbol timing
// and a first channel estimate, by a coarse non-coherent grid search and a fine search scored by the channel
// estimate.

#include <complex>
#include <cstdint>
#include <optional>
#include <span>

#include "core/tavel/mlse/mlse_estimate.h"

namespace orvek::tavel {

inline constexpr std::size_t kMlsePoints = 418;

struct AcquisitionCandidate {
  double score = 0.0;      // coarse window energy
  double frequency = 0.0;  // radians per symbol, (-pi, pi]
  bool conjugate = false;
  std::int64_t timing = 0; // symbols
};

struct Acquisition {
  ChannelEstimate estimate;
  double frequency = 0.0;  // radians per symbol
  std::int64_t timing = 0; // -3 .. 4 - L
  bool conjugate = false;
  double score = 0.0;
};

// Coarse candidates in grid order (before sorting), into out (its storage reused). x: the 418 normalised points.
void acquisition_grid(std::span<const std::complex<float>> x, std::uint64_t memory,
                      std::vector<AcquisitionCandidate>& out);
std::vector<AcquisitionCandidate> acquisition_grid(std::span<const std::complex<float>> x, std::uint64_t memory);

// x: 418 points; memory 1..4; observations 1..2; r_inv = training_inverse over [0, 1, 2]. grid: scratch for the
// coarse candidates, reused from call to call.
std::optional<Acquisition> mlse_acquire(std::span<const std::complex<float>> x, std::uint64_t memory,
                                        std::uint64_t observations, const Matrix5& r_inv,
                                        std::vector<AcquisitionCandidate>& grid);
std::optional<Acquisition> mlse_acquire(std::span<const std::complex<float>> x, std::uint64_t memory,
                                        std::uint64_t observations, const Matrix5& r_inv);

}  // namespace orvek::tavel
