// The fast road of ChannelSynth for wideband recordings. Without drift, output k sits at symbol position
// u = k * Q / P - c (P outputs per Q symbols, c the run's offset), so the pulse weights of a block of outputs
// depend only on the block's place in the period: they are tabulated once per rate and fractional offset, and
// each output is a short dot product of the run's phasors with a row of the table.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <numeric>
#include <optional>

#include "modulator.h"

namespace orvek::txgen {
namespace {

// Outputs per symbol period of the grid, when it is small enough to tabulate.
struct Grid {
  std::uint64_t period = 0, symbols = 0;
};

std::optional<Grid> grid_of(double rate) {
  if (!(rate > 0) || rate != std::floor(rate) || rate > 1e9) return std::nullopt;
  const auto r = static_cast<std::uint64_t>(rate);
  const auto s = static_cast<std::uint64_t>(kSymbolRate);
  const std::uint64_t g = std::gcd(r, s);
  Grid grid{r / g, s / g};
  if (grid.period % 8 != 0 || grid.period > (1u << 16) || 8 * grid.symbols >= grid.period) return std::nullopt;
  return grid;
}

constexpr std::size_t kBlockLanes = 8;
constexpr std::ptrdiff_t kBlockTaps = 18;

// The pulse sum of one block of outputs: phasors p (interleaved re/im) against the block's weights, tap by tap
// in the same order on every machine (no fused multiply-add), so the clones give identical results.
typedef float Lanes __attribute__((vector_size(kBlockLanes * sizeof(float))));

__attribute__((target_clones("avx2", "default"))) void block_sum(const float* w, const float* p, float* yr,
                                                                    float* yi) {
  Lanes ar = {}, ai = {};
  for (std::ptrdiff_t d = 0; d < kBlockTaps; ++d) {
    Lanes wd;
    std::memcpy(&wd, w + d * static_cast<std::ptrdiff_t>(kBlockLanes), sizeof wd);
    ar += p[2 * d] * wd;
    ai += p[2 * d + 1] * wd;
  }
  std::memcpy(yr, &ar, sizeof ar);
  std::memcpy(yi, &ai, sizeof ai);
}

// out += clean * g * step over interleaved re/im pairs; sr and si hold each step's parts twice, once per pair
// member.
__attribute__((target_clones("avx2", "default"))) void mix_block(const float* clean, float gr, float gi,
                                                                    const float* sr, const float* si,
                                                                    std::size_t pairs, float* out) {
  const Lanes sign = {-1, 1, -1, 1, -1, 1, -1, 1};
  const std::size_t lanes = kBlockLanes;
  std::size_t i = 0;
  for (; i + lanes <= 2 * pairs; i += lanes) {
    Lanes c, a, b, o;
    std::memcpy(&c, clean + i, sizeof c);
    std::memcpy(&a, sr + i, sizeof a);
    std::memcpy(&b, si + i, sizeof b);
    std::memcpy(&o, out + i, sizeof o);
    const Lanes rr = a * gr - b * gi, ri = a * gi + b * gr;
    const Lanes swapped = __builtin_shuffle(c, (__attribute__((vector_size(32))) int){1, 0, 3, 2, 5, 4, 7, 6});
    o += c * rr + swapped * ri * sign;
    std::memcpy(out + i, &o, sizeof o);
  }
  for (; i < 2 * pairs; i += 2) {
    const float rr = sr[i] * gr - si[i] * gi, ri = sr[i] * gi + si[i] * gr;
    const float cr = clean[i], ci = clean[i + 1];
    out[i] += cr * rr - ci * ri;
    out[i + 1] += ci * rr + cr * ri;
  }
}

}  // namespace

static_assert(ChannelSynth::kLanes == kBlockLanes && ChannelSynth::kTaps == kBlockTaps);

const ChannelSynth::WeightTable& ChannelSynth::weight_table(double rate, double offset) const {
  for (const WeightTable& t : tables_)
    if (t.rate == rate && t.offset == offset) return t;
  const Grid g = *grid_of(rate);
  WeightTable t;
  t.rate = rate;
  t.offset = offset;
  t.period = g.period;
  t.symbols = g.symbols;
  const std::size_t phases = g.period / kLanes;
  t.base.resize(phases);
  t.weights.resize(phases * kTaps * kLanes);
  const double step = static_cast<double>(g.symbols) / static_cast<double>(g.period);
  for (std::size_t b = 0; b < phases; ++b) {
    const double v0 = static_cast<double>(b * kLanes) * step - offset;
    const auto m = static_cast<std::int64_t>(std::floor(v0));
    t.base[b] = m;
    for (std::ptrdiff_t d = 0; d < kTaps; ++d) {
      for (std::size_t j = 0; j < kLanes; ++j) {
        const double v = static_cast<double>(b * kLanes + j) * step - offset;
        t.weights[(b * kTaps + static_cast<std::size_t>(d)) * kLanes + j] =
            static_cast<float>(pulse_.at(v - static_cast<double>(m + kFirstTap + d)));
      }
    }
  }
  tables_.push_back(std::move(t));
  return tables_.back();
}

std::complex<double> ChannelSynth::run_at(std::size_t r, double t) const {
  const Run& run = runs_[r];
  const double span = pulse_.span();
  const double slack = PulseTable::kEdgeSlack;
  const double u = (t - run.start_s) / period_;
  std::complex<double> sum{};
  if (u > static_cast<double>(run.phasors.size() - 1) + span + slack || u < -span - slack) return sum;
  const auto lo = static_cast<std::ptrdiff_t>(std::max(0.0, std::ceil(u - span - slack)));
  const auto hi = std::min(static_cast<std::ptrdiff_t>(run.phasors.size()) - 1,
                           static_cast<std::ptrdiff_t>(std::floor(u + span + slack)));
  for (std::ptrdiff_t i = lo; i <= hi; ++i)
    sum += run.phasors[static_cast<std::size_t>(i)] * pulse_.at(u - static_cast<double>(i));
  return sum;
}

void ChannelSynth::add_run_fast(std::size_t r, double delay_s, std::complex<double> gain, double rate,
                                std::uint64_t first, std::span<std::complex<float>> clean) const {
  const Run& run = runs_[r];
  if (run_phasors_.size() != runs_.size()) run_phasors_.resize(runs_.size());
  std::vector<std::complex<float>>& ph = run_phasors_[r];
  if (ph.empty()) ph.assign(run.phasors.begin(), run.phasors.end());
  const auto n_ph = static_cast<std::int64_t>(ph.size());

  const double c = (run.start_s + delay_s) * kSymbolRate;
  const double c_int = std::floor(c);
  const WeightTable& tbl = weight_table(rate, c - c_int);
  const auto shift = static_cast<std::int64_t>(c_int);
  const double span = pulse_.span() + 1.0;

  // Outputs outside [k_lo, k_hi] are beyond every pulse of the run.
  const double per_symbol = rate / kSymbolRate;
  const double k_lo_d = std::max(0.0, std::floor((c - span) * per_symbol));
  const double k_hi_d = std::ceil((c + static_cast<double>(n_ph) + span) * per_symbol);
  const std::uint64_t end = first + clean.size();
  if (k_hi_d < static_cast<double>(first) || k_lo_d >= static_cast<double>(end)) return;
  const std::uint64_t k_lo = std::max<std::uint64_t>(first, static_cast<std::uint64_t>(k_lo_d) / kLanes * kLanes);
  const std::uint64_t k_hi = std::min<std::uint64_t>(end, static_cast<std::uint64_t>(k_hi_d) + 1);

  const auto gr = static_cast<float>(gain.real()), gi = static_cast<float>(gain.imag());
  const std::uint64_t kb0 = k_lo / kLanes * kLanes;
  const std::size_t phases = tbl.base.size();
  std::size_t b = static_cast<std::size_t>((kb0 % tbl.period) / kLanes);
  std::int64_t period_base = static_cast<std::int64_t>(kb0 / tbl.period * tbl.symbols) - shift;
  for (std::uint64_t kb = kb0; kb < k_hi; kb += kLanes) {
    if (b == phases) {
      b = 0;
      period_base += static_cast<std::int64_t>(tbl.symbols);
    }
    const std::size_t phase = b++;
    const std::int64_t m = period_base + tbl.base[phase];
    const bool whole_block = kb >= first && kb + kLanes <= end;
    if (whole_block && m + kFirstTap >= 0 && m + kFirstTap + kTaps <= n_ph) {
      const float* w = &tbl.weights[phase * kTaps * kLanes];
      const std::complex<float>* p = &ph[static_cast<std::size_t>(m + kFirstTap)];
      float yr[kLanes], yi[kLanes];
      block_sum(w, reinterpret_cast<const float*>(p), yr, yi);
      // Written out: the library's complex product checks for NaN on every call.
      float* c = reinterpret_cast<float*>(&clean[kb - first]);
      for (std::size_t j = 0; j < kLanes; ++j) {
        c[2 * j] += gr * yr[j] - gi * yi[j];
        c[2 * j + 1] += gr * yi[j] + gi * yr[j];
      }
    } else if (m + kFirstTap + kTaps > 0 && m + kFirstTap < n_ph) {
      // The run's first and last symbols, and a chunk's edges: the exact sum.
      for (std::uint64_t k = std::max(kb, first); k < std::min(kb + kLanes, end); ++k)
        clean[k - first] += std::complex<float>(gain * run_at(r, static_cast<double>(k) / rate - delay_s));
    }
  }
}

void ChannelSynth::add_to_fast(double rate, std::uint64_t first, double offset_hz,
                               std::span<std::complex<float>> out) const {
  if (imp_.drift_ppm != 0.0 || !grid_of(rate)) {
    add_to(rate, first, offset_hz, out);
    return;
  }
  scratch_.assign(out.size(), {});
  const std::span<std::complex<float>> clean(scratch_);
  if (imp_.taps.empty()) {
    for (std::size_t r = 0; r < runs_.size(); ++r) add_run_fast(r, 0.0, 1.0, rate, first, clean);
  } else {
    for (const MultipathTap& tap : imp_.taps)
      for (std::size_t r = 0; r < runs_.size(); ++r) add_run_fast(r, tap.delay_s, tap.gain, rate, first, clean);
  }

  // Mixing: the exact phasor at the start of every block of kMix outputs, rotated by tabulated steps within it.
  constexpr double two_pi = 2.0 * std::numbers::pi;
  constexpr std::size_t kMix = 64;
  const double f_a = imp_.iq_swap ? imp_.cfo_hz : imp_.cfo_hz + offset_hz;
  const double f_b = imp_.iq_swap ? offset_hz : 0.0;
  std::complex<double> step_a[kMix], step_b[kMix];
  float step_r[2 * kMix], step_i[2 * kMix];
  for (std::size_t j = 0; j < kMix; ++j) {
    step_a[j] = std::polar(1.0, two_pi * f_a * static_cast<double>(j) / rate);
    step_b[j] = std::polar(1.0, two_pi * f_b * static_cast<double>(j) / rate);
    step_r[2 * j] = step_r[2 * j + 1] = static_cast<float>(step_a[j].real());
    step_i[2 * j] = step_i[2 * j + 1] = static_cast<float>(step_a[j].imag());
  }
  // Without gaps and level steps the gain is one number and the whole block is one rotation per output.
  const bool steady = imp_.gaps.empty() && imp_.levels.empty();
  const double steady_gain = std::pow(10.0, imp_.level_db / 20.0);
  double cached_db = NAN, gain = 0.0;
  for (std::size_t k0 = 0; k0 < out.size(); k0 += kMix) {
    const std::size_t n = std::min(kMix, out.size() - k0);
    const double t0 = static_cast<double>(first + k0) / rate;
    const std::complex<double> base_a = std::polar(1.0, two_pi * std::fmod(f_a * t0, 1.0));
    if (steady && !imp_.iq_swap) {
      const std::complex<double> g = base_a * steady_gain;
      mix_block(reinterpret_cast<const float*>(&clean[k0]), static_cast<float>(g.real()), static_cast<float>(g.imag()),
                step_r, step_i, n, reinterpret_cast<float*>(&out[k0]));
      continue;
    }
    const std::complex<double> base_b = std::polar(1.0, two_pi * std::fmod(f_b * t0, 1.0));
    for (std::size_t j = 0; j < n; ++j) {
      const std::size_t k = k0 + j;
      std::complex<double> s(clean[k]);
      if (s == std::complex<double>{}) continue;
      bool silent = false;
      const double db = gain_db_at(static_cast<double>(first + k) / rate, silent);
      if (silent) continue;
      if (db != cached_db) {
        cached_db = db;
        gain = std::pow(10.0, db / 20.0);
      }
      s *= base_a * step_a[j];
      if (imp_.iq_swap) {
        s = {s.imag(), s.real()};
        s *= base_b * step_b[j];
      }
      s *= gain;
      out[k] += std::complex<float>(static_cast<float>(s.real()), static_cast<float>(s.imag()));
    }
  }
}

}  // namespace orvek::txgen
