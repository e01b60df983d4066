/*
 * Computes a channel's signal directly from its symbols at whatever instant is asked for. The
 * constructor of ChannelSynth turns symbols into accumulated phasors on a drifted and shifted time
 * axis; clean_at then sums the phasors near an instant, each weighted by the pulse table. add_to
 * calls it once per multipath tap, applies level, gaps and carrier rotation, and adds the result
 * to the caller's buffer. Since time is taken from the absolute sample index, consecutive blocks
 * join without a seam.
 */
#include "modulator.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numbers>

#include "base/invariant.h"

namespace orvek::txgen {

double rrc_pulse(double x, double beta) {
  constexpr double pi = std::numbers::pi;
  if (std::abs(x) < 1e-12) return 1.0 - beta + 4.0 * beta / pi;
  // The general formula is 0/0 here, because 1 - (4 beta x)^2 vanishes at |x| = 1/(4 beta), about
  // 0.714 symbols for beta 0.35. This is its limit, as the line above is for x = 0.
  if (std::abs(std::abs(x) - 1.0 / (4.0 * beta)) < 1e-12) {
    return beta / std::sqrt(2.0) *
           ((1.0 + 2.0 / pi) * std::sin(pi / (4.0 * beta)) + (1.0 - 2.0 / pi) * std::cos(pi / (4.0 * beta)));
  }
  const double num = std::sin(pi * x * (1.0 - beta)) + 4.0 * beta * x * std::cos(pi * x * (1.0 + beta));
  const double den = pi * x * (1.0 - (4.0 * beta * x) * (4.0 * beta * x));
  return num / den;
}

PulseTable::PulseTable(unsigned span, double beta) : span_(span), beta_(beta) {
  if (span == 0 || span > 32 || !(beta > 0.0 && beta <= 1.0)) broken_invariant("root-raised-cosine span or roll-off");
  // Both ends are included: span 8 gives 16385 points, with x = 0 at index 8192.
  const std::size_t n = 2 * span * kPointsPerSymbol + 1;
  table_.resize(n + 1, 0.0);  // one guard entry for the interpolation at the right edge
  for (std::size_t i = 0; i < n; ++i) {
    table_[i] = rrc_pulse(static_cast<double>(i) / kPointsPerSymbol - span, beta);
  }
}

double PulseTable::at(double x) const {
  // Instants that rounding put a hair outside the span still get the edge value, so that a symbol's tap set
  // does not depend on the last bit of the time arithmetic.
  const double end = 2.0 * span_ * kPointsPerSymbol;
  // Position in table steps: with span 8, x = 0.125 gives 8320 exactly, so the stored value is
  // returned without interpolation.
  double u = (x + span_) * kPointsPerSymbol;
  if (u < 0.0 && u > -kEdgeSlack * kPointsPerSymbol) u = 0.0;
  if (u > end && u < end + kEdgeSlack * kPointsPerSymbol) u = end;
  // Written as a negation so that NaN also gives 0 and never reaches the index conversion.
  if (!(u >= 0.0) || u > end) return 0.0;
  const auto i = static_cast<std::size_t>(u);
  const double f = u - static_cast<double>(i);
  return f == 0.0 ? table_[i] : table_[i] + f * (table_[i + 1] - table_[i]);
}

// The mask keeps the two low bits, so 0, 1, 2 and 3 turn by 45, 135, 225 and 315 degrees and
// higher bits have no effect.
std::complex<double> symbol_step(std::uint8_t v) {
  return std::polar(1.0, (2.0 * (v & 3u) + 1.0) * std::numbers::pi / 4.0);
}

// Keeps a reference to pulse, so the table must outlive the synth. period_ reads imp_, not the
// moved-from parameter, which relies on imp_ being declared before period_.
ChannelSynth::ChannelSynth(std::vector<Transmission> transmissions, Impairments impairments, const PulseTable& pulse)
    : imp_(std::move(impairments)), pulse_(pulse), period_((1.0 + imp_.drift_ppm * 1e-6) / kSymbolRate) {
  for (auto& t : transmissions) {
    // Drift scales the start time but not the timing offset: at 10 ppm a start at 1 s moves to
    // 1.00001 s before the offset is added.
    Run run{(t.start_s) * (1.0 + imp_.drift_ppm * 1e-6) + imp_.timing_offset_s, {}};
    run.phasors.reserve(t.symbols.size() + 1);
    std::complex<double> c = std::polar(1.0, t.start_phase);
    run.phasors.push_back(c);
    for (std::size_t i = 0; i < t.symbols.size(); ++i) {
      c *= symbol_step(t.symbols[i]);
      // Renormalise now and then so that long runs keep unit magnitude.
      if (i % 256 == 255) c /= std::abs(c);
      run.phasors.push_back(c);
    }
    runs_.push_back(std::move(run));
  }
  // clean_at searches by start time and gain_db_at stops at the first later step, so both need
  // this order.
  std::sort(runs_.begin(), runs_.end(), [](const Run& a, const Run& b) { return a.start_s < b.start_s; });
  std::sort(imp_.levels.begin(), imp_.levels.end(), [](const auto& a, const auto& b) { return a.at_s < b.at_s; });
}

// r counts the runs in time order after the constructor's sort, which need not be the order they
// were passed in.
double ChannelSynth::phasor_time(std::size_t r, std::size_t i) const {
  return runs_.at(r).start_s + static_cast<double>(i) * period_;
}

std::complex<double> ChannelSynth::clean_at(double t) const {
  std::complex<double> sum{};
  const double span = pulse_.span();
  // Runs are in time order and do not overlap: look back from the last run that has started.
  auto it = std::upper_bound(runs_.begin(), runs_.end(), t + span * period_,
                             [](double v, const Run& r) { return v < r.start_s; });
  while (it != runs_.begin()) {
    const Run& run = *--it;
    const double u = (t - run.start_s) / period_;  // in symbols from phasor 0
    // This run's last pulse has died away by t, and earlier runs ended sooner still, so the search
    // can stop.
    if (u > static_cast<double>(run.phasors.size() - 1) + span + PulseTable::kEdgeSlack) break;
    const double slack = PulseTable::kEdgeSlack;
    // Only phasors within the pulse's span contribute: for u = 100.25 and span 8 that is 93 to
    // 108. The slack keeps a phasor that sits exactly on the edge.
    const auto lo = static_cast<std::ptrdiff_t>(std::max(0.0, std::ceil(u - span - slack)));
    const auto hi = std::min(static_cast<std::ptrdiff_t>(run.phasors.size()) - 1,
                             static_cast<std::ptrdiff_t>(std::floor(u + span + slack)));
    for (std::ptrdiff_t i = lo; i <= hi; ++i) sum += run.phasors[static_cast<std::size_t>(i)] * pulse_.at(u - static_cast<double>(i));
  }
  return sum;
}

double ChannelSynth::gain_db_at(double t, bool& silent) const {
  silent = false;
  for (const Gap& g : imp_.gaps) {
    if (t >= g.start_s && t < g.start_s + g.length_s) silent = true;
  }
  double db = imp_.level_db;
  for (const LevelStep& s : imp_.levels) {
    if (s.at_s > t) break;
    // Steps are relative to level_db and do not add up: level -10 with steps of +3 and then -5
    // gives -7 and then -15.
    db = imp_.level_db + s.level_db;
  }
  return db;
}

void ChannelSynth::add_to(double rate, std::uint64_t first, double offset_hz,
                          std::span<std::complex<float>> out) const {
  constexpr double two_pi = 2.0 * std::numbers::pi;
  // NaN compares unequal to everything, so the first audible sample computes the gain; after that
  // pow runs only when the level changes.
  double cached_db = NAN;
  double gain = 0.0;
  for (std::size_t k = 0; k < out.size(); ++k) {
    const double t = static_cast<double>(first + k) / rate;
    bool silent = false;
    const double db = gain_db_at(t, silent);
    if (silent) continue;
    if (db != cached_db) {
      cached_db = db;
      gain = std::pow(10.0, db / 20.0);
    }
    std::complex<double> s{};
    if (imp_.taps.empty()) {
      s = clean_at(t);
    } else {
      for (const MultipathTap& tap : imp_.taps) s += tap.gain * clean_at(t - tap.delay_s);
    }
    if (s == std::complex<double>{}) continue;
    // Phases reduced to whole turns before the trigonometry so that long recordings keep full precision.
    if (imp_.iq_swap) {
      s *= std::polar(1.0, two_pi * std::fmod(imp_.cfo_hz * t, 1.0));
      s = {s.imag(), s.real()};
      s *= std::polar(gain, two_pi * std::fmod(offset_hz * t, 1.0));
    } else {
      s *= std::polar(gain, two_pi * std::fmod((imp_.cfo_hz + offset_hz) * t, 1.0));
    }
    out[k] += std::complex<float>(static_cast<float>(s.real()), static_cast<float>(s.imag()));
  }
}

}  // namespace orvek::txgen
