/*
 * Derives the sequence estimator's tables from sync dibits and channel taps. Sync dibits become
 * unit reference symbols, whose products over the listed blocks build the matrix that is loaded
 * and inverted. Separately, channel taps become the expected observation of each trellis branch.
 * The functions keep no state between calls, and a memory or observation count out of range goes
 * to broken_invariant before anything is filled.
 */
#include "core/tavel/mlse/mlse_tables.h"

#include <cmath>

#include "base/invariant.h"
#include "core/tavel/burst.h"
#include "core/tavel/mlse/mlse_estimate.h"

namespace orvek::tavel {

const std::array<std::uint8_t, 8>& block_sync_pattern(std::uint64_t block) {
  return block == 2 ? sync_pattern_b : sync_pattern_a;
}

std::array<cplx, 9> training_reference(std::uint64_t block) {
  const auto& pat = block_sync_pattern(block);
  std::array<cplx, 9> s{};
  s[0] = cplx(1.0, 0.0);
  for (std::size_t n = 1; n < 9; ++n) {
    const double a = kDibitStep[pat[n - 1] & 3];
    const double c = std::cos(a), d = std::sin(a);
    const double re = s[n - 1].real(), im = s[n - 1].imag();
    s[n] = cplx(re * c - im * d, re * d + im * c);
  }
  return s;
}

std::optional<Matrix5> training_inverse(std::uint64_t memory, std::span<const std::uint64_t> blocks) {
  if (memory < 1 || memory > kMlseMaxMemory) broken_invariant("training_inverse: memory out of range");
  const std::size_t L = memory;
  Matrix5 r{};
  for (const std::uint64_t b : blocks) {
    const auto s = training_reference(b);
    // Starting at L keeps i - a from falling below s[0], so a block adds 9 - L rows. The stride
    // stays 5 whatever L is.
    for (std::size_t i = L; i <= 8; ++i)
      for (std::size_t a = 0; a <= L; ++a)
        for (std::size_t c = 0; c <= L; ++c) r[a * 5 + c] += std::conj(s[i - a]) * s[i - c];
  }
  double trace = 0.0;
  for (std::size_t a = 0; a <= L; ++a) trace += r[a * 5 + a].real();
  // The negated test also catches NaN; an empty block list gives trace 0 and ends here.
  if (!(trace > 0.0) || !std::isfinite(trace)) return std::nullopt;
  // The load is 1% of the mean diagonal: L = 4 with three blocks gives trace 75 and load 0.15.
  const double load = 0.01 * trace / static_cast<double>(L + 1);
  for (std::size_t a = 0; a <= L; ++a) r[a * 5 + a] += cplx(load, 0.0);
  return invert_matrix(r, L + 1);
}

void build_output_table_into(const MlseTaps& taps, std::uint64_t memory, std::uint64_t observations,
                             OutputTable& out) {
  if (memory < 1 || memory > kMlseMaxMemory || observations < 1 || observations > 2)
    broken_invariant("build_output_table: memory or observations out of range");
  const std::size_t L = memory, P = observations;
  const std::size_t branches = std::size_t{1} << (2 * (L + 1));
  out.re.assign(2 * P * branches, 0.0f);
  out.im.assign(2 * P * branches, 0.0f);
  for (std::size_t h = 0; h < 2; ++h)
    for (std::size_t p = 0; p < P; ++p) {
      const std::size_t base = (h * P + p) << (2 * (L + 1));
      for (std::size_t j = 0; j < branches; ++j) {
        double re = 0.0, im = 0.0;
        for (std::size_t t = 0; t <= L; ++t) {
          const unsigned q = static_cast<unsigned>((j >> (2 * t)) & 3);
          // Neighbouring symbols differ by an odd multiple of 45 degrees, so parity flips with
          // each step back. With L = 1, h = 1, j = 6, the quadrants 2 and 1 give m = 5 and m = 2.
          const unsigned m = 2 * q + static_cast<unsigned>(h ^ (t & 1));
          const cplx& tap = taps[p][t];
          re += tap.real() * kConstRe[m] - tap.imag() * kConstIm[m];
          im += tap.real() * kConstIm[m] + tap.imag() * kConstRe[m];
        }
        out.re[base + j] = static_cast<float>(re);
        out.im[base + j] = static_cast<float>(im);
      }
    }
}

OutputTable build_output_table(const MlseTaps& taps, std::uint64_t memory, std::uint64_t observations) {
  OutputTable t;
  build_output_table_into(taps, memory, observations, t);
  return t;
}

}  // namespace orvek::tavel
