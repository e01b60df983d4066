#pragma once
// Linear slot equaliser: a fractionally spaced filter on a grid of half-symbol points, trained by regularised
// least squares on the slot's three training fields, then refined decision-directed over the whole slot.
//
// Grid: 405 complex points half a symbol apart; symbol instant k (k = 0..192) lies at point 10 + 2k. An
// equaliser of n taps applied at instant k reads points o + 2k .. o + 2k + n − 1 with o = (span − n) / 2,
// so both the 11-tap short and the 21-tap long equaliser are centred on point 10 + 2k.
//
// Every operation is a pure computation: nothing survives a call. A failure is an absent result.

#include <array>
#include <complex>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/tavel/demod/demod.h"

namespace orvek::tavel {

using Point = std::complex<double>;
using Covariance = std::vector<std::vector<Point>>;  // square, a vector of rows

inline constexpr std::size_t kGridPoints = 405;
inline constexpr std::size_t kReferencePoint = 10;
inline constexpr std::size_t kEqualizerSpan = 21;
inline constexpr std::size_t kShortTaps = 11;
inline constexpr std::size_t kLongTaps = 21;
inline constexpr double kLoadingDelta = 0.03;
inline constexpr double kResidualRotation = 1e-4;  // radian per symbol
inline constexpr std::size_t kTrainingSymbols = 24;

// Q[s]: the phase step of quadrant symbol s, (2s + 1) · 45°, as a unit complex number.
extern const std::array<Point, 4> step_table;
// P[s] = conj(Q[s]): multiplying a step by it removes the step's known phase.
extern const std::array<Point, 4> step_conjugate_table;

// The three training blocks every caller uses.
inline constexpr std::array<std::uint8_t, 3> all_training_blocks{0, 1, 2};

// The equaliser's result for one slot.
struct EqualizedSlot {
  std::vector<Point> points;          // the 405-point grid as finally used (conjugated if inverted, derotated)
  std::vector<std::uint8_t> symbols;  // 192 quadrant symbols; training fields at 15..22, 79..86, 143..150
  std::vector<Point> taps;            // 11 or 21 taps that produced the symbols
  std::uint64_t span = kEqualizerSpan;
};

// --- Training and decisions ---

// The 192 differential products z_k = y_(k+1) · conj(y_k) of the equalised instants y_0..y_192.
// The grid must hold at least (span − n) / 2 + 384 + n points.
std::vector<Point> correlate_reference(std::span<const Point> points, std::size_t span, std::span<const Point> taps);

// Least-squares taps (n values) from the listed training blocks (0..2), with diagonal loading delta · trace / n.
std::optional<std::vector<Point>> train_equalizer(std::span<const Point> points, std::size_t span, std::size_t n,
                                                  double delta, std::span<const std::uint8_t> blocks);

// The 21 × 21 covariance of the slot's 193 windows, lightly loaded; none when its trace is not positive.
std::optional<Covariance> slot_covariance(std::span<const Point> points, std::size_t span);

// Taps that map the windows onto the references implied by the decided symbols (193 windows for 192 symbols).
std::optional<std::vector<Point>> retrain_from_decisions(std::span<const Point> points, std::size_t span,
                                                         std::span<const std::uint8_t> symbols,
                                                         const Covariance& covariance);

// Gauss-Jordan with partial pivoting on the first b.size() rows; none when singular or not finite.
std::optional<std::vector<Point>> solve_linear(const Covariance& rows, std::span<const Point> b);

struct Decisions {
  std::vector<std::uint8_t> symbols;
  double phase = 0.0;  // common rotation removed, radians in (−π/4, π/4]
};

// Slices products by their angle after removing the fourth-power common rotation.
std::optional<Decisions> decide_symbols_by_angle(std::span<const Point> products);

// As decide_symbols_by_angle on correlate_reference, without a trigonometric call per product when every
// product is clearly inside its quadrant.
std::optional<std::vector<std::uint8_t>> decide_symbols(std::span<const Point> points, std::size_t span,
                                                        std::span<const Point> taps);

std::optional<Decisions> equalize_and_decide(std::span<const Point> points, std::size_t span,
                                             std::span<const Point> taps);

// --- The slot equaliser ---

// samples: matched-filtered channel samples; sps: samples per symbol (even, ≥ 2); start: the slot's first symbol
// index (position / 2); offset: timing offset in samples. Symbol instant k is at sample sps · (start + 2 + k) +
// offset. None when the slot does not fit, the input is not finite or the training is degenerate.
std::optional<EqualizedSlot> equalize_slot(std::span<const Sample> samples, std::uint64_t sps, std::uint64_t start,
                                           float offset);

struct ReferenceRotation {
  double score = 0.0;  // |S| / Σ|z|, 0..1
  Point sum;           // S; its argument is the rotation per symbol left on the 24 training steps
};

// Training steps of the grid with their known phases removed by `table` (P), summed.
ReferenceRotation measure_reference_rotation(std::size_t reference, const std::array<Point, 4>& table,
                                             std::span<const Point> points);

// Removes a rotation of theta per symbol (theta / 2 per point), leaving point `reference` unchanged.
void apply_phase_ramp(std::size_t reference, std::span<Point> points, double theta);

// Training symbols equal to their field over the first `count` listed blocks (each contributes 0..8).
std::uint8_t match_candidate_bits(std::span<const std::uint8_t> symbols, std::span<const std::uint8_t> blocks,
                                  std::size_t count);

// Leave-one-out count 0..24: each block decided by taps trained on the other two.
std::uint64_t equalizer_candidate_count(std::span<const Point> points, std::size_t span, std::size_t n, double delta);

}  // namespace orvek::tavel
