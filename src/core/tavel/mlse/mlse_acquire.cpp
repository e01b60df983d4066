/*
 * Finds the timing, frequency and orientation at which the three training blocks best fit the
 * received points. A coarse grid correlates the blocks at half-symbol offsets and 24 frequency
 * bins, for the points as received and conjugated, and keeps the spectral peaks. The two strongest
 * peaks are then refined with full channel estimates over nearby timings and frequencies. The
 * highest estimate score wins, so the grid score decides only which peaks get refined.
 */
#include "core/tavel/mlse/mlse_acquire.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "base/invariant.h"

namespace orvek::tavel {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr std::size_t kBins = 24;
constexpr std::size_t kOffsets = 16;
constexpr std::array<std::uint64_t, 3> kAllBlocks{0, 1, 2};

// Key whose integer order is the IEEE total order of doubles.
std::int64_t total_key(double v) {
  const auto bits = std::bit_cast<std::int64_t>(v);
  return bits < 0 ? bits ^ std::numeric_limits<std::int64_t>::max() : bits;
}

// Removes the nearest multiple of a quarter turn, leaving an angle within 45 degrees of zero. For
// example, 1.7 becomes about 0.129.
double wrap_quarter(double a) {
  const double q = kPi / 2;
  return a - q * std::round(a / q);
}

}  // namespace

void acquisition_grid(std::span<const std::complex<float>> x, std::uint64_t memory,
                      std::vector<AcquisitionCandidate>& out) {
  if (x.size() < kMlsePoints || memory < 1 || memory > kMlseMaxMemory) broken_invariant("acquisition_grid: args");
  std::array<std::array<cplx, 9>, kBins> wt{};
  for (std::size_t m = 0; m < kBins; ++m)
    for (std::size_t n = 0; n < 9; ++n) {
      if (n == 0) {
        wt[m][n] = cplx(1.0, 0.0);
        continue;
      }
      // Bin m undoes a rotation of m times 15 degrees per symbol across the nine reference points.
      const double a = -(2 * kPi * static_cast<double>(m * n)) / 24.0;
      wt[m][n] = cplx(std::cos(a), std::sin(a));
    }
  // energy[v][m][e]
  std::array<std::array<std::array<double, kOffsets>, kBins>, 2> energy{};
  for (std::uint64_t b = 0; b < 3; ++b) {
    const auto s = training_reference(b);
    for (std::size_t e = 0; e < kOffsets; ++e) {
      std::array<cplx, 9> p{}, q{};
      for (std::size_t n = 0; n < 9; ++n) {
        // Blocks are 128 points apart and reference points two apart. Offset e = 6 is timing zero:
        // for block 0 it reads from point 46, which is slot symbol 15. The highest index is 327.
        const auto r = x[128 * b + 40 + e + 2 * n];
        const cplx rd(r.real(), r.imag());
        const cplx sc = std::conj(s[n]);
        // Multiplying by the conjugate reference strips the known modulation, leaving the channel
        // and any steady rotation. p takes the points as received and q takes them conjugated.
        p[n] = rd * sc;
        q[n] = std::conj(rd) * sc;
      }
      for (std::size_t m = 0; m < kBins; ++m) {
        cplx sp{}, sq{};
        for (std::size_t n = 0; n < 9; ++n) {
          sp += p[n] * wt[m][n];
          sq += q[n] * wt[m][n];
        }
        // Energies rather than complex sums are added across blocks, so the blocks need not agree
        // in phase.
        energy[0][m][e] += std::norm(sp);
        energy[1][m][e] += std::norm(sq);
      }
    }
  }
  const auto L = static_cast<std::int64_t>(memory);
  auto window = [&](std::size_t v, std::size_t m, std::int64_t c) {
    double sum = 0.0;
    // The window covers 2L + 2 half-symbol offsets, two for each of the L + 1 taps. Timings from
    // -3 to 4 - L keep e within 0 to 15, exactly the kOffsets entries; widening the range would
    // read outside the table.
    for (std::int64_t e = 2 * c + 6; e <= 2 * c + 2 * L + 7; ++e) sum += energy[v][m][static_cast<std::size_t>(e)];
    return sum;
  };
  out.clear();
  for (std::size_t v = 0; v < 2; ++v)
    for (std::size_t m = 0; m < kBins; ++m) {
      std::int64_t best_c = -3;
      double wm = window(v, m, -3);
      for (std::int64_t c = -2; c <= 4 - L; ++c) {
        const double w = window(v, m, c);
        if (total_key(w) >= total_key(wm)) wm = w, best_c = c;
      }
      if (!std::isfinite(wm)) continue;
      // Neighbouring bins wrap around the circle, and both are measured at the timing chosen for
      // the centre bin. Only bins not exceeded by a neighbour are kept.
      const double wl = window(v, (m + 23) % kBins, best_c);
      const double wr = window(v, (m + 1) % kBins, best_c);
      if (wl > wm || wr > wm) continue;
      // A parabola through the three energies places the peak between bins. Energies 6, 10 and 8
      // give d = -6 and delta = 1/6, a shift towards the stronger right bin. A flat triple keeps
      // the bin centre.
      const double d = wl - 2 * wm + wr;
      double delta = 0.0;
      if (d < 0) delta = std::clamp(0.5 * (wl - wr) / d, -0.5, 0.5);
      double f = (static_cast<double>(m) + delta) * 2 * kPi / 24.0;
      // Bins past half a turn stand for negative frequencies: bin 23 with no shift becomes -15
      // degrees per symbol.
      if (f > kPi) f -= 2 * kPi;
      out.push_back({wm, f, v == 1, best_c});
    }
}

std::vector<AcquisitionCandidate> acquisition_grid(std::span<const std::complex<float>> x, std::uint64_t memory) {
  std::vector<AcquisitionCandidate> out;
  acquisition_grid(x, memory, out);
  return out;
}

namespace {

// The two best-scoring candidates, the earlier first among equal scores (a stable sort's first two, without
// its buffer).
std::array<const AcquisitionCandidate*, 2> best_two(std::span<const AcquisitionCandidate> cands) {
  // The pointers refer into the caller's list and hold only while it is unchanged. The second
  // stays null when there is a single candidate.
  std::array<const AcquisitionCandidate*, 2> out{nullptr, nullptr};
  for (std::size_t pick = 0; pick < 2; ++pick)
    for (const AcquisitionCandidate& c : cands) {
      if (&c == out[0]) continue;
      if (!out[pick] || total_key(c.score) > total_key(out[pick]->score)) out[pick] = &c;
    }
  return out;
}

}  // namespace

std::optional<Acquisition> mlse_acquire(std::span<const std::complex<float>> x, std::uint64_t memory,
                                        std::uint64_t observations, const Matrix5& r_inv) {
  std::vector<AcquisitionCandidate> grid;
  return mlse_acquire(x, memory, observations, r_inv, grid);
}

std::optional<Acquisition> mlse_acquire(std::span<const std::complex<float>> x, std::uint64_t memory,
                                        std::uint64_t observations, const Matrix5& r_inv,
                                        std::vector<AcquisitionCandidate>& grid) {
  acquisition_grid(x, memory, grid);
  if (grid.empty()) return std::nullopt;

  const auto L = static_cast<std::int64_t>(memory);
  constexpr double kNegInf = -std::numeric_limits<double>::infinity();
  std::array<std::complex<float>, kMlsePoints> y{};
  std::optional<Acquisition> overall;
  for (const AcquisitionCandidate* best_cand : best_two(grid)) {
    if (!best_cand) continue;
    const AcquisitionCandidate& cand = *best_cand;
    for (std::size_t i = 0; i < kMlsePoints; ++i) y[i] = cand.conjugate ? std::conj(x[i]) : x[i];
    std::optional<Acquisition> best;
    for (std::int64_t t = cand.timing - 1; t <= cand.timing + 1; ++t) {
      // Timings outside the grid's own range are skipped. The candidate's timing is always inside
      // it, so at least one is tried.
      if (t < -3 || t > 4 - L) continue;
      std::array<double, 3> g{};
      for (int i = 0; i < 3; ++i) {
        // The probes sit 0.13 radian either side, just under half a bin of about 0.262. A failed
        // estimate scores minus infinity, so it loses to any finite score.
        const auto e = estimate_channel(y, memory, observations, t, kAllBlocks, r_inv, cand.frequency + (i - 1) * 0.13);
        g[static_cast<std::size_t>(i)] = e ? e->score : kNegInf;
      }
      int bi = 0;
      for (int i = 1; i < 3; ++i)
        if (total_key(g[static_cast<std::size_t>(i)]) >= total_key(g[static_cast<std::size_t>(bi)])) bi = i;
      if (!std::isfinite(g[static_cast<std::size_t>(bi)])) continue;
      double f1 = cand.frequency + (bi - 1) * 0.13;
      // Interpolation needs the middle probe to win and both sides to exist; otherwise the winning
      // probe's frequency is used as it is.
      if (bi == 1 && std::isfinite(g[0]) && std::isfinite(g[2])) {
        const double d = g[0] - 2 * g[1] + g[2];
        if (d < 0) f1 += 0.13 * std::clamp(0.5 * (g[0] - g[2]) / d, -0.5, 0.5);
      }
      const auto e1 = estimate_channel(y, memory, observations, t, kAllBlocks, r_inv, f1);
      if (!e1) continue;
      const double a1 = std::atan2(e1->block_phase[1].imag(), e1->block_phase[1].real());
      const double a2 = std::atan2(e1->block_phase[2].imag(), e1->block_phase[2].real());
      const double e1drift = -wrap_quarter(a1);
      // Block phases are used modulo a quarter turn, so the drift over 64 symbols predicts the one
      // over 128 before that is wrapped. With a1 = -0.5 and a2 = -1.1, the prediction is 1.0, the
      // remainder 0.1 and the total 1.1, adding about 0.0086 to f1. Wrapping 1.1 directly would
      // give -0.47.
      const double t2 = (e1drift / 64.0) * 128.0;
      const double f2 = f1 + (wrap_quarter(-a2 - t2) + t2) / 128.0;
      const auto e2 = estimate_channel(y, memory, observations, t, kAllBlocks, r_inv, f2);
      Acquisition r;
      // The refined frequency is kept only if its score is no lower, so this step cannot worsen
      // the result.
      if (e2 && e2->score >= e1->score) {
        r = {*e2, f2, t, cand.conjugate, e2->score};
      } else {
        r = {*e1, f1, t, cand.conjugate, e1->score};
      }
      if (!best || r.score > best->score) best = r;
    }
    if (best && (!overall || best->score > overall->score)) overall = best;
  }
  return overall;
}

}  // namespace orvek::tavel
