#pragma once
// The receiver's whole band as one averaged power spectrum per IQ block: 1024 bins in dB, published as a
// waterfall row, and from the same spectrum, per channel, whether a carrier stands out of the noise in the
// channel's band (so that the decode loops can skip quiet downlink channels).
//
// One analyser per decode thread: the FFT plan and the window are made once, each block reuses the work buffers.
// Every bin is averaged over the block's whole 1024-sample segments (Hann window, unnormalised transform), the
// zero frequency at bin 512, and never below −120 dB.

#include <array>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engine/events.h"

namespace orvek::engine {

inline constexpr std::size_t kSpectrumBins = 1024;
inline constexpr float kSpectrumFloorDb = -120.0f;
// Index of the noise floor in the ascending bins: the 257th smallest.
inline constexpr std::size_t kNoiseFloorIndex = 256;
// A channel's band is its frequency ± this, widened or narrowed to whole bins.
inline constexpr double kCarrierHalfBandHz = 1500.0;
// A band whose mean power stands this far over the noise floor holds a carrier.
inline constexpr float kCarrierMarginDb = 5.0f;

class SpectrumAnalyzer {
 public:
  // Makes the FFT plan under the process's FFTW planner lock. Never fails: FFTW always finds a plan for 1024
  // points. `vector_kernels` off keeps the window and power sums on the plain loops (the same results, which
  // the tests compare); on, they use AVX-512 or AVX2 where the processor has it.
  explicit SpectrumAnalyzer(bool vector_kernels = true);
  ~SpectrumAnalyzer();
  SpectrumAnalyzer(const SpectrumAnalyzer&) = delete;
  SpectrumAnalyzer& operator=(const SpectrumAnalyzer&) = delete;

  // The periodic Hann window, w[i] = 0.5 − 0.5 cos(2πi / 1024) in f32.
  const std::array<float, kSpectrumBins>& window() const { return window_; }

  // Computes the spectrum of `block` (any length; a block shorter than 1024 samples is padded with zeros, the
  // samples after the last whole segment of a longer one are left out) into bins() and noise_floor().
  void compute(std::span<const std::complex<float>> block);

  // The last computed spectrum (dB, lowest frequency first; empty after take_bins) and its noise floor.
  const std::vector<float>& bins() const { return bins_; }
  float noise_floor() const { return noise_floor_; }
  // Hands the bins over (to a waterfall row); the next compute makes a fresh vector.
  std::vector<float> take_bins() { return std::move(bins_); }

 private:
  // The plan is bound to work_'s address, so the analyser is neither copied nor moved.
  void* plan_ = nullptr;  // fftwf_plan, kept opaque so that users need no FFTW header
  alignas(64) std::array<std::complex<float>, kSpectrumBins> work_;  // the windowed segment
  alignas(64) std::array<std::complex<float>, kSpectrumBins> out_;   // its transform
  std::array<float, kSpectrumBins> window_;
  std::array<float, 2 * kSpectrumBins> window2_;  // each coefficient twice, for interleaved parts
  alignas(32) std::array<double, kSpectrumBins> acc_;  // power sums, in the order add_powers keeps them
  std::array<float, kSpectrumBins> sorted_;
  std::vector<float> bins_;
  float noise_floor_ = kSpectrumFloorDb;
  bool avx2_ = false;
};

// What the spectrum says about one channel's band.
struct CarrierReading {
  bool measured = false;  // the step looked at the channel's band (always, once a spectrum exists)
  bool present = false;   // a carrier, or the band is not wholly inside the spectrum
  bool operator==(const CarrierReading&) const = default;
};

// The bins of a channel's band: lo … hi inclusive, before the check that both lie inside the spectrum.
struct CarrierBand {
  std::int64_t lo = 0;
  std::int64_t hi = 0;
  bool operator==(const CarrierBand&) const = default;
};

// The channel's band for a receiver tuned to `center_hz` at `sample_rate`; the offset is taken in f64, so a
// channel below the centre lies below bin 512. A rate or a frequency that gives no finite bin counts as a band
// outside the spectrum.
CarrierBand carrier_band(std::uint64_t freq_hz, std::uint64_t center_hz, double sample_rate);

// The carrier reading of a channel on `bins` with their `noise_floor`: a band reaching outside the spectrum
// counts as a carrier; otherwise a carrier when the band's linear mean power is at least 5.0 dB over the floor.
CarrierReading read_carrier(std::span<const float> bins, float noise_floor, std::uint64_t freq_hz,
                            std::uint64_t center_hz, double sample_rate);

// One channel's frequency and its two flags as the decode loop keeps them. The step only ever sets the flags:
// `carrier_present` stays set until the decode loop reads and clears it, so a carrier in any block since the
// last decode counts.
struct SpectrumChannel {
  std::uint64_t freq_hz = 0;
  bool* carrier_measured = nullptr;
  bool* carrier_present = nullptr;
};

// The width the bins cover: the rate with its fraction dropped, saturated to 0 … 4294967295 (NaN gives 0).
std::uint32_t span_hz_of(double sample_rate);

// The decode thread's spectrum step for one block: computes the spectrum, sets every channel's carrier flags,
// and publishes the waterfall row (seq = the block counter, the bins handed over). A row nobody receives is
// dropped silently.
void spectrum_step(SpectrumAnalyzer& analyzer, std::span<const std::complex<float>> block, std::uint64_t center_hz,
                   double sample_rate, std::span<const SpectrumChannel> channels, std::uint64_t block_seq,
                   const std::string& radio_id, EngineEventSender& events);

// The step's second half, on the analyzer's last compute: the carrier flags and the waterfall row. The decode
// thread computes a block's spectrum ahead, while the channels still decode the one before it, and publishes it
// when the block's own turn comes.
void spectrum_publish(SpectrumAnalyzer& analyzer, std::uint64_t center_hz, double sample_rate,
                      std::span<const SpectrumChannel> channels, std::uint64_t block_seq, const std::string& radio_id,
                      EngineEventSender& events);

}  // namespace orvek::engine
