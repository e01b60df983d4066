#pragma once
// The source of the hack_rf device kind: a HackRF board chosen by serial, run through the HackRF device layer at
// the rate its plan gives, tuned with the software ppm correction, its samples converted to the wanted rate and
// delivered in whole blocks. Log target orvek_sdr::hackrf.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "config/config.h"
#include "sdr/chunker.h"
#include "sdr/conditioner.h"
#include "sdr/platform/hackrf_layer.h"
#include "sdr/source.h"
#include "sdr/tune.h"

namespace orvek::sdr {

inline constexpr std::string_view kHackRfLogTarget = "orvek_sdr::hackrf";

// The configured serial text: trimmed of white space, an optional "+", then hexadecimal digits with a value below
// 2^128; none for anything else.
std::optional<HackRfSerial> parse_hackrf_serial(std::string_view text);

// The plan for the wanted rate within the board's 2 to 20 MHz, or none.
std::optional<RatePlan> hackrf_rate_plan(double wanted_hz);

// centre / (1 + ppm x 1e-6), to the nearest hertz (halves away from zero, saturated); the centre itself when ppm
// is not finite or the divisor is not above 0.
std::uint64_t hackrf_tune_hz(double center_hz, double ppm);

// The gain checks shared by opening and set_gain: LNA 0 to 40 dB in 8 dB steps, VGA 0 to 62 dB in 2 dB steps.
IoResult<void> check_hackrf_gain(std::uint8_t lna_db, std::uint8_t vga_db);

class HackRfSource final : public IqSource {
 public:
  // Everything the opening settled; the device and stream are open and started.
  HackRfSource(std::unique_ptr<HackRfDevice> device, std::unique_ptr<HackRfRxStream> stream, const RatePlan& plan,
               double sample_rate_hz, double center_freq_hz, MonotonicClock& clock);
  // The stream is stopped and released first, then the board is switched off and closed.
  ~HackRfSource() override;

  IoResult<std::size_t> read_chunk(IqBlock& block) override;
  double sample_rate_hz() const override { return sample_rate_hz_; }
  double center_freq_hz() const override { return center_freq_hz_; }
  // Blocks dropped by the chunker (never here) and transfers the layer's queue dropped behind a slow reader.
  std::uint64_t dropped_total() const override;
  IoResult<void> set_gain(const SourceGain& gain) override;
  void set_stop_flag(StopFlag flag) override { stop_flag_ = std::move(flag); }
  SourceCounters counters() const override { return counters_; }
  GainSteps gain_steps() const override { return {GainSteps::HackRf{}}; }

 private:
  ChunkStep step(std::span<Iq> rest);
  ChunkStep hand_out(std::span<Iq> rest);

  std::unique_ptr<HackRfDevice> device_;
  std::unique_ptr<HackRfRxStream> rx_stream_;
  MonotonicClock& clock_;
  ChunkerState chunker_;
  std::vector<Iq> scratch_;
  std::vector<Iq> pending_;
  std::size_t pending_pos_ = 0;
  IqConditioner conditioner_;
  StopFlag stop_flag_;
  double sample_rate_hz_;
  double center_freq_hz_;
  SourceCounters counters_;
};

// What the opening takes from a radio's configuration.
struct HackRfOpenParams {
  std::string serial;
  double center_hz = 0;
  std::uint32_t sample_rate = 0;
  double ppm = 0;
  bool amp = false;
  std::uint8_t lna_db = 0;
  std::uint8_t vga_db = 0;
  bool bias_t = false;
};

// Opens the board through `layer`; `clock` gives the read deadlines.
IoResult<std::unique_ptr<IqSource>> open_hackrf(const HackRfOpenParams& params, HackRfLayer& layer,
                                                MonotonicClock& clock);
// The hack_rf row of the opener: the device and gain of `config` must both be of the hack_rf kind.
IoResult<std::unique_ptr<IqSource>> open_hackrf(const config::RadioConfig& config, HackRfLayer& layer,
                                                MonotonicClock& clock);
// The same through libhackrf on the real clock: the opener's row.
IoResult<std::unique_ptr<IqSource>> open_hackrf_radio(const config::RadioConfig& config);

}  // namespace orvek::sdr
