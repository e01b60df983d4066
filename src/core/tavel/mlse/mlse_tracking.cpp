/*
 * Searches a fixed span of 199 symbol times while each trellis state carries its own channel taps,
 * phasor and frequency term. A step derotates the observations, predicts them from the
 * predecessor's taps, and lets acs_step pick one predecessor per new state. The winner's
 * prediction error then drives both the phase tracker and the tap update. Results go into the
 * "next" arrays, which are swapped in at the end of the step, and trace_back finally reads the
 * survivor rows left in the workspace.
 */
#include "core/tavel/mlse/mlse_tracking.h"

#include <array>

#include "base/invariant.h"
#include "core/tavel/burst.h"

namespace orvek::tavel {
namespace {

// Step k stands for time k - 3, so the search covers times -3 to 195; the bounds check and the
// trace_back call in mlse_trellis rely on the same span.
constexpr std::size_t kSteps = 199;

// Sync dibit forced on the step into slot time t, or -1.
int forced_dibit(std::int64_t t) {
  if (t >= 16 && t <= 23) return sync_pattern_a[static_cast<std::size_t>(t - 16)];
  if (t >= 80 && t <= 87) return sync_pattern_a[static_cast<std::size_t>(t - 80)];
  if (t >= 144 && t <= 151) return sync_pattern_b[static_cast<std::size_t>(t - 144)];
  return -1;
}

cfloat unit_point(unsigned n) {
  return cfloat(static_cast<float>(kConstRe[n & 7]), static_cast<float>(kConstIm[n & 7]));
}

}  // namespace

std::vector<std::uint8_t> mlse_trellis(TrellisWorkspace& ws, std::span<const cfloat> x, const MlseTaps& in_taps,
                                       std::int64_t a, float mu, std::uint8_t force) {
  const std::size_t L = ws.memory, P = ws.observations, S = ws.states();
  // The first step reads index 2(a - 3) + 16, so a must be at least -5. With a = 0 the last index
  // is 406, or 407 for two observations. The sign test comes first, because a negative index would
  // turn into a huge unsigned one.
  if (2 * (a - 3) + 16 < 0 || static_cast<std::size_t>(2 * (a + 195) + 16 + (P == 2 ? 1 : 0)) >= x.size())
    broken_invariant("mlse_trellis: x too short");
  ws.reset(kSteps);

  // Per-state taps as separate real and imaginary planes [observation][tap][state], current and next, so that
  // the state loops run over contiguous floats.
  const std::size_t plane = S;
  std::vector<float> tre(2 * 5 * plane, 0.0f), tim(2 * 5 * plane, 0.0f), ntre(2 * 5 * plane, 0.0f),
      ntim(2 * 5 * plane, 0.0f);
  // The stride is five taps per observation for every L, so with S = 16 tap 2 of observation 1
  // starts at 112.
  auto at = [plane](std::size_t o, std::size_t j) { return (o * 5 + j) * plane; };
  for (std::size_t o = 0; o < P; ++o)
    for (std::size_t j = 0; j <= L; ++j) {
      std::fill_n(tre.begin() + static_cast<std::ptrdiff_t>(at(o, j)), plane, static_cast<float>(in_taps[o][j].real()));
      std::fill_n(tim.begin() + static_cast<std::ptrdiff_t>(at(o, j)), plane, static_cast<float>(in_taps[o][j].imag()));
    }

  // Symbol tables: X_old[par][j][p] (j = 1..L), X_new[par][j][s] (j = 0..L-1), real and imaginary planes.
  std::vector<float> xo_re(2 * 5 * S), xo_im(2 * 5 * S), xn_re(2 * 5 * S), xn_im(2 * 5 * S);
  for (std::size_t par = 0; par < 2; ++par)
    for (std::size_t j = 0; j <= L; ++j)
      for (std::size_t s = 0; s < S; ++s) {
        // par is the parity of the current symbol's phase index, and it alternates from symbol to
        // symbol, so the symbol j steps back has parity j + par.
        const unsigned odd = static_cast<unsigned>((j + par) & 1);
        const std::size_t i = (par * 5 + j) * S + s;
        if (j >= 1) {
          // Before the step the newest quadrant in state p is already one symbol old, so delay j
          // sits at bit 2j - 2.
          const cfloat u = unit_point(2 * static_cast<unsigned>((s >> (2 * j - 2)) & 3) + odd);
          xo_re[i] = u.real(), xo_im[i] = u.imag();
        }
        if (j < L) {
          // After the step the new symbol occupies bits 0-1, which moves delay j to bit 2j. Delay
          // L no longer fits in the state and is supplied by dr_re and dr_im.
          const cfloat u = unit_point(2 * static_cast<unsigned>((s >> (2 * j)) & 3) + odd);
          xn_re[i] = u.real(), xn_im[i] = u.imag();
        }
      }

  // Per-step scratch, made once per call.
  std::vector<float> yr(2 * S), yi(2 * S), isr(2 * S), isim(2 * S), er(2 * 4 * S), ei(2 * 4 * S), bq(4 * S),
      err_re(2 * S), err_im(2 * S), dr_re(S), dr_im(S);
  std::vector<std::uint32_t> pred(S);

  for (std::size_t k = 0; k < kSteps; ++k) {
    const std::int64_t t = static_cast<std::int64_t>(k) - 3;
    // Since t + 1 = k - 2, the parity of k equals that of t + 1, which selects the even or odd
    // constellation set.
    const std::size_t par = k & 1;
    const std::size_t xi = static_cast<std::size_t>(2 * (a + t) + 16);
    const cfloat y0 = x[xi];
    const cfloat y1 = P == 2 ? x[xi + 1] : cfloat();
    const float energy = (y0.real() * y0.real() + y0.imag() * y0.imag()) + (y1.real() * y1.real() + y1.imag() * y1.imag());
    // An all-zero observation gets weight 0 instead of a division by zero; the phase error is then
    // 0 and the phasor turns by its frequency term alone.
    const float w = energy > 0.0f ? 1.0f / energy : 0.0f;

    for (std::size_t p = 0; p < S; ++p) {
      const cfloat z = ws.phasor[p];
      // Multiplies by the conjugate phasor, so the observation is compared in the phase frame of
      // each predecessor state.
      ws.y0[p] = cfloat(y0.real() * z.real() + y0.imag() * z.imag(), y0.imag() * z.real() - y0.real() * z.imag());
      ws.y1[p] = cfloat(y1.real() * z.real() + y1.imag() * z.imag(), y1.imag() * z.real() - y1.real() * z.imag());
      yr[p] = ws.y0[p].real(), yi[p] = ws.y0[p].imag();
      yr[S + p] = ws.y1[p].real(), yi[S + p] = ws.y1[p].imag();
    }
    // Older symbols' contribution, once per predecessor state and observation.
    for (std::size_t o = 0; o < P; ++o) {
      float* ir = isr.data() + o * S;
      float* ii = isim.data() + o * S;
      std::fill_n(ir, S, 0.0f);
      std::fill_n(ii, S, 0.0f);
      for (std::size_t j = 1; j <= L; ++j) {
        const float* ur = tre.data() + at(o, j);
        const float* ui = tim.data() + at(o, j);
        const float* vr = xo_re.data() + (par * 5 + j) * S;
        const float* vi = xo_im.data() + (par * 5 + j) * S;
        for (std::size_t p = 0; p < S; ++p) {
          ir[p] = ir[p] + (ur[p] * vr[p] - ui[p] * vi[p]);
          ii[p] = ii[p] + (ur[p] * vi[p] + ui[p] * vr[p]);
        }
      }
    }
    const int sync = force != 0 ? forced_dibit(t) : -1;
    for (std::size_t q = 0; q < 4; ++q) {
      const cfloat cur = unit_point(static_cast<unsigned>(2 * q + par));
      const float cr = cur.real(), ci = cur.imag();
      float* b = bq.data() + q * S;
      for (std::size_t o = 0; o < P; ++o) {
        const float* ir = isr.data() + o * S;
        const float* ii = isim.data() + o * S;
        const float* ur = tre.data() + at(o, 0);
        const float* ui = tim.data() + at(o, 0);
        const float* pr = yr.data() + o * S;
        const float* pi = yi.data() + o * S;
        // The expected values are kept per branch because the error of the winning branch is
        // needed again after acs_step.
        float* esr = er.data() + (o * 4 + q) * S;
        float* esi = ei.data() + (o * 4 + q) * S;
        for (std::size_t p = 0; p < S; ++p) {
          const float re = ir[p] + (ur[p] * cr - ui[p] * ci);
          const float im = ii[p] + (ur[p] * ci + ui[p] * cr);
          esr[p] = re, esi[p] = im;
          const float dr = pr[p] - re, di = pi[p] - im;
          const float d = dr * dr + di * di;
          // The first observation overwrites the metric, since bq still holds the previous step's
          // values.
          b[p] = o == 0 ? d : b[p] + d;
        }
      }
      if (sync >= 0) {
        const int required = 2 * sync + 1;
        for (std::size_t p = 0; p < S; ++p) {
          const int diff = 2 * (static_cast<int>(q) - static_cast<int>(p & 3));
          // The phase index moves by twice the quadrant difference, plus 1 into an even time or
          // minus 1 into an odd one, modulo 8. At t = 16, going from quadrant 0 to 1 gives 3,
          // which is dibit 1.
          const int step = ((t & 1) == 0 ? diff + 1 : diff - 1) & 7;
          // The penalty is finite, so a path that breaks the sync pattern is made costly but its
          // metric can still be compared with the others.
          if (step != required) b[p] += 1000.0f;
        }
      }
    }
    // Reorders from quadrant-major to the 4p + q layout that acs_step reads.
    for (std::size_t p = 0; p < S; ++p)
      for (std::size_t q = 0; q < 4; ++q) ws.branch[4 * p + q] = bq[q * S + p];

    std::span<std::uint8_t> row(ws.survivors.data() + k * S, S);
    acs_step(ws.metric, ws.branch, ws.next_metric, row);

    const float g = P == 2 ? 1.0f : 0.0f;
    // Parity of the symbol L steps back, the one leaving the state. The subtraction is signed
    // because k can be smaller than L; the cast to unsigned keeps the low bit.
    const unsigned drop_odd =
        static_cast<unsigned>(static_cast<std::uint64_t>(static_cast<std::int64_t>(k) - static_cast<std::int64_t>(L)) & 1);
    for (std::size_t s2 = 0; s2 < S; ++s2) {
      const std::size_t m = row[s2], q = s2 & 3;
      // Rebuilds the winning predecessor: with S = 16, s2 = 6 and m = 3, p = 1 + 3 * 4 = 13.
      const std::size_t p = (s2 >> 2) + m * (S / 4);
      pred[s2] = static_cast<std::uint32_t>(p);
      const std::size_t i0 = q * S + p, i1 = (4 + q) * S + p;
      const cfloat e0v(er[i0], ei[i0]);
      const cfloat e1v = P == 2 ? cfloat(er[i1], ei[i1]) : cfloat();
      // The error is taken in the predecessor's phase frame and already scaled by mu, so the tap
      // loop below only multiplies by symbols.
      err_re[s2] = mu * (ws.y0[p].real() - e0v.real()), err_im[s2] = mu * (ws.y0[p].imag() - e0v.imag());
      err_re[S + s2] = P == 2 ? mu * (ws.y1[p].real() - e1v.real()) : 0.0f;
      err_im[S + s2] = P == 2 ? mu * (ws.y1[p].imag() - e1v.imag()) : 0.0f;
      const cfloat d = unit_point(static_cast<unsigned>(2 * m) + drop_odd);
      dr_re[s2] = d.real(), dr_im[s2] = d.imag();
      mlse_detail::track_phase(ws.y0[p], ws.y1[p], e0v, e1v, g, w, ws.phasor[p], ws.freq[p], ws.next_phasor[s2],
                               ws.next_freq[s2]);
    }
    // Least-mean-squares tap update along each survivor.
    for (std::size_t o = 0; o < P; ++o) {
      const float* xr = err_re.data() + o * S;
      const float* xim = err_im.data() + o * S;
      for (std::size_t j = 0; j <= L; ++j) {
        const float* cr = tre.data() + at(o, j);
        const float* ci = tim.data() + at(o, j);
        float* nr = ntre.data() + at(o, j);
        float* ni = ntim.data() + at(o, j);
        // Taps 0 to L - 1 pair with symbols still held in the new state; tap L pairs with the one
        // that just fell out.
        const float* zr = j < L ? xn_re.data() + (par * 5 + j) * S : dr_re.data();
        const float* zi = j < L ? xn_im.data() + (par * 5 + j) * S : dr_im.data();
        for (std::size_t s2 = 0; s2 < S; ++s2) {
          const std::size_t p = pred[s2];
          // Adds the scaled error times the conjugate symbol to the predecessor's tap. One
          // predecessor can feed several new states, so the current planes must stay unchanged
          // until the swap.
          nr[s2] = cr[p] + xr[s2] * zr[s2] + xim[s2] * zi[s2];
          ni[s2] = ci[p] + xim[s2] * zr[s2] - xr[s2] * zi[s2];
        }
      }
    }
    // track_phase turns phasors by an approximate unit rotation, so their length is restored every
    // 32 steps, before the swap makes them current.
    if (k % 32 == 31) mlse_detail::renormalise(ws.next_phasor);
    std::swap(ws.metric, ws.next_metric);
    std::swap(ws.phasor, ws.next_phasor);
    std::swap(ws.freq, ws.next_freq);
    std::swap(tre, ntre);
    std::swap(tim, ntim);
  }
  // The path is copied out of the workspace here, so the returned vector outlives later searches;
  // element i belongs to time i - 3.
  return trace_back(ws, -3, kSteps);
}

}  // namespace orvek::tavel
