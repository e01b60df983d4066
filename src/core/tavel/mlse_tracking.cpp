/*
 * Performs a 199-step trellis search with separate channel taps per state, written as one function
 * on interleaved complex vectors. Each step predicts the observations for every predecessor and
 * candidate symbol, turns the squared errors into branch metrics and has acs_step choose
 * survivors. The winning branches then drive the phase tracker and the tap update. Metrics,
 * phases, frequencies and survivors live in the caller's workspace, while taps, symbol tables and
 * scratch are allocated per call. The path is returned by value, so it does not depend on later
 * use of the workspace.
 */
#include "core/tavel/mlse_tracking.h"

#include <array>

#include "core/tavel/burst.h"
#include "core/tavel/invariant.h"

namespace orvek::tavel {
namespace {

constexpr std::size_t kSteps = 199;

// Sync dibit forced on the step into slot time t, or -1.
int forced_dibit(std::int64_t t) {
  // The bounds are inclusive, so each window supplies eight dibits; t = 16 and t = 80 both read
  // entry 0 of the same pattern.
  if (t >= 16 && t <= 23) return sync_pattern_a[static_cast<std::size_t>(t - 16)];
  if (t >= 80 && t <= 87) return sync_pattern_a[static_cast<std::size_t>(t - 80)];
  if (t >= 144 && t <= 151) return sync_pattern_b[static_cast<std::size_t>(t - 144)];
  return -1;
}

// The mask keeps the phase index within 0 to 7, so index 9 means point 1.
cfloat unit_point(unsigned n) {
  return cfloat(static_cast<float>(kConstRe[n & 7]), static_cast<float>(kConstIm[n & 7]));
}

}  // namespace

std::vector<std::uint8_t> mlse_trellis(TrellisWorkspace& ws, std::span<const cfloat> x, const MlseTaps& in_taps,
                                       std::int64_t a, float mu, std::uint8_t force) {
  const std::size_t L = ws.memory, P = ws.observations, S = ws.states();
  // Both ends are checked before the workspace is touched. The second observation of a symbol sits
  // one element further on, which is why P == 2 raises the last index by one.
  if (2 * (a - 3) + 16 < 0 || static_cast<std::size_t>(2 * (a + 195) + 16 + (P == 2 ? 1 : 0)) >= x.size())
    broken_invariant("mlse_trellis: x too short");
  ws.reset(kSteps);

  // Per-state taps, [observation][tap][state], current and next.
  const std::size_t plane = S;
  // Room for two observations of five taps whatever P and L are, so L must not exceed 4. Unused
  // rows stay zero.
  std::vector<cfloat> taps(2 * 5 * plane), next_taps(2 * 5 * plane);
  auto tap_at = [plane](std::vector<cfloat>& v, std::size_t o, std::size_t j) { return v.data() + (o * 5 + j) * plane; };
  for (std::size_t o = 0; o < P; ++o)
    for (std::size_t j = 0; j <= L; ++j) {
      const cfloat v(static_cast<float>(in_taps[o][j].real()), static_cast<float>(in_taps[o][j].imag()));
      std::fill(tap_at(taps, o, j), tap_at(taps, o, j) + plane, v);
    }

  // Symbol tables: X_old[par][j][p] (j = 1..L), X_new[par][j][s] (j = 0..L-1).
  std::vector<cfloat> x_old(2 * 5 * S), x_new(2 * 5 * S);
  for (std::size_t par = 0; par < 2; ++par)
    for (std::size_t j = 0; j <= L; ++j)
      for (std::size_t s = 0; s < S; ++s) {
        // Symbols alternate between even and odd points, so a dibit names a point only together
        // with the parity of its step. With par = 1, a symbol two steps back is odd and dibit 2
        // means point 5.
        const unsigned odd = static_cast<unsigned>((j + par) & 1);
        // The old table describes a state before the step, when its newest dibit is one step old;
        // the new table describes it afterwards, when that digit is the current symbol. Hence the
        // shifts differ by one digit.
        if (j >= 1) x_old[(par * 5 + j) * S + s] = unit_point(2 * static_cast<unsigned>((s >> (2 * j - 2)) & 3) + odd);
        if (j < L) x_new[(par * 5 + j) * S + s] = unit_point(2 * static_cast<unsigned>((s >> (2 * j)) & 3) + odd);
      }

  // Per-step scratch.
  std::vector<cfloat> isi0(S), isi1(S), est0(4 * S), est1(4 * S), err0(S), err1(S), dropped(S);
  std::vector<float> bq(4 * S);

  for (std::size_t k = 0; k < kSteps; ++k) {
    const std::int64_t t = static_cast<std::int64_t>(k) - 3;
    const std::size_t par = k & 1;
    const std::size_t xi = static_cast<std::size_t>(2 * (a + t) + 16);
    const cfloat y0 = x[xi];
    const cfloat y1 = P == 2 ? x[xi + 1] : cfloat();
    const float energy = (y0.real() * y0.real() + y0.imag() * y0.imag()) + (y1.real() * y1.real() + y1.imag() * y1.imag());
    // Zero energy yields zero weight, which keeps an infinity out of the phase tracker.
    const float w = energy > 0.0f ? 1.0f / energy : 0.0f;

    for (std::size_t p = 0; p < S; ++p) {
      const cfloat z = ws.phasor[p];
      // Multiplies by the conjugate of the state's phasor, so the comparison below takes place in
      // that state's own phase reference.
      ws.y0[p] = cfloat(y0.real() * z.real() + y0.imag() * z.imag(), y0.imag() * z.real() - y0.real() * z.imag());
      ws.y1[p] = cfloat(y1.real() * z.real() + y1.imag() * z.imag(), y1.imag() * z.real() - y1.real() * z.imag());
    }
    for (std::size_t o = 0; o < P; ++o) {
      std::vector<cfloat>& isi = o == 0 ? isi0 : isi1;
      // The scratch vectors survive from step to step and the loop below only adds, so they must
      // be cleared here.
      for (std::size_t p = 0; p < S; ++p) isi[p] = cfloat();
      for (std::size_t j = 1; j <= L; ++j) {
        const cfloat* tp = tap_at(taps, o, j);
        const cfloat* xo = x_old.data() + (par * 5 + j) * S;
        for (std::size_t p = 0; p < S; ++p) {
          const cfloat u = tp[p], v = xo[p];
          isi[p] = cfloat(isi[p].real() + (u.real() * v.real() - u.imag() * v.imag()),
                          isi[p].imag() + (u.real() * v.imag() + u.imag() * v.real()));
        }
      }
    }
    const int sync = force != 0 ? forced_dibit(t) : -1;
    for (std::size_t q = 0; q < 4; ++q) {
      const cfloat cur = unit_point(static_cast<unsigned>(2 * q + par));
      for (std::size_t o = 0; o < P; ++o) {
        const std::vector<cfloat>& isi = o == 0 ? isi0 : isi1;
        const cfloat* y = o == 0 ? ws.y0.data() : ws.y1.data();
        cfloat* est = (o == 0 ? est0.data() : est1.data()) + q * S;
        float* b = bq.data() + q * S;
        const cfloat* t0 = tap_at(taps, o, 0);
        for (std::size_t p = 0; p < S; ++p) {
          const cfloat u = t0[p];
          const cfloat e(isi[p].real() + (u.real() * cur.real() - u.imag() * cur.imag()),
                         isi[p].imag() + (u.real() * cur.imag() + u.imag() * cur.real()));
          // Kept for all four candidates, because which of them survives is known only after
          // acs_step.
          est[p] = e;
          const float dr = y[p].real() - e.real(), di = y[p].imag() - e.imag();
          if (o == 0)
            b[p] = dr * dr + di * di;
          else
            b[p] += dr * dr + di * di;
        }
      }
      if (sync >= 0) {
        const int required = 2 * sync + 1;
        float* b = bq.data() + q * S;
        for (std::size_t p = 0; p < S; ++p) {
          const int diff = 2 * (static_cast<int>(q) - static_cast<int>(p & 3));
          // The correction of one accounts for the alternating point sets. For t = 17, q = 3 and p
          // & 3 = 1 the step runs from point 3 to point 6: 4 - 1 = 3, as dibit 1 requires.
          const int step = ((t & 1) == 0 ? diff + 1 : diff - 1) & 7;
          if (step != required) b[p] += 1000.0f;
        }
      }
    }
    for (std::size_t q = 0; q < 4; ++q)
      for (std::size_t p = 0; p < S; ++p) ws.branch[4 * p + q] = bq[q * S + p];

    // A view into the survivor table: acs_step fills it, the loops below read it in the same step,
    // and trace_back needs all rows at the end.
    std::span<std::uint8_t> row(ws.survivors.data() + k * S, S);
    acs_step(ws.metric, ws.branch, ws.next_metric, row);

    const float g = P == 2 ? 1.0f : 0.0f;
    const unsigned drop_odd = static_cast<unsigned>(static_cast<std::uint64_t>(static_cast<std::int64_t>(k) - static_cast<std::int64_t>(L)) & 1);
    for (std::size_t s2 = 0; s2 < S; ++s2) {
      const std::size_t m = row[s2], q = s2 & 3;
      // The low digits of the predecessor come from s2 and its top digit from the decision. With
      // 64 states, s2 = 27 and m = 2 give p = 6 + 32 = 38.
      const std::size_t p = (s2 >> 2) + m * (S / 4);
      const cfloat e0v = est0[q * S + p];
      const cfloat e1v = P == 2 ? est1[q * S + p] : cfloat();
      err0[s2] = cfloat(mu * (ws.y0[p].real() - e0v.real()), mu * (ws.y0[p].imag() - e0v.imag()));
      err1[s2] = P == 2 ? cfloat(mu * (ws.y1[p].real() - e1v.real()), mu * (ws.y1[p].imag() - e1v.imag())) : cfloat();
      // The oldest symbol of the predecessor is no longer part of s2, yet tap L was applied to it,
      // so it is saved for the tap update.
      dropped[s2] = unit_point(static_cast<unsigned>(2 * m) + drop_odd);
      mlse_detail::track_phase(ws.y0[p], ws.y1[p], e0v, e1v, g, w, ws.phasor[p], ws.freq[p], ws.next_phasor[s2],
                               ws.next_freq[s2]);
    }
    for (std::size_t o = 0; o < P; ++o) {
      const std::vector<cfloat>& err = o == 0 ? err0 : err1;
      for (std::size_t j = 0; j <= L; ++j) {
        const cfloat* cur = tap_at(taps, o, j);
        cfloat* nxt = tap_at(next_taps, o, j);
        // Each tap is corrected with the symbol it multiplied in the prediction: those of age 0 to
        // L - 1 are read from the new state, the one of age L from dropped.
        const cfloat* zn = j < L ? x_new.data() + (par * 5 + j) * S : dropped.data();
        for (std::size_t s2 = 0; s2 < S; ++s2) {
          const std::size_t p = (s2 >> 2) + row[s2] * (S / 4);
          const cfloat tv = cur[p], e = err[s2], z = zn[s2];
          // Adds the scaled error times the conjugate symbol to the predecessor's tap. Writing to
          // next_taps leaves cur intact for other states that continue the same predecessor.
          nxt[s2] = cfloat(tv.real() + e.real() * z.real() + e.imag() * z.imag(),
                           tv.imag() + e.imag() * z.real() - e.real() * z.imag());
        }
      }
    }
    // Must precede the swaps, after which next_phasor would name the old phasors.
    if (k % 32 == 31) mlse_detail::renormalise(ws.next_phasor);
    std::swap(ws.metric, ws.next_metric);
    std::swap(ws.phasor, ws.next_phasor);
    std::swap(ws.freq, ws.next_freq);
    std::swap(taps, next_taps);
  }
  return trace_back(ws, -3, kSteps);
}

}  // namespace orvek::tavel
