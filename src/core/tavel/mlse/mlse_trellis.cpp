/*
 * Runs the trellis search for a known channel and holds the steps shared with the channel-tracking
 * search. The workspace is configured for L and P, then reset for a number of steps. Each step
 * turns derotated observations into branch metrics, acs_step writes the new path metrics and one
 * survivor row, and the phase tracker follows the chosen predecessors. trace_back must come after
 * the last swap, because it starts from the current metrics and walks the rows backwards. The
 * resulting phase indices can then be turned into dibits by their differences.
 */
#include "core/tavel/mlse/mlse_trellis.h"

#include <emmintrin.h>

#include <cmath>
#include <limits>
#include <utility>

#include "base/invariant.h"

namespace orvek::tavel {

TrellisWorkspace::TrellisWorkspace(std::uint64_t mem, std::uint64_t obs) : memory(mem), observations(obs) {
  configure(mem, obs);
}

// Everything is sized from states(), so memory and observations must be stored before S is read.
// The arrays with an observation dimension are always sized for two, whatever P is.
void TrellisWorkspace::configure(std::uint64_t mem, std::uint64_t obs) {
  if (mem < 1 || mem > kMlseMaxMemory || obs < 1 || obs > 2) broken_invariant("TrellisWorkspace: L or P");
  memory = mem;
  observations = obs;
  const std::size_t S = states();
  metric.assign(S, 0.0f);
  next_metric.assign(S, 0.0f);
  branch.assign(4 * S, 0.0f);
  phasor.assign(S, cfloat(1.0f, 0.0f));
  next_phasor.assign(S, cfloat(1.0f, 0.0f));
  freq.assign(S, 0.0f);
  next_freq.assign(S, 0.0f);
  y0.assign(S, cfloat());
  y1.assign(S, cfloat());
  // Only capacity is set aside here; reset gives survivors its size. Searches of up to 200 steps
  // at this L or a smaller one fit without growing.
  survivors.reserve(200 * S);
  path.reserve(200);
  TrackingPlanes& t = tracking;
  for (auto* v : {&t.tap_re, &t.tap_im, &t.next_tap_re, &t.next_tap_im, &t.old_re, &t.old_im, &t.new_re, &t.new_im})
    v->assign(2 * 5 * S, 0.0f);
  for (auto* v : {&t.y_re, &t.y_im, &t.isi_re, &t.isi_im, &t.err_re, &t.err_im}) v->assign(2 * S, 0.0f);
  for (auto* v : {&t.exp_re, &t.exp_im}) v->assign(2 * 4 * S, 0.0f);
  t.branch_q.assign(4 * S, 0.0f);
  t.drop_re.assign(S, 0.0f);
  t.drop_im.assign(S, 0.0f);
  t.pred.assign(S, 0);
}

void TrellisWorkspace::reset(std::size_t steps) {
  // Equal metrics leave every starting state equally likely. The next_ arrays need no clearing,
  // because a step writes all S entries before they are swapped in.
  std::fill(metric.begin(), metric.end(), 0.0f);
  std::fill(phasor.begin(), phasor.end(), cfloat(1.0f, 0.0f));
  std::fill(freq.begin(), freq.end(), 0.0f);
  survivors.assign(steps * states(), 0);
}

void acs_step(std::span<const float> prev, std::span<const float> bm, std::span<float> next,
              std::span<std::uint8_t> row) {
  const std::size_t S = prev.size();
  if (bm.size() < 4 * S || next.size() < S || row.size() < S || S < 4) broken_invariant("acs_step: sizes");
  // New states 4g to 4g + 3 share the four predecessors g + r * quarter. With S = 16 and g = 1
  // these are 1, 5, 9 and 13, feeding states 4 to 7.
  const std::size_t quarter = S / 4;
  constexpr float inf = std::numeric_limits<float>::infinity();
  std::size_t g = 0;
  // Four groups side by side: lane i is group g + i, with exactly the comparisons of the loop below.
  for (; g + 4 <= quarter; g += 4) {
    __m128 branch[4][4];  // [predecessor rank][q], lanes over the groups
    __m128 metric[4];
    for (std::size_t r = 0; r < 4; ++r) {
      const std::size_t p = g + r * quarter;
      metric[r] = _mm_loadu_ps(prev.data() + p);
      __m128 b0 = _mm_loadu_ps(bm.data() + 4 * p), b1 = _mm_loadu_ps(bm.data() + 4 * p + 4);
      __m128 b2 = _mm_loadu_ps(bm.data() + 4 * p + 8), b3 = _mm_loadu_ps(bm.data() + 4 * p + 12);
      // Each load holds the four quadrants of one predecessor; after the transpose each vector
      // holds one quadrant across four neighbouring groups.
      _MM_TRANSPOSE4_PS(b0, b1, b2, b3);
      branch[r][0] = b0, branch[r][1] = b1, branch[r][2] = b2, branch[r][3] = b3;
    }
    __m128 best_q[4];
    __m128i choice_q[4];
    const __m128 vinf = _mm_set1_ps(inf);
    for (std::size_t q = 0; q < 4; ++q) {
      __m128 best = _mm_add_ps(metric[0], branch[0][q]);
      // A NaN in the first candidate would make every later comparison false and so win. Replacing
      // it with infinity lets any finite candidate beat it.
      const __m128 bad = _mm_or_ps(_mm_cmpunord_ps(best, best), _mm_cmpeq_ps(best, vinf));
      best = _mm_or_ps(_mm_and_ps(bad, vinf), _mm_andnot_ps(bad, best));
      __m128i choice = _mm_setzero_si128();
      for (int r = 1; r < 4; ++r) {
        const __m128 c = _mm_add_ps(metric[r], branch[r][q]);
        // The strict comparison keeps the lower rank on a tie and is false for a NaN candidate. If
        // no candidate is below infinity, the metric stays infinite and the choice stays 0.
        const __m128 lt = _mm_cmplt_ps(c, best);
        best = _mm_or_ps(_mm_and_ps(lt, c), _mm_andnot_ps(lt, best));
        const __m128i li = _mm_castps_si128(lt);
        choice = _mm_or_si128(_mm_and_si128(li, _mm_set1_epi32(r)), _mm_andnot_si128(li, choice));
      }
      best_q[q] = best;
      choice_q[q] = choice;
    }
    // Turns the results from one vector per quadrant into one per group, so each store fills four
    // consecutive new states. The choices are not transposed, hence the swapped indices ch[q][i]
    // below.
    _MM_TRANSPOSE4_PS(best_q[0], best_q[1], best_q[2], best_q[3]);
    alignas(16) std::int32_t ch[4][4];
    for (std::size_t q = 0; q < 4; ++q) _mm_store_si128(reinterpret_cast<__m128i*>(ch[q]), choice_q[q]);
    for (std::size_t i = 0; i < 4; ++i) {
      _mm_storeu_ps(next.data() + 4 * (g + i), best_q[i]);
      for (std::size_t q = 0; q < 4; ++q) row[4 * (g + i) + q] = static_cast<std::uint8_t>(ch[q][i]);
    }
  }
  for (; g < quarter; ++g) {
    const std::size_t p0 = g, p1 = g + quarter, p2 = g + 2 * quarter, p3 = g + 3 * quarter;
    const float m0 = prev[p0], m1 = prev[p1], m2 = prev[p2], m3 = prev[p3];
    for (std::size_t q = 0; q < 4; ++q) {
      float best = m0 + bm[4 * p0 + q];
      // Same NaN rule as the vector loop, so both paths make the same choices.
      if (std::isnan(best) || best == inf) best = inf;
      std::uint8_t choice = 0;
      const float c1 = m1 + bm[4 * p1 + q];
      if (c1 < best) best = c1, choice = 1;
      const float c2 = m2 + bm[4 * p2 + q];
      if (c2 < best) best = c2, choice = 2;
      const float c3 = m3 + bm[4 * p3 + q];
      if (c3 < best) best = c3, choice = 3;
      next[4 * g + q] = best;
      row[4 * g + q] = choice;
    }
  }
}

const std::vector<std::uint8_t>& trace_back(TrellisWorkspace& ws, std::int64_t t0, std::size_t n) {
  const std::size_t S = ws.states();
  if (ws.survivors.size() < n * S) broken_invariant("trace_back: survivors too short");
  std::size_t s = 0;
  float best = ws.metric[0];
  // Ties keep the lowest state number, and a NaN metric after the first is passed over.
  for (std::size_t i = 1; i < S; ++i)
    if (best > ws.metric[i]) best = ws.metric[i], s = i;
  std::vector<std::uint8_t>& out = ws.path;
  out.resize(n);
  // The recovered quadrant belongs in the top two bits of the state, at bit 2L - 2.
  const unsigned shift = static_cast<unsigned>(2 * ws.memory - 2);
  for (std::size_t i = n; i-- > 0;) {
    const auto t = static_cast<std::uint64_t>(t0 + static_cast<std::int64_t>(i));
    // Even times give odd phase indices and odd times even ones. The cast to unsigned keeps the
    // low bit for negative times, so t = -3 counts as odd.
    out[i] = static_cast<std::uint8_t>(2 * (s & 3) + 1 - (t & 1));
    // Undoes one step: the newest quadrant is shifted out and the stored one returns at the top.
    // With L = 2, state 9 and survivor 2 lead back to (2 << 2) | 2 = 10. The phase index above
    // must be taken before s changes.
    s = (static_cast<std::size_t>(ws.survivors[i * S + s]) << shift) | (s >> 2);
  }
  return out;
}

void phase_steps_to_dibits(std::span<const std::uint8_t> phases, std::int64_t a, std::int64_t b,
                           std::span<std::uint8_t> out) {
  const std::int64_t off = b - a;
  const std::size_t n = out.size();
  // n dibits need n + 1 phases from off onwards; when n is 0 nothing is read, so off may equal the
  // size.
  if (off < 0 || static_cast<std::size_t>(off) + n >= phases.size() + (n == 0 ? 1 : 0))
    broken_invariant("phase_steps_to_dibits: out of range");
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t i = static_cast<std::size_t>(off) + k;
    // A step is 2d + 1 modulo 8, so halving and masking gives d. From phase 6 to 1 the byte
    // difference wraps to 251, and 251 >> 1 = 125 leaves dibit 1.
    out[k] = static_cast<std::uint8_t>((static_cast<std::uint8_t>(phases[i + 1] - phases[i]) >> 1) & 3);
  }
}

std::vector<std::uint8_t> phase_steps_to_dibits(std::span<const std::uint8_t> phases, std::int64_t a,
                                                std::int64_t b, std::size_t n) {
  std::vector<std::uint8_t> out(n);
  phase_steps_to_dibits(phases, a, b, out);
  return out;
}

namespace mlse_detail {

void renormalise(std::span<cfloat> phasors) {
  for (auto& z : phasors) {
    const float n2 = z.real() * z.real() + z.imag() * z.imag();
    // A zero phasor has no direction and is left as it is, which avoids dividing by zero.
    if (n2 > 0.0f) {
      const float n = std::sqrt(n2);
      z = cfloat(z.real() / n, z.imag() / n);
    }
  }
}

}  // namespace mlse_detail

const std::vector<std::uint8_t>& mlse_trellis_fixed(TrellisWorkspace& ws, std::span<const cfloat> x,
                                                    const OutputTable& table, std::int64_t a, std::int64_t b,
                                                    std::int64_t c) {
  const std::size_t L = ws.memory, P = ws.observations, S = ws.states();
  // c = b - 1 is accepted as an empty search; the path is then cleared so that the previous result
  // does not remain.
  if (c < b - 1) broken_invariant("mlse_trellis_fixed: empty range");
  const std::size_t steps = static_cast<std::size_t>(c - b + 1);
  ws.reset(steps);
  if (steps == 0) {
    ws.path.clear();
    return ws.path;
  }
  const std::size_t slice = std::size_t{4} * S;
  if (table.re.size() < 2 * P * slice || table.im.size() < 2 * P * slice)
    broken_invariant("mlse_trellis_fixed: table too small");
  // Indices grow with t, so checking the first and last reads covers all the steps.
  const std::int64_t first = 2 * (a + b) + 16, last = 2 * (a + c) + 16 + (P == 2 ? 1 : 0);
  if (first < 0 || static_cast<std::size_t>(last) >= x.size()) broken_invariant("mlse_trellis_fixed: x too short");
  const float g = P == 2 ? 1.0f : 0.0f;

  for (std::size_t k = 0; k < steps; ++k) {
    const std::int64_t t = b + static_cast<std::int64_t>(k);
    // Parity of the current symbol's phase index, which picks the half of the table; the unsigned
    // cast keeps it right for negative t.
    const std::size_t E = static_cast<std::size_t>(static_cast<std::uint64_t>(t + 1) & 1);
    const float* r0re = table.re.data() + ((E * P) << (2 * (L + 1)));
    const float* r0im = table.im.data() + ((E * P) << (2 * (L + 1)));
    // With one observation this points at the same slice as r0, so the pointer stays valid, while
    // g = 0 removes its share from the phase error.
    const float* r1re = table.re.data() + ((E * P + (P - 1)) << (2 * (L + 1)));
    const float* r1im = table.im.data() + ((E * P + (P - 1)) << (2 * (L + 1)));
    const std::size_t xi = static_cast<std::size_t>(2 * (a + t) + 16);
    const cfloat y0 = x[xi];
    const cfloat y1 = P == 2 ? x[xi + 1] : cfloat();
    const float energy = (y0.real() * y0.real() + y0.imag() * y0.imag()) + (y1.real() * y1.real() + y1.imag() * y1.imag());
    const float w = energy > 0.0f ? 1.0f / energy : 0.0f;

    for (std::size_t s = 0; s < S; ++s) {
      const cfloat z = ws.phasor[s];
      ws.y0[s] = cfloat(y0.real() * z.real() + y0.imag() * z.imag(), y0.imag() * z.real() - y0.real() * z.imag());
      ws.y1[s] = cfloat(y1.real() * z.real() + y1.imag() * z.imag(), y1.imag() * z.real() - y1.real() * z.imag());
    }
    float* bm = ws.branch.data();
    for (std::size_t p = 0; p < S; ++p) {
      const float a0 = ws.y0[p].real(), b0 = ws.y0[p].imag();
      for (std::size_t q = 0; q < 4; ++q) {
        const std::size_t j = 4 * p + q;
        const float dr = a0 - r0re[j], di = b0 - r0im[j];
        bm[j] = dr * dr + di * di;
      }
    }
    if (P == 2)
      for (std::size_t p = 0; p < S; ++p) {
        const float a1 = ws.y1[p].real(), b1 = ws.y1[p].imag();
        for (std::size_t q = 0; q < 4; ++q) {
          const std::size_t j = 4 * p + q;
          const float dr = a1 - r1re[j], di = b1 - r1im[j];
          bm[j] += dr * dr + di * di;
        }
      }
    std::span<std::uint8_t> row(ws.survivors.data() + k * S, S);
    acs_step(ws.metric, ws.branch, ws.next_metric, row);
    for (std::size_t s2 = 0; s2 < S; ++s2) {
      const std::size_t p = (s2 >> 2) + row[s2] * (S / 4);
      // The winning branch's table index, so the tracker compares the observation with the very
      // prediction that was selected.
      const std::size_t j = 4 * p + (s2 & 3);
      mlse_detail::track_phase(ws.y0[p], ws.y1[p], cfloat(r0re[j], r0im[j]), cfloat(r1re[j], r1im[j]), g, w,
                               ws.phasor[p], ws.freq[p], ws.next_phasor[s2], ws.next_freq[s2]);
    }
    if (k % 32 == 31) mlse_detail::renormalise(ws.next_phasor);
    std::swap(ws.metric, ws.next_metric);
    std::swap(ws.phasor, ws.next_phasor);
    std::swap(ws.freq, ws.next_freq);
  }
  // The result refers to ws.path, so it must be used or copied before the workspace runs another
  // search.
  return trace_back(ws, b, steps);
}

}  // namespace orvek::tavel
