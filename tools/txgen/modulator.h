#pragma once
// pi/4-shifted differential QPSK with a root-raised-cosine pulse, synthesised directly at any sample rate.
// Every symbol is a phasor at its own instant, so timing offsets, clock drift and multipath delays are exact
// (no resampling stage), and the same code makes the 38400 S/s channel baseband and the wideband mix.

#include <complex>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace orvek::txgen {

inline constexpr double kSymbolRate = 4800.0;
inline constexpr double kChannelRate = 38400.0;
inline constexpr double kRolloff = 0.35;

// Unit-energy root-raised-cosine pulse at x symbol periods (T = 1), roll-off beta in (0, 1].
double rrc_pulse(double x, double beta);

// The pulse truncated to |x| <= span symbols, tabulated finely and read by linear interpolation. Instants on
// the grid of 1/1024 symbol (every sample of an 8-sample-per-symbol stream) read exact pulse values.
class PulseTable {
 public:
  static constexpr unsigned kPointsPerSymbol = 1024;
  static constexpr double kEdgeSlack = 1e-9;  // symbols

  // span: 1..32 symbols on each side; beta: roll-off in (0, 1].
  PulseTable(unsigned span, double beta);

  unsigned span() const { return span_; }
  double beta() const { return beta_; }
  // Pulse at x symbol periods; 0 outside the span.
  double at(double x) const;

 private:
  unsigned span_;
  double beta_;
  std::vector<double> table_;
};

// Phase step of quadrant symbol v (0..3): (2v + 1) * 45 degrees.
std::complex<double> symbol_step(std::uint8_t v);

// A run of consecutive symbols: phasor 0 (the reference before the first step) at `start_s`, phasor i + 1 one
// symbol after phasor i and advanced by the step of symbols[i].
struct Transmission {
  double start_s = 0.0;
  double start_phase = 0.0;  // radians, phase of phasor 0
  std::vector<std::uint8_t> symbols;
};

struct MultipathTap {
  double delay_s = 0.0;
  std::complex<double> gain{1.0, 0.0};
};

struct LevelStep {
  double at_s = 0.0;
  double level_db = 0.0;  // from this instant on
};

struct Gap {
  double start_s = 0.0;
  double length_s = 0.0;  // nothing is received in [start, start + length)
};

struct Impairments {
  double level_db = 0.0;          // amplitude of the received channel, 0 dB = unit symbol power
  double cfo_hz = 0.0;            // carrier frequency offset
  double timing_offset_s = 0.0;   // every symbol instant moves by this
  double drift_ppm = 0.0;         // transmitter symbol clock error: instants scale by (1 + drift)
  std::vector<MultipathTap> taps; // empty: a single direct path
  bool iq_swap = false;           // spectrum inversion of the channel
  std::vector<LevelStep> levels;  // level changes relative to level_db, in time order
  std::vector<Gap> gaps;
};

// One received channel: the transmissions through the impairments, evaluated at any instant.
class ChannelSynth {
 public:
  // The fast road's blocks: kLanes outputs from the phasors of symbols m0 - 8 .. m0 + 9.
  static constexpr std::size_t kLanes = 8;
  static constexpr std::ptrdiff_t kFirstTap = -8, kTaps = 18;

  ChannelSynth(std::vector<Transmission> transmissions, Impairments impairments, const PulseTable& pulse);

  // out[k] += signal at instant (first + k) / rate, mixed up by `offset_hz` (0 for the channel baseband).
  void add_to(double rate, std::uint64_t first, double offset_hz, std::span<std::complex<float>> out) const;

  // The same signal as add_to within float rounding (far below a quantisation step), many times faster at the
  // wideband rates. Without drift the symbol instants fall on the output grid with the rate's period, so every
  // pulse weight comes from a table built once; with drift it is add_to. Not for concurrent use of one synth.
  void add_to_fast(double rate, std::uint64_t first, double offset_hz, std::span<std::complex<float>> out) const;

  // Instant of phasor i of transmission r (after timing offset and drift).
  double phasor_time(std::size_t r, std::size_t i) const;

 private:
  std::complex<double> clean_at(double t) const;
  std::complex<double> run_at(std::size_t r, double t) const;

  // Pulse weights for blocks of kLanes outputs at one rate and one fractional symbol offset.
  struct WeightTable {
    double rate = 0.0, offset = 0.0;   // offset: symbol offset of the run's phasor 0 modulo whole symbols
    std::uint64_t period = 0;          // outputs per `symbols` symbols
    std::uint64_t symbols = 0;
    std::vector<std::int64_t> base;    // per block phase: floor of the first output's symbol position
    std::vector<float> weights;        // per block phase, tap, lane
  };
  const WeightTable& weight_table(double rate, double offset) const;
  void add_run_fast(std::size_t r, double delay_s, std::complex<double> gain, double rate, std::uint64_t first,
                    std::span<std::complex<float>> clean) const;
  double gain_db_at(double t, bool& silent) const;

  struct Run {
    double start_s;
    std::vector<std::complex<double>> phasors;
  };
  std::vector<Run> runs_;
  Impairments imp_;
  const PulseTable& pulse_;
  double period_;  // symbol period after drift
  mutable std::vector<WeightTable> tables_;
  mutable std::vector<std::complex<float>> scratch_;
  mutable std::vector<std::vector<std::complex<float>>> run_phasors_;  // float copies for the fast path
};

}  // namespace orvek::txgen
