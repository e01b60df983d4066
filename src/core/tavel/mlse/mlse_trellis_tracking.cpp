/*
 * Runs a 199-step trellis search over one slot in which the states hold their own channel taps,
 * phase and frequency. run() prepares the workspace, the starting taps and the symbol tables, then
 * calls step() once per symbol. A step derotates the observations, predicts them from the
 * predecessors' taps, scores four branches per state, lets acs_step pick survivors, and builds the
 * next phases and taps from those picks. Each stage reads planes the one before it filled, so
 * their order is fixed. Once all steps are done, trace_back produces the path from the workspace.
 */
#include "core/tavel/mlse/mlse_trellis_tracking.h"

#include <algorithm>
#include <array>

#include "base/invariant.h"
#include "core/tavel/burst.h"

namespace orvek::tavel {
namespace {

constexpr std::size_t kSteps = 199;

// Sync dibit forced on the step into slot time t, or -1.
int forced_dibit(std::int64_t t) {
  // Each window covers eight steps and indexes its pattern from zero: t = 83 reads
  // sync_pattern_a[3] and t = 151 reads sync_pattern_b[7].
  if (t >= 16 && t <= 23) return sync_pattern_a[static_cast<std::size_t>(t - 16)];
  if (t >= 80 && t <= 87) return sync_pattern_a[static_cast<std::size_t>(t - 80)];
  if (t >= 144 && t <= 151) return sync_pattern_b[static_cast<std::size_t>(t - 144)];
  return -1;
}

// The index wraps modulo 8. Callers pass 2 * dibit + odd, so the parity of a step selects the even
// or the odd points: dibit 3 is point 6 or point 7.
cfloat unit_point(unsigned n) {
  return cfloat(static_cast<float>(kConstRe[n & 7]), static_cast<float>(kConstIm[n & 7]));
}

// The inner loops over the states, on planes that never overlap (restrict lets them run in vector lanes; each
// lane computes what the plain loop computes). Built for 256-bit vectors as well, chosen at load time.
#define ORVEK_STATE_LOOP __attribute__((target_clones("avx2", "default")))
// Adds the complex product u * v to a running sum, one tap per call, so the caller has to clear ir
// and ii before the first tap.
ORVEK_STATE_LOOP void add_isi(float* __restrict ir, float* __restrict ii, const float* __restrict ur, const float* __restrict ui,
             const float* __restrict vr, const float* __restrict vi, std::size_t n) {
  for (std::size_t p = 0; p < n; ++p) {
    ir[p] = ir[p] + (ur[p] * vr[p] - ui[p] * vi[p]);
    ii[p] = ii[p] + (ur[p] * vi[p] + ui[p] * vr[p]);
  }
}

// The prediction for candidate symbol c is isi + u * c; it is kept in esr and esi because
// follow_survivors needs it again for the winning branch. With first set, b is overwritten, which
// discards the previous step's values; a second observation adds to it.
ORVEK_STATE_LOOP void branch_errors(const float* __restrict ir, const float* __restrict ii, const float* __restrict ur,
                   const float* __restrict ui, const float* __restrict pr, const float* __restrict pi, float cr,
                   float ci, float* __restrict esr, float* __restrict esi, float* __restrict b, bool first,
                   std::size_t n) {
  for (std::size_t p = 0; p < n; ++p) {
    const float re = ir[p] + (ur[p] * cr - ui[p] * ci);
    const float im = ii[p] + (ur[p] * ci + ui[p] * cr);
    esr[p] = re, esi[p] = im;
    const float dr = pr[p] - re, di = pi[p] - im;
    const float d = dr * dr + di * di;
    b[p] = first ? d : b[p] + d;
  }
}

// Next tap = predecessor's tap + x * conj(z), with the step size already folded into x. Reads go
// through pred while writes go by s2, and several new states can share a predecessor, so updating
// in place would read taps already overwritten.
ORVEK_STATE_LOOP void lms_update(const float* __restrict cr, const float* __restrict ci, float* __restrict nr, float* __restrict ni,
                const float* __restrict xr, const float* __restrict xim, const float* __restrict zr,
                const float* __restrict zi, const std::uint32_t* __restrict pred, std::size_t n) {
  for (std::size_t s2 = 0; s2 < n; ++s2) {
    const std::size_t p = pred[s2];
    nr[s2] = cr[p] + xr[s2] * zr[s2] + xim[s2] * zi[s2];
    ni[s2] = ci[p] + xim[s2] * zr[s2] - xr[s2] * zi[s2];
  }
}

// One search: the workspace's planes and the numbers every step shares.
class TrackingSearch {
 public:
  // Holds references and a view, not copies, so the workspace and the samples must outlive the
  // search. The sizes are read once here and must not change while it runs.
  TrackingSearch(TrellisWorkspace& ws, std::span<const cfloat> x, std::int64_t a, float mu, bool force)
      : ws_(ws), pl_(ws.tracking), x_(x), a_(a), mu_(mu), force_(force), L_(ws.memory), P_(ws.observations),
        S_(ws.states()) {}

  void run(const MlseTaps& taps) {
    ws_.reset(kSteps);
    start_taps(taps);
    build_symbol_tables();
    for (std::size_t k = 0; k < kSteps; ++k) step(k);
  }

 private:
  // Five tap rows per observation, so L_ can be at most 4; a tap 5 of observation 0 would land on
  // tap 0 of observation 1.
  std::size_t at(std::size_t o, std::size_t j) const { return (o * 5 + j) * S_; }

  // Every state starts with the acquisition's taps.
  void start_taps(const MlseTaps& taps) {
    for (auto* v : {&pl_.tap_re, &pl_.tap_im, &pl_.next_tap_re, &pl_.next_tap_im}) std::fill(v->begin(), v->end(), 0.0f);
    for (std::size_t o = 0; o < P_; ++o)
      for (std::size_t j = 0; j <= L_; ++j) {
        std::fill_n(pl_.tap_re.begin() + static_cast<std::ptrdiff_t>(at(o, j)), S_, static_cast<float>(taps[o][j].real()));
        std::fill_n(pl_.tap_im.begin() + static_cast<std::ptrdiff_t>(at(o, j)), S_, static_cast<float>(taps[o][j].imag()));
      }
  }

  // The symbols a state stands for, by step parity: X_old[par][j][p] (j = 1..L) before the step and
  // X_new[par][j][s] (j = 0..L-1) after it.
  void build_symbol_tables() {
    for (auto* v : {&pl_.old_re, &pl_.old_im, &pl_.new_re, &pl_.new_im}) std::fill(v->begin(), v->end(), 0.0f);
    for (std::size_t par = 0; par < 2; ++par)
      for (std::size_t j = 0; j <= L_; ++j)
        for (std::size_t s = 0; s < S_; ++s) {
          // The symbol j steps back belongs to step k - j, whose parity is (j + par) & 1. A state
          // packs its dibits in base 4 with the newest lowest: s = 6 holds 2 as the newest and 1
          // before it.
          const unsigned odd = static_cast<unsigned>((j + par) & 1);
          const std::size_t i = (par * 5 + j) * S_ + s;
          // Before the step the newest digit has age 1, hence the shift 2j - 2; after it the new
          // symbol has age 0, hence 2j. For s = 6 and par = 0, the old table's j = 1 gives point 5
          // and the new table's j = 0 gives point 4.
          if (j >= 1) {
            const cfloat u = unit_point(2 * static_cast<unsigned>((s >> (2 * j - 2)) & 3) + odd);
            pl_.old_re[i] = u.real(), pl_.old_im[i] = u.imag();
          }
          if (j < L_) {
            const cfloat u = unit_point(2 * static_cast<unsigned>((s >> (2 * j)) & 3) + odd);
            pl_.new_re[i] = u.real(), pl_.new_im[i] = u.imag();
          }
        }
  }

  void step(std::size_t k) {
    const std::int64_t t = static_cast<std::int64_t>(k) - 3;
    const std::size_t par = k & 1;
    // Two elements of x per symbol: with a = 0 the first step reads from x[10] and the last from
    // x[406]. The cast to unsigned relies on the range check in mlse_trellis_tracking.
    const std::size_t xi = static_cast<std::size_t>(2 * (a_ + t) + 16);
    const cfloat y0 = x_[xi];
    const cfloat y1 = P_ == 2 ? x_[xi + 1] : cfloat();
    const float energy = (y0.real() * y0.real() + y0.imag() * y0.imag()) + (y1.real() * y1.real() + y1.imag() * y1.imag());
    // A step whose observations are all zero gets weight 0 instead of a division by zero.
    const float w = energy > 0.0f ? 1.0f / energy : 0.0f;

    derotate(y0, y1);
    older_symbols(par);
    branch_metrics(t, par);
    // Every step keeps its own row of decisions, because the path is traced back only after the
    // last step.
    std::span<std::uint8_t> row(ws_.survivors.data() + k * S_, S_);
    acs_step(ws_.metric, ws_.branch, ws_.next_metric, row);
    follow_survivors(k, row, w);
    update_taps(par);
    // Happens after steps 31, 63 and so on up to 191, and before the swap, while next_phasor still
    // names the values just written.
    if (k % 32 == 31) mlse_detail::renormalise(ws_.next_phasor);
    std::swap(ws_.metric, ws_.next_metric);
    std::swap(ws_.phasor, ws_.next_phasor);
    std::swap(ws_.freq, ws_.next_freq);
    std::swap(pl_.tap_re, pl_.next_tap_re);
    std::swap(pl_.tap_im, pl_.next_tap_im);
  }

  // The step's observations turned back by each state's phasor.
  void derotate(cfloat y0, cfloat y1) {
    for (std::size_t p = 0; p < S_; ++p) {
      const cfloat z = ws_.phasor[p];
      // This is y * conj(z). The result is stored twice: as complex values for track_phase and as
      // split planes for the vector loops.
      ws_.y0[p] = cfloat(y0.real() * z.real() + y0.imag() * z.imag(), y0.imag() * z.real() - y0.real() * z.imag());
      ws_.y1[p] = cfloat(y1.real() * z.real() + y1.imag() * z.imag(), y1.imag() * z.real() - y1.real() * z.imag());
      pl_.y_re[p] = ws_.y0[p].real(), pl_.y_im[p] = ws_.y0[p].imag();
      pl_.y_re[S_ + p] = ws_.y1[p].real(), pl_.y_im[S_ + p] = ws_.y1[p].imag();
    }
  }

  // Older symbols' contribution, once per predecessor state and observation.
  void older_symbols(std::size_t par) {
    // This sum does not depend on the candidate symbol, so it is built once here and reused for
    // all four values of q.
    for (std::size_t o = 0; o < P_; ++o) {
      float* ir = pl_.isi_re.data() + o * S_;
      float* ii = pl_.isi_im.data() + o * S_;
      std::fill_n(ir, S_, 0.0f);
      std::fill_n(ii, S_, 0.0f);
      for (std::size_t j = 1; j <= L_; ++j) {
        const float* ur = pl_.tap_re.data() + at(o, j);
        const float* ui = pl_.tap_im.data() + at(o, j);
        const float* vr = pl_.old_re.data() + (par * 5 + j) * S_;
        const float* vi = pl_.old_im.data() + (par * 5 + j) * S_;
        add_isi(ir, ii, ur, ui, vr, vi, S_);
      }
    }
  }

  // Expected observation and squared error of every branch, the known sync dibits penalised when forced; then
  // the metrics in the branch order 4p + q that the add-compare-select step reads.
  void branch_metrics(std::int64_t t, std::size_t par) {
    const int sync = force_ ? forced_dibit(t) : -1;
    for (std::size_t q = 0; q < 4; ++q) {
      const cfloat cur = unit_point(static_cast<unsigned>(2 * q + par));
      const float cr = cur.real(), ci = cur.imag();
      float* b = pl_.branch_q.data() + q * S_;
      for (std::size_t o = 0; o < P_; ++o) {
        const float* ir = pl_.isi_re.data() + o * S_;
        const float* ii = pl_.isi_im.data() + o * S_;
        const float* ur = pl_.tap_re.data() + at(o, 0);
        const float* ui = pl_.tap_im.data() + at(o, 0);
        const float* pr = pl_.y_re.data() + o * S_;
        const float* pi = pl_.y_im.data() + o * S_;
        float* esr = pl_.exp_re.data() + (o * 4 + q) * S_;
        float* esi = pl_.exp_im.data() + (o * 4 + q) * S_;
        branch_errors(ir, ii, ur, ui, pr, pi, cr, ci, esr, esi, b, o == 0, S_);
      }
      // The penalty has to follow the loop over observations, since the first observation
      // overwrites b. It is finite, so a state whose incoming branches all break the sync still
      // gets a usable metric.
      if (sync >= 0) {
        const int required = 2 * sync + 1;
        for (std::size_t p = 0; p < S_; ++p) {
          // Phase step from the previous point to the candidate, modulo 8. At even t the candidate
          // is an odd point and the previous one even, hence + 1. For t = 16, q = 0 and p & 3 = 3
          // this gives -6 + 1 = -5, which wraps to 3, the step that dibit 1 requires.
          const int diff = 2 * (static_cast<int>(q) - static_cast<int>(p & 3));
          const int step = ((t & 1) == 0 ? diff + 1 : diff - 1) & 7;
          if (step != required) b[p] += 1000.0f;
        }
      }
    }
    // Transposes from one row per q to four entries per p: with 16 states, p = 5 and q = 2,
    // branch[22] takes branch_q[37].
    for (std::size_t p = 0; p < S_; ++p)
      for (std::size_t q = 0; q < 4; ++q) ws_.branch[4 * p + q] = pl_.branch_q[q * S_ + p];
  }

  // Per new state: its predecessor, the scaled error the tap update follows, the symbol that falls out, and
  // the phase tracker carried along the survivor.
  void follow_survivors(std::size_t k, std::span<const std::uint8_t> row, float w) {
    const float g = P_ == 2 ? 1.0f : 0.0f;
    // k - L_ is negative in the first steps; the conversion to unsigned keeps the lowest bit, so
    // the parity stays right.
    const unsigned drop_odd =
        static_cast<unsigned>(static_cast<std::uint64_t>(static_cast<std::int64_t>(k) - static_cast<std::int64_t>(L_)) & 1);
    for (std::size_t s2 = 0; s2 < S_; ++s2) {
      const std::size_t m = row[s2], q = s2 & 3;
      // Undoes the shift s2 = (4p + q) mod S_, where m is the oldest dibit of p, the one the shift
      // pushed out. With 16 states, s2 = 6 and m = 3 give q = 2 and p = 1 + 12 = 13.
      const std::size_t p = (s2 >> 2) + m * (S_ / 4);
      pl_.pred[s2] = static_cast<std::uint32_t>(p);
      const std::size_t i0 = q * S_ + p, i1 = (4 + q) * S_ + p;
      const cfloat e0v(pl_.exp_re[i0], pl_.exp_im[i0]);
      const cfloat e1v = P_ == 2 ? cfloat(pl_.exp_re[i1], pl_.exp_im[i1]) : cfloat();
      pl_.err_re[s2] = mu_ * (ws_.y0[p].real() - e0v.real()), pl_.err_im[s2] = mu_ * (ws_.y0[p].imag() - e0v.imag());
      pl_.err_re[S_ + s2] = P_ == 2 ? mu_ * (ws_.y1[p].real() - e1v.real()) : 0.0f;
      pl_.err_im[S_ + s2] = P_ == 2 ? mu_ * (ws_.y1[p].imag() - e1v.imag()) : 0.0f;
      const cfloat d = unit_point(static_cast<unsigned>(2 * m) + drop_odd);
      pl_.drop_re[s2] = d.real(), pl_.drop_im[s2] = d.imag();
      mlse_detail::track_phase(ws_.y0[p], ws_.y1[p], e0v, e1v, g, w, ws_.phasor[p], ws_.freq[p], ws_.next_phasor[s2],
                               ws_.next_freq[s2]);
    }
  }

  // Least-mean-squares tap update along each survivor.
  void update_taps(std::size_t par) {
    for (std::size_t o = 0; o < P_; ++o) {
      const float* xr = pl_.err_re.data() + o * S_;
      const float* xim = pl_.err_im.data() + o * S_;
      for (std::size_t j = 0; j <= L_; ++j) {
        const float* cr = pl_.tap_re.data() + at(o, j);
        const float* ci = pl_.tap_im.data() + at(o, j);
        float* nr = pl_.next_tap_re.data() + at(o, j);
        float* ni = pl_.next_tap_im.data() + at(o, j);
        // Taps 0 to L_ - 1 multiply symbols still present in the new state. The symbol for tap L_
        // has just left it, so it comes from the drop planes.
        const float* zr = j < L_ ? pl_.new_re.data() + (par * 5 + j) * S_ : pl_.drop_re.data();
        const float* zi = j < L_ ? pl_.new_im.data() + (par * 5 + j) * S_ : pl_.drop_im.data();
        lms_update(cr, ci, nr, ni, xr, xim, zr, zi, pl_.pred.data(), S_);
      }
    }
  }

  TrellisWorkspace& ws_;
  TrackingPlanes& pl_;
  std::span<const cfloat> x_;
  std::int64_t a_;
  float mu_;
  bool force_;
  std::size_t L_, P_, S_;
};

}  // namespace

const std::vector<std::uint8_t>& mlse_trellis_tracking(TrellisWorkspace& ws, std::span<const cfloat> x,
                                                       const MlseTaps& taps, std::int64_t a, float mu,
                                                       bool force_sync) {
  const std::size_t P = ws.observations;
  // The first index read is 2 * (a - 3) + 16, so a must be at least -5. With a = 0 and two
  // observations the last index is 407, so x needs 408 elements.
  if (2 * (a - 3) + 16 < 0 || static_cast<std::size_t>(2 * (a + 195) + 16 + (P == 2 ? 1 : 0)) >= x.size())
    broken_invariant("mlse_trellis_tracking: x too short");
  TrackingSearch(ws, x, a, mu, force_sync).run(taps);
  return trace_back(ws, -3, kSteps);
}

}  // namespace orvek::tavel
