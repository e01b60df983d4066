#pragma once
// Trellis machinery of the sequence estimator over absolute pi/4-QPSK phases.
//
// State s (S = 4^L) holds the quadrants of the last L symbols, newest in bits 0-1. A step with new quadrant q
// goes from p to ((p << 2) | q) mod S; the predecessors of s' are (s' >> 2) + m * S/4, m = 0..3 being the
// quadrant that falls out. Branch 4p + q. The symbol at slot time t with quadrant q has phase index
// 2q + ((t + 1) mod 2). Observations of time t at offset a: x[2(a + t) + 16], and the next point when P = 2.

#include <complex>
#include <cstdint>
#include <span>
#include <vector>

#include "core/tavel/mlse/mlse_tables.h"

namespace orvek::tavel {

using cfloat = std::complex<float>;

// Per-state planes of the channel-tracking search, [observation][tap][state] or [observation][state], real and
// imaginary parts apart so that the state loops run over contiguous floats.
struct TrackingPlanes {
  std::vector<float> tap_re, tap_im, next_tap_re, next_tap_im;  // taps along each survivor, 2 x 5 x S
  std::vector<float> old_re, old_im;  // older symbols X_old[parity][tap][p], taps 1..L, 2 x 5 x S
  std::vector<float> new_re, new_im;  // symbols after a step X_new[parity][tap][s], taps 0..L-1, 2 x 5 x S
  std::vector<float> y_re, y_im;      // derotated observations, 2 x S
  std::vector<float> isi_re, isi_im;  // older symbols' contribution per predecessor, 2 x S
  std::vector<float> exp_re, exp_im;  // expected observation per branch, 2 x 4 x S
  std::vector<float> branch_q;        // branch metrics by newest quadrant, 4 x S
  std::vector<float> err_re, err_im;  // scaled errors along the survivors, 2 x S
  std::vector<float> drop_re, drop_im;  // the symbol that falls out of each new state, S
  std::vector<std::uint32_t> pred;    // predecessor of each new state, S
};

// Working arrays of the searches; made once, sized for the largest memory it will see, and reused by every
// search and every slot (nothing is allocated per step or per slot).
struct TrellisWorkspace {
  TrellisWorkspace(std::uint64_t memory, std::uint64_t observations);
  // Switches to another L and P within the capacity already held (no allocation up to the constructor's L).
  void configure(std::uint64_t memory, std::uint64_t observations);

  std::vector<float> metric;       // current path metrics, S
  std::vector<float> next_metric;  // S
  std::vector<float> branch;       // 4S, branch 4p + q
  std::vector<std::uint8_t> survivors;  // one row of S per step
  std::vector<cfloat> phasor;      // S
  std::vector<cfloat> next_phasor; // S
  std::vector<float> freq;         // S
  std::vector<float> next_freq;    // S
  std::vector<cfloat> y0;          // observation 0 derotated per state, S
  std::vector<cfloat> y1;          // observation 1 derotated per state, S
  TrackingPlanes tracking;
  std::vector<std::uint8_t> path;  // the last search's phase indices, from trace_back
  std::uint64_t memory;            // L, 1..4
  std::uint64_t observations;      // P, 1..2

  std::size_t states() const { return std::size_t{1} << (2 * memory); }
  // Equal metrics, unit phasors, zero frequency terms, `steps` zeroed survivor rows.
  void reset(std::size_t steps);
};

// One add-compare-select step for all S new states; ties keep the lowest m, NaN never wins.
void acs_step(std::span<const float> prev, std::span<const float> branch, std::span<float> next,
              std::span<std::uint8_t> survivor_row);

// Phase indices of times t0 .. t0 + n - 1 from the best final state, into ws.path (valid until the next
// search on the workspace).
const std::vector<std::uint8_t>& trace_back(TrellisWorkspace& ws, std::int64_t t0, std::size_t n);

// out[k] = dibit of the step from time b + k to b + k + 1, k < out.size(); phases[0] is time a.
void phase_steps_to_dibits(std::span<const std::uint8_t> phases, std::int64_t a, std::int64_t b,
                           std::span<std::uint8_t> out);
std::vector<std::uint8_t> phase_steps_to_dibits(std::span<const std::uint8_t> phases, std::int64_t a,
                                                std::int64_t b, std::size_t n);

// Fixed-channel search over times b..c (c - b + 1 steps) with per-survivor phase tracking; the phase indices
// in ws.path.
const std::vector<std::uint8_t>& mlse_trellis_fixed(TrellisWorkspace& ws, std::span<const cfloat> x,
                                                    const OutputTable& table, std::int64_t a, std::int64_t b,
                                                    std::int64_t c);

namespace mlse_detail {


// Per-survivor phase tracker: next phasor and frequency term of a new state from its predecessor's.
inline void track_phase(cfloat y0, cfloat y1, cfloat r0, cfloat r1, float g, float w, cfloat phasor, float freq,
                        cfloat& next_phasor, float& next_freq) {
  float e = ((y0.imag() * r0.real() - y0.real() * r0.imag()) +
             g * (y1.imag() * r1.real() - y1.real() * r1.imag())) * w;
  e = e < -1.0f ? -1.0f : (e > 1.0f ? 1.0f : e);
  float f = freq + 0.02f * e;
  f = f < -0.3f ? -0.3f : (f > 0.3f ? 0.3f : f);
  const float theta = 0.2f * e + f;
  const float t2 = theta * theta;
  const float v = (t2 * 0.375f) * t2 + (t2 * -0.5f + 1.0f);
  const float rr = v, ri = theta * v;
  next_phasor = cfloat(phasor.real() * rr - phasor.imag() * ri, phasor.real() * ri + phasor.imag() * rr);
  next_freq = f;
}

void renormalise(std::span<cfloat> phasors);

}  // namespace mlse_detail

}  // namespace orvek::tavel
