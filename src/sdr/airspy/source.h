#pragma once
// The source of the airspy device kind: one Airspy receiver chosen by serial, opened through the bound libairspy,
// run at the rate its plan gives with the software ppm correction, its float I/Q transfers converted to the
// wanted rate and delivered in whole blocks. The library pushes transfers from a thread of its own; a queue of 16
// blocks whose send never waits stands between that thread and the reader thread. Log target
// orvek_sdr::airspy::source.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "config/config.h"
#include "sdr/airspy/ffi.h"
#include "sdr/chunker.h"
#include "sdr/conditioner.h"
#include "sdr/source.h"
#include "sdr/tune.h"

namespace orvek::sdr {

inline constexpr std::string_view kAirspySourceLogTarget = "orvek_sdr::airspy::source";
inline constexpr std::size_t kAirspyQueueBlocks = 16;
// Larger transfers (or negative counts, read as unsigned) are malformed.
inline constexpr std::uint32_t kAirspyMaxTransferSamples = 0x400000;
inline constexpr std::uint32_t kAirspyMinTuneHz = 24'000'000;
inline constexpr std::uint32_t kAirspyMaxTuneHz = 1'750'000'000;
inline constexpr std::uint32_t kAirspyMaxRates = 256;

// The serials this process holds open, ascending; a serial is in the set from its open until its close. The
// opening holds the lock across the busy check, the library's open and the insertion.
struct AirspySerials {
  std::vector<std::uint64_t> snapshot() const;
  mutable std::mutex mutex;
  std::set<std::uint64_t> serials;
};
AirspySerials& open_airspy_serials();

// One opened device. Ending it closes the device, then removes its serial from the registry.
class AirspyDeviceGuard {
 public:
  AirspyDeviceGuard(const AirspyLib& lib, AirspySerials& serials, std::uint64_t serial, airspy_device* device)
      : lib_(lib), serials_(serials), serial_(serial), device_(device) {}
  ~AirspyDeviceGuard();
  AirspyDeviceGuard(const AirspyDeviceGuard&) = delete;
  AirspyDeviceGuard& operator=(const AirspyDeviceGuard&) = delete;

  const AirspyLib& lib() const { return lib_; }
  airspy_device* device() const { return device_; }

 private:
  const AirspyLib& lib_;
  AirspySerials& serials_;
  std::uint64_t serial_;
  airspy_device* device_;
};

using AirspyBlock = std::vector<Iq>;

// Shared with the library's thread at a fixed address for as long as it streams.
struct AirspyRxContext {
  explicit AirspyRxContext(Sender<AirspyBlock> sender) : blocks(std::move(sender)) {}
  Sender<AirspyBlock> blocks;
  std::atomic<std::uint64_t> drops{0};  // transfers the library reported losses before, and blocks a full queue lost
  std::atomic<bool> failed{false};      // a malformed transfer arrived; the stream was told to stop
};

// The callback given to airspy_start_rx; never waits. 0 to go on, -1 to make the library stop (a null transfer
// or context, a malformed transfer, or the reader gone).
int airspy_rx_callback(airspy_transfer* transfer);

// The configured serial trimmed of white space: 1 to 16 hexadecimal digits, nothing else; none otherwise.
std::optional<std::uint64_t> parse_airspy_serial(std::string_view text);

// One range per offered rate (minimum = maximum), in the device's order.
std::vector<RateRange> airspy_rate_ranges(std::span<const std::uint32_t> rates);

// "AirspyGain { lna: 5, mixer: 5, vga: 5, lna_agc: false, mixer_agc: false }".
std::string airspy_gain_text(const config::AirspyGain& gain);

// Steps above LNA 14, MIX 15 or VGA 15 are refused without a library call; otherwise both AGCs off, the three
// steps, then both AGCs to their wanted state; the first failure is returned.
IoResult<void> apply_airspy_gain(const AirspyLib& lib, airspy_device* device, const config::AirspyGain& gain);

class AirspySource final : public IqSource {
 public:
  AirspySource(std::unique_ptr<AirspyDeviceGuard> device, const RatePlan& plan, double sample_rate_hz,
               double center_freq_hz, MonotonicClock& clock);
  // The device is closed first (ending the library's thread), then the context and the queue are freed.
  ~AirspySource() override;

  // airspy_start_rx with the callback and the context.
  IoResult<void> start();

  IoResult<std::size_t> read_chunk(IqBlock& block) override;
  double sample_rate_hz() const override { return sample_rate_hz_; }
  double center_freq_hz() const override { return center_freq_hz_; }
  std::uint64_t dropped_total() const override { return rx_context_->drops.load(std::memory_order_relaxed); }
  IoResult<void> set_gain(const SourceGain& gain) override;
  void set_stop_flag(StopFlag flag) override { stop_flag_ = std::move(flag); }
  SourceCounters counters() const override { return counters_; }
  GainSteps gain_steps() const override { return {GainSteps::Airspy{}}; }

 private:
  ChunkStep step(std::span<Iq> rest);
  ChunkStep hand_out(std::span<Iq> rest);

  std::unique_ptr<AirspyDeviceGuard> device_;
  std::unique_ptr<AirspyRxContext> rx_context_;
  Receiver<AirspyBlock> blocks_;
  MonotonicClock& clock_;
  ChunkerState chunker_;
  std::vector<Iq> pending_;
  std::size_t pending_pos_ = 0;
  IqConditioner conditioner_;
  StopFlag stop_flag_;
  double sample_rate_hz_;
  double center_freq_hz_;
  SourceCounters counters_;
};

// What the opening takes from a radio's configuration.
struct AirspyOpenParams {
  std::string serial;
  std::uint64_t center_hz = 0;
  double ppm = 0;
  std::uint32_t sample_rate = 0;
  config::AirspyGain gain;
  bool bias_t = false;
};

// Where the opening gets the bound library from, asked only once the settings passed their checks.
using AirspyLibrarySource = std::function<IoResult<const AirspyLib*>()>;

IoResult<std::unique_ptr<IqSource>> open_airspy(const AirspyOpenParams& params, const AirspyLibrarySource& library,
                                                AirspySerials& serials, MonotonicClock& clock);
// The airspy row of the opener: the process's library and registry on the real clock.
IoResult<std::unique_ptr<IqSource>> open_airspy_radio(const config::RadioConfig& radio);

}  // namespace orvek::sdr
