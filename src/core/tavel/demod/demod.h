#pragma once
// Symbol demodulator for the π/4-shifted differential QPSK air interface: root-raised-cosine matched filter,
// symbol-timing search, interpolated symbol sampling and differential detection with fourth-power removal of
// the residual frequency offset.
//
// Quadrant symbols are bytes 0..3 for phase steps of +45, +135, −135 and −45 degrees. The rotation estimate
// is known only modulo π/2, so all labels of a slot may be shifted by the same amount; the burst decoders undo
// that with the sync fields.

#include <array>
#include <complex>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/tavel/codes/descramble.h"

namespace orvek::tavel {

using Sample = std::complex<float>;

inline constexpr std::size_t kRrcTapCount = 65;

// Result of demodulate(); all arrays have K − 1 entries when K symbols were sampled.
struct DemodResult {
  std::vector<std::uint8_t> symbols;  // quadrant symbols 0..3
  std::vector<float> phases;          // frequency-corrected differential phase, radians in [−π, π]
  std::vector<float> magnitudes;      // magnitude of the later sampled symbol of each pair
  float quality = 0.0f;               // fraction of symbols within π/8 of their ideal phase
};

// The 65 unit-energy matched-filter taps (β = 0.35, 8 samples per symbol).
std::vector<float> rrc_taps();

// y[i] = Σ h[k]·x[i + k − 32]; output has the input's length, samples outside the input count as zero.
std::vector<Sample> matched_filter(std::span<const Sample> x);
void matched_filter(std::span<const Sample> x, std::span<Sample> y);

// Up to n symbols; symbol k at sample position (first + k)·sps + timing + 2·sps, linearly interpolated.
// Stops at the first position that is ≥ samples − 1.
std::vector<Sample> sample_symbols(std::span<const Sample> samples, std::uint32_t sps, float timing,
                                   std::uint64_t first, std::uint64_t n);

// As sample_symbols, into the caller's buffer (up to out.size() symbols); returns how many were written.
std::size_t sample_symbols_into(std::span<const Sample> samples, std::uint32_t sps, float timing,
                                std::uint64_t first, std::span<Sample> out);

// Timing in samples on the grid 0, 0.25, … below sps; 0 when there is no candidate.
float estimate_symbol_timing(std::span<const Sample> samples, std::uint32_t sps, std::uint64_t first,
                             std::uint64_t n);

// Exactly one slot at the caller's timing; absent when fewer than 193 symbols can be sampled.
std::optional<std::array<std::uint8_t, kSlotSymbols>> demodulate_block(std::uint32_t sps,
                                                                       std::span<const Sample> samples,
                                                                       std::uint64_t first, float timing);

// demodulate_block at each timing 0, 0.25, 0.5, … below sps in turn (out[j] at timing j/4), computed together.
void demodulate_block_timings(std::uint32_t sps, std::span<const Sample> samples, std::uint64_t first,
                              std::span<std::optional<std::array<std::uint8_t, kSlotSymbols>>> out);

// A whole span in timing blocks of up to 192 symbols; first_block_end = 0 gives plain blocks.
DemodResult demodulate(std::uint32_t sps, std::span<const Sample> samples, std::uint64_t first_block_end);

// What one demodulation of a span computed per symbol, so that a second demodulation of the same samples
// (other timing blocks) takes over every value whose inputs came out the same.
struct DemodTrace {
  std::vector<Sample> symbols;                  // the sampled symbols
  std::vector<float> phi, qr, qi;               // per pair: differential phase and its fourth-power term
  std::vector<float> track;                     // per pair: the frequency track's value
  std::vector<float> phases, magnitudes;        // the result's
  std::vector<std::uint8_t> decisions, good;    // the result's symbols; within π/8 of the ideal phase
};

// demodulate, the same result; `trace` holds an earlier demodulation of the same samples (or nothing) and
// is replaced by this one's.
DemodResult demodulate(std::uint32_t sps, std::span<const Sample> samples, std::uint64_t first_block_end,
                       DemodTrace& trace);

}  // namespace orvek::tavel
