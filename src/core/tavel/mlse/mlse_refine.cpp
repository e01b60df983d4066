/*
 * Improves a decided slot by treating its decisions as known symbols. A pass compares the points
 * with what the old taps and decisions predict, removes the residual phase, fits new taps per
 * segment to the corrected points and decides the whole slot again with segment_viterbi. That
 * search can also be run on its own over a short range with a single table. Both functions work in
 * the caller's TrellisWorkspace, so a path must be copied out before the next search.
 */
#include "core/tavel/mlse/mlse_refine.h"

#include <cmath>

#include "base/invariant.h"
#include "core/tavel/mlse/mlse_estimate.h"

namespace orvek::tavel {
namespace {

constexpr std::size_t kDecisions = 199;

std::size_t segment_of(std::int64_t k) { return k < 64 ? 0 : (k < 128 ? 1 : 2); }

cplx mul(cplx a, cplx b) {
  return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

}  // namespace

const std::vector<std::uint8_t>& segment_viterbi(TrellisWorkspace& ws, std::span<const cfloat> x, std::int64_t tau,
                                                 std::int64_t first, std::int64_t last,
                                                 std::span<const OutputTable* const> tables) {
  if (tables.size() != 1 && tables.size() != 3) broken_invariant("segment_viterbi: one or three tables");
  if (last < first - 1) broken_invariant("segment_viterbi: empty range");
  const std::size_t L = ws.memory, P = ws.observations, S = ws.states();
  const std::size_t steps = static_cast<std::size_t>(last - first + 1);
  // Equal metrics leave the start state open, as a search may begin in the middle of a slot.
  std::fill(ws.metric.begin(), ws.metric.end(), 0.0f);
  ws.survivors.assign(steps * S, 0);
  if (steps == 0) {
    ws.path.clear();
    return ws.path;
  }
  // Checking both ends once covers the indexing in the loop. For tau = 3, P = 2 and last = 195 the
  // highest index is 396 + 16 + 1 = 413, within 418 points.
  if (2 * (first + tau) + 16 < 0 || static_cast<std::size_t>(2 * (last + tau) + 16 + P - 1) >= x.size())
    broken_invariant("segment_viterbi: x too short");
  const std::size_t nb = 4 * S;
  for (const OutputTable* t : tables)
    if (t->re.size() < 2 * P * nb || t->im.size() < 2 * P * nb) broken_invariant("segment_viterbi: table size");
  for (std::size_t n = 0; n < steps; ++n) {
    const std::int64_t k = first + static_cast<std::int64_t>(n);
    const OutputTable& T = *tables[tables.size() == 1 ? 0 : segment_of(k)];
    // The table half follows the parity of k + 1. The unsigned cast keeps this right for negative
    // times: k = -3 gives half 0, k = 0 gives half 1.
    const std::size_t h = static_cast<std::size_t>(static_cast<std::uint64_t>(k + 1) & 1);
    const std::size_t xi = static_cast<std::size_t>(2 * (k + tau) + 16);
    float* bm = ws.branch.data();
    for (std::size_t p = 0; p < P; ++p) {
      const float xr = x[xi + p].real(), xm = x[xi + p].imag();
      // Outputs lie in runs of 4^(L + 1) values, ordered by half and then observation: with L = 3,
      // P = 2, h = 1 and p = 1 the offset is 3 << 8 = 768.
      const float* tr = T.re.data() + ((h * P + p) << (2 * (L + 1)));
      const float* ti = T.im.data() + ((h * P + p) << (2 * (L + 1)));
      for (std::size_t j = 0; j < nb; ++j) {
        const float dr = xr - tr[j], di = xm - ti[j];
        const float d = dr * dr + di * di;
        // Observation 0 must assign, because ws.branch still holds the previous step's values;
        // observation 1 then adds its distance.
        bm[j] = p == 0 ? d : bm[j] + d;
      }
    }
    // Row n of survivors keeps this step's choice per state for trace_back, and the swap makes the
    // new metrics the input of the next step.
    acs_step(ws.metric, ws.branch, ws.next_metric, std::span<std::uint8_t>(ws.survivors.data() + n * S, S));
    std::swap(ws.metric, ws.next_metric);
  }
  return trace_back(ws, first, steps);
}

// The old taps serve only to measure the phase. The old decisions are used twice, for that phase
// and as the known symbols of the new channel fit, before the final search replaces them.
bool mlse_refine_pass(std::span<const cfloat> x, std::span<const std::uint8_t> dec, const SegmentTaps& seg_taps,
                      std::int64_t tau, std::uint64_t memory, std::uint64_t observations, TrellisWorkspace& ws,
                      RefinedPass& out) {
  if (dec.size() != kDecisions || x.size() < 418) broken_invariant("mlse_refine_pass: sizes");
  const auto L = static_cast<std::int64_t>(memory);
  const std::size_t P = observations, Lu = memory;
  auto d = [&](std::int64_t k) { return static_cast<unsigned>(dec[static_cast<std::size_t>(k + 3)]); };
  auto point = [&](std::span<const cfloat> v, std::int64_t k, std::size_t p) {
    const cfloat c = v[static_cast<std::size_t>(2 * (k + tau) + 16) + p];
    return cplx(c.real(), c.imag());
  };
  // The point expected without noise. It looks back L symbols, so k must be at least L - 3 for d
  // to stay inside dec.
  auto model = [&](std::int64_t k, std::size_t p) {
    const MlseTaps& tp = seg_taps[segment_of(k)];
    cplx acc{};
    for (std::int64_t t = 0; t <= L; ++t) acc += mul(tp[p][static_cast<std::size_t>(t)], constellation(d(k - t)));
    return acc;
  };

  // Residual phase per block of 8 symbols, kept continuous.
  const std::size_t B = std::max<std::int64_t>(1, (199 - L) / 8);
  // With L = 3, B is 196 / 8 = 24: the first block spans 0 .. 7 and the last takes the remainder,
  // 184 .. 195. Memory 1 to 4 gives 24 blocks in each case, which fits the 32 entries.
  std::array<double, 32> phases{};
  double theta = 0.0;
  for (std::size_t u = 0; u < B; ++u) {
    const std::int64_t k0 = L - 3 + 8 * static_cast<std::int64_t>(u);
    const std::int64_t k1 = u + 1 == B ? 195 : L + 4 + 8 * static_cast<std::int64_t>(u);
    cplx z{};
    for (std::int64_t k = k0; k <= k1; ++k)
      for (std::size_t p = 0; p < P; ++p) z += mul(point(x, k, p), std::conj(model(k, p)));
    // A zero sum has no angle, so such a block repeats the phase before it.
    if (std::hypot(z.real(), z.imag()) > 0.0) {
      // Only the turn relative to the running theta is measured, so a step stays within pi and the
      // curve does not jump at the wrap: after theta = 3.0, a block at angle -3.1 adds 0.18 and
      // gives 3.18.
      const cplx r = mul(z, cplx(std::cos(theta), -std::sin(theta)));
      theta += std::atan2(r.imag(), r.real());
    }
    phases[u] = theta;
  }

  // Phase removal, interpolated between block centres.
  out.points.resize(418);
  for (std::size_t i = 0; i < 418; ++i) {
    // Converts point i to its symbol time, then to a distance from the first block's centre, L +
    // 0.5, in blocks of 8. With L = 3, tau = 0 and i = 32 the time is 8 and q = 4.5 / 8 = 0.5625,
    // just past halfway from block 0 to block 1.
    const double q = (static_cast<double>(i) * 0.5 - 8.0 - static_cast<double>(tau) - (static_cast<double>(L) + 0.5)) * 0.125;
    double th;
    if (q <= 0.0) {
      th = phases[0];
    } else if (q >= static_cast<double>(B - 1)) {
      // The phase is held beyond the outer centres; this branch also keeps iu + 1 below within the
      // measured blocks.
      th = phases[B - 1];
    } else {
      const double fl = std::floor(q);
      const auto iu = static_cast<std::size_t>(fl);
      th = phases[iu] + (q - fl) * (phases[iu + 1] - phases[iu]);
    }
    const cfloat rot(static_cast<float>(std::cos(th)), static_cast<float>(-std::sin(th)));
    const cfloat v = x[i];
    out.points[i] = cfloat(v.real() * rot.real() - v.imag() * rot.imag(), v.real() * rot.imag() + v.imag() * rot.real());
  }

  // Least-squares channel per segment on the corrected points.
  constexpr std::array<std::int64_t, 3> seg_first{-3, 64, 128}, seg_last{63, 127, 195};
  for (std::size_t s = 0; s < 3; ++s) {
    Matrix5 r{};
    std::array<std::array<cplx, 5>, 2> v{};
    // Segment 0 starts at L - 3, the first time with L earlier decisions. The other segments reach
    // back into the decisions of the one before.
    for (std::int64_t k = std::max(seg_first[s], L - 3); k <= seg_last[s]; ++k) {
      std::array<cplx, 5> w{};
      for (std::size_t t = 0; t <= Lu; ++t) w[t] = constellation(d(k - static_cast<std::int64_t>(t)));
      for (std::size_t a = 0; a <= Lu; ++a) {
        // Normal equations: r sums products of the decided symbols, and v their products with the
        // received points.
        for (std::size_t b = 0; b <= Lu; ++b) r[a * 5 + b] += mul(std::conj(w[a]), w[b]);
        for (std::size_t p = 0; p < P; ++p) v[p][a] += mul(std::conj(w[a]), point(out.points, k, p));
      }
    }
    double trace = 0.0;
    for (std::size_t a = 0; a <= Lu; ++a) trace += r[a * 5 + a].real();
    if (!(trace > 0.0) || !std::isfinite(trace)) return false;
    // Adds a thousandth of the mean diagonal, 0.064 for a mean of 64, so that a segment with
    // little variety in its decisions can still be inverted, at the price of taps drawn slightly
    // towards zero.
    for (std::size_t a = 0; a <= Lu; ++a) r[a * 5 + a] += cplx(0.001 * trace / static_cast<double>(Lu + 1), 0.0);
    const auto ri = invert_matrix(r, Lu + 1);
    if (!ri) return false;
    MlseTaps nt{};
    for (std::size_t p = 0; p < P; ++p)
      for (std::size_t a = 0; a <= Lu; ++a) {
        cplx acc{};
        for (std::size_t b = 0; b <= Lu; ++b) acc += mul((*ri)[a * 5 + b], v[p][b]);
        if (!std::isfinite(acc.real()) || !std::isfinite(acc.imag())) return false;
        nt[p][a] = acc;
      }
    out.taps[s] = nt;
  }

  // One table per segment, then the whole slot again.
  for (std::size_t s = 0; s < 3; ++s) build_output_table_into(out.taps[s], memory, observations, out.tables[s]);
  const std::array<const OutputTable*, 3> tp{&out.tables[0], &out.tables[1], &out.tables[2]};
  // The search must run on out.points, to which the new taps were fitted, and not on x.
  const auto& path = segment_viterbi(ws, out.points, tau, -3, 195, tp);
  out.decisions.assign(path.begin(), path.end());
  return true;
}

}  // namespace orvek::tavel
