/*
 * Fits an (L + 1)-tap channel to the known symbols of the listed training blocks and scores how
 * much of the received energy it explains. Received points are correlated with the delayed
 * reference block by block, the shared inverse turns the correlations into per-block shares, and a
 * unit phase factor per block lets the shares add up coherently. Arguments out of range go to
 * broken_invariant, while unusable signal values give nullopt.
 */
#include "core/tavel/mlse/mlse_estimate.h"

#include <cmath>

#include "base/invariant.h"

namespace orvek::tavel {
namespace {

double mag(cplx v) { return std::hypot(v.real(), v.imag()); }

// Plain four-product form without the recovery of infinities that std::complex multiplication may
// do, so bad values travel on to the finite checks.
cplx mul(cplx a, cplx b) {
  return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

// Keeps only the phase of v. Zero or NaN has no usable phase and gives 1, meaning no rotation.
cplx unit(cplx v) {
  const double n2 = v.real() * v.real() + v.imag() * v.imag();
  if (!(n2 > 0.0)) return cplx(1.0, 0.0);
  const double n = std::sqrt(n2);
  return {v.real() / n, v.imag() / n};
}

bool finite(cplx v) { return std::isfinite(v.real()) && std::isfinite(v.imag()); }

}  // namespace

// Gauss-Jordan elimination with partial pivoting: the row operations that turn a into the identity
// turn b, which starts as the identity, into the inverse. For n = 1 and an entry of 2 the pivot is
// 2 and b becomes 0.5.
std::optional<Matrix5> invert_matrix(const Matrix5& in, std::size_t n) {
  if (n < 1 || n > 5) broken_invariant("invert_matrix: order out of range");
  Matrix5 a = in;
  double m = 0.0;
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) {
      const double v = mag(a[i * 5 + j]);
      if (!std::isnan(v) && v > m) m = v;
    }
  if (!(m > 0.0) || !std::isfinite(m)) return std::nullopt;
  Matrix5 b{};
  for (std::size_t i = 0; i < n; ++i) b[i * 5 + i] = cplx(1.0, 0.0);
  for (std::size_t k = 0; k < n; ++k) {
    std::size_t r = k;
    for (std::size_t i = k + 1; i < n; ++i)
      if (mag(a[i * 5 + k]) > mag(a[r * 5 + k])) r = i;
    // The limit is relative, so scaling the whole matrix does not change the verdict: a largest
    // entry of 100 puts it at 1e-10. NaN entries were skipped when m was found, hence the separate
    // test.
    if (1e-12 * m >= mag(a[r * 5 + k]) || std::isnan(mag(a[r * 5 + k]))) return std::nullopt;
    if (r != k)
      for (std::size_t j = 0; j < 5; ++j) {
        std::swap(a[k * 5 + j], a[r * 5 + j]);
        std::swap(b[k * 5 + j], b[r * 5 + j]);
      }
    // A copy is needed: column k turns the pivot entry into 1 before the later columns are
    // divided.
    const cplx piv = a[k * 5 + k];
    for (std::size_t j = 0; j < n; ++j) {
      a[k * 5 + j] /= piv;
      b[k * 5 + j] /= piv;
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (i == k) continue;
      // Copied likewise, since column k of row i is cancelled partway through the loop.
      const cplx f = a[i * 5 + k];
      if (mag(f) == 0.0) continue;
      for (std::size_t j = 0; j < n; ++j) {
        a[i * 5 + j] -= mul(f, a[k * 5 + j]);
        b[i * 5 + j] -= mul(f, b[k * 5 + j]);
      }
    }
  }
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j)
      if (!finite(b[i * 5 + j])) return std::nullopt;
  return b;
}

std::optional<ChannelEstimate> estimate_channel(std::span<const std::complex<float>> x, std::uint64_t memory,
                                                std::uint64_t observations, std::int64_t timing,
                                                std::span<const std::uint64_t> blocks, const Matrix5& r_inv,
                                                double omega) {
  if (blocks.empty()) return std::nullopt;
  if (memory < 1 || memory > kMlseMaxMemory || observations < 1 || observations > 2 || blocks.size() > 3)
    broken_invariant("estimate_channel: arguments out of range");
  const std::size_t L = memory, P = observations, nb = blocks.size();
  const auto L64 = static_cast<std::int64_t>(L);

  // Indexed by position in the list, observation and tap, not by block number.
  std::array<std::array<std::array<cplx, 5>, 2>, 3> z{};
  double energy = 0.0;
  const cplx turn(std::cos(omega), -std::sin(omega));
  const cplx half = omega != 0.0 ? cplx(std::cos(-omega / 2), std::sin(-omega / 2)) : cplx(1.0, 0.0);
  for (std::size_t f = 0; f < nb; ++f) {
    const std::uint64_t blk = blocks[f];
    if (blk > 2) broken_invariant("estimate_channel: block out of range");
    const auto d = training_reference(blk);
    const auto b64 = static_cast<std::int64_t>(blk);
    cplx ph(1.0, 0.0);
    if (omega != 0.0) {
      // The phase is counted from point 16 for every block, so a pure frequency offset of omega
      // leaves no phase difference between blocks.
      const double phi = -omega * static_cast<double>(timing + L64 + 64 * b64 + 15);
      ph = cplx(std::cos(phi), std::sin(phi));
    }
    // The first L reference symbols serve only as channel memory, leaving 9 - L points. For L = 3,
    // j runs 0 .. 5 and the index L + j - i stays within 0 .. 8.
    for (std::size_t j = 0; j + L <= 8; ++j) {
      const std::int64_t t = 64 * b64 + 15 + L64 + static_cast<std::int64_t>(j);
      // Block 1 with L = 3, timing 0 and j = 0 gives t = 64 + 15 + 3 = 82 and s = 180.
      const std::int64_t s = 2 * (timing + t) + 16;
      if (s < 0 || static_cast<std::size_t>(s) + (P == 2 ? 1 : 0) >= x.size())
        broken_invariant("estimate_channel: slot array too short");
      const auto xs = x[static_cast<std::size_t>(s)];
      const cplx y0 = mul(cplx(xs.real(), xs.imag()), ph);
      for (std::size_t i = 0; i <= L; ++i) z[f][0][i] += mul(y0, std::conj(d[L + j - i]));
      energy += y0.real() * y0.real() + y0.imag() * y0.imag();
      if (P == 2) {
        const auto xs1 = x[static_cast<std::size_t>(s) + 1];
        const cplx y1 = mul(mul(cplx(xs1.real(), xs1.imag()), ph), half);
        for (std::size_t i = 0; i <= L; ++i) z[f][1][i] += mul(y1, std::conj(d[L + j - i]));
        energy += y1.real() * y1.real() + y1.imag() * y1.imag();
      }
      ph = mul(ph, turn);
    }
  }
  if (!(energy > 0.0) || !std::isfinite(energy)) return std::nullopt;

  // r_inv covers all listed blocks together, so h[f] is block f's share of the joint solution, not
  // a channel of its own.
  std::array<std::array<std::array<cplx, 5>, 2>, 3> h{};
  for (std::size_t f = 0; f < nb; ++f)
    for (std::size_t o = 0; o < P; ++o)
      for (std::size_t i = 0; i <= L; ++i) {
        cplx acc{};
        for (std::size_t k = 0; k <= L; ++k) acc += mul(r_inv[i * 5 + k], z[f][o][k]);
        h[f][o][i] = acc;
      }
  std::array<std::array<cplx, 3>, 3> cross{};
  for (std::size_t f = 0; f < nb; ++f)
    for (std::size_t g = 0; g < nb; ++g) {
      cplx acc{};
      for (std::size_t o = 0; o < P; ++o)
        for (std::size_t i = 0; i <= L; ++i) acc += mul(std::conj(z[f][o][i]), h[g][o][i]);
      cross[f][g] = acc;
    }

  // Phase factors by list position.
  std::array<cplx, 3> w{cplx(1.0), cplx(1.0), cplx(1.0)};
  // The first listed block keeps factor 1. A block received a quarter turn ahead of it has
  // cross[u][0] pointing along -i, and the factor -i turns it back.
  if (nb >= 2)
    for (std::size_t u = 1; u < nb; ++u) w[u] = unit(cross[u][0]);
  // With two blocks the first guess is already the best. With three, each factor also depends on
  // the others, so they are solved again in turn for three sweeps.
  if (nb >= 3)
    for (int pass = 0; pass < 3; ++pass)
      for (std::size_t u = 1; u < nb; ++u) {
        cplx acc{};
        for (std::size_t t = 0; t < nb; ++t)
          if (t != u) acc += mul(w[t], cross[u][t]);
        w[u] = unit(acc);
      }

  // Energy explained by the phased sum of all blocks, the numerator of the score.
  double total = 0.0;
  for (std::size_t f = 0; f < nb; ++f)
    for (std::size_t g = 0; g < nb; ++g) total += mul(mul(std::conj(w[f]), w[g]), cross[f][g]).real();
  if (!std::isfinite(total)) return std::nullopt;

  ChannelEstimate e;
  for (std::size_t o = 0; o < P; ++o)
    for (std::size_t i = 0; i <= L; ++i) {
      cplx acc{};
      for (std::size_t u = 0; u < nb; ++u) acc += mul(w[u], h[u][o][i]);
      if (!finite(acc)) return std::nullopt;
      e.taps[o][i] = acc;
    }
  // Stored by block number; blocks that are not listed keep 1.
  for (std::size_t u = 0; u < nb; ++u) e.block_phase[blocks[u]] = w[u];
  e.timing = timing;
  // Rounding can push the ratio slightly outside 0 .. 1.
  e.score = std::min(1.0, std::max(0.0, total / energy));
  return e;
}

}  // namespace orvek::tavel
