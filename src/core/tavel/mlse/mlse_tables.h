#pragma once
// Shared numbers of the sequence estimator: the nine known symbols of each training block, the regularised
// normal matrix of least-squares estimation over a set of blocks (inverted once per slot), and the table of
// noiseless observations per trellis branch that turns branch metrics into table look-ups.
//
// Slot layout as the estimator sees it (slot symbols): block b = 0, 1, 2 starts with a reference symbol at
// 64b + 15; the eight symbols 64b + 16 .. 64b + 23 follow it by the block's sync dibits (dibits 15..22, 79..86,
// 143..150).

#include <array>
#include <complex>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace orvek::tavel {

using cplx = std::complex<double>;

// Channel taps [observation 0 on time, 1 half a symbol later][tap t, the symbol t steps back].
using MlseTaps = std::array<std::array<cplx, 5>, 2>;
// 5 x 5 row-major complex matrix; the leading (L + 1) block is used.
using Matrix5 = std::array<cplx, 25>;

inline constexpr std::size_t kMlseMaxMemory = 4;

// Unit point m x 45 degrees, m = 0..7; even m form {1, j, -1, -j}, odd m the set rotated by 45 degrees.
inline constexpr std::array<double, 8> kConstRe{1.0,
                                                0.7071067811865476,
                                                6.123233995736766e-17,
                                                -0.7071067811865475,
                                                -1.0,
                                                -0.7071067811865477,
                                                -1.8369701987210297e-16,
                                                0.7071067811865474};
inline constexpr std::array<double, 8> kConstIm{0.0,
                                                0.7071067811865476,
                                                1.0,
                                                0.7071067811865476,
                                                1.2246467991473532e-16,
                                                -0.7071067811865475,
                                                -1.0,
                                                -0.7071067811865477};
inline cplx constellation(unsigned m) { return {kConstRe[m & 7], kConstIm[m & 7]}; }

// Phase step of dibit d: (2d + 1) x 45 degrees as a signed angle.
inline constexpr std::array<double, 4> kDibitStep{0.78539816339744828, 2.3561944901923448, -2.3561944901923448,
                                                  -0.78539816339744828};

// Sync dibits of block b (any b other than 2 takes pattern a).
const std::array<std::uint8_t, 8>& block_sync_pattern(std::uint64_t block);

// Nine reference symbols of block b: s[0] = 1, each next one turned by the phase step of a sync dibit.
std::array<cplx, 9> training_reference(std::uint64_t block);

// Inverse of the diagonally loaded normal matrix of the training windows of the listed blocks; none when the
// trace is not a positive finite number or the matrix is singular. memory 1..4.
std::optional<Matrix5> training_inverse(std::uint64_t memory, std::span<const std::uint64_t> blocks);

// Expected observation per branch: entry ((h * P + p) << 2(L + 1)) + j, h the parity of the current
// symbol's phase index, j = 4 * state + newest quadrant.
struct OutputTable {
  std::vector<float> re;
  std::vector<float> im;
};

// memory 1..4, observations 1..2.
OutputTable build_output_table(const MlseTaps& taps, std::uint64_t memory, std::uint64_t observations);
// The same into an existing table, reusing its storage.
void build_output_table_into(const MlseTaps& taps, std::uint64_t memory, std::uint64_t observations,
                             OutputTable& out);

}  // namespace orvek::tavel
