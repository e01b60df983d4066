#pragma once
// The HackRF device layer as the HackRF source uses it: list the boards, open one with all its settings, a
// receive stream with timed reads, and the three gain setters. Its texts are English; the source puts them
// inside its own Japanese messages. The form here runs over libhackrf (libhackrf_layer()); tests use the fake
// in sdr/fake/hackrf_fake.h.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sdr/source.h"

namespace orvek::sdr {

// A board's serial number: 128 bits, shown as 32 hexadecimal digits.
__extension__ using HackRfSerial = unsigned __int128;

// 32 lower-case hexadecimal digits, leading zeros kept (the form the boards report).
std::string hackrf_serial_text(HackRfSerial serial);
// One or more hexadecimal digits (either case, leading zeros allowed) with a value below 2^128, nothing else;
// none for anything else. The boards report 32 digits.
std::optional<HackRfSerial> parse_hackrf_serial_digits(std::string_view text);

// An error of the layer: the text users see inside the source's message.
template <class T>
using HackRfLayerResult = std::expected<T, std::string>;

inline constexpr const char* kHackRfNotFound = "no matching HackRF device found";
inline constexpr const char* kHackRfBusy = "HackRF device or USB resource is busy";
inline constexpr const char* kHackRfUnsupported = "operation is unsupported";

struct HackRfBoard {
  HackRfSerial serial = 0;
  std::string kind;  // "HackRF Jawbreaker", "HackRF One / HackRF Pro" or "rad1o"
  bool operator==(const HackRfBoard&) const = default;
};

struct HackRfOpenSettings {
  std::optional<HackRfSerial> serial;  // none: the first board listed
  std::uint64_t frequency_hz = 0;
  std::uint32_t sample_rate_hz = 0;
  std::uint8_t lna_db = 0;
  std::uint8_t vga_db = 0;
  bool amp = false;
  bool antenna_power = false;  // bias-T on the antenna port
};

inline constexpr std::uint64_t kHackRfMinFrequencyHz = 1'000'000;
inline constexpr std::uint64_t kHackRfMaxFrequencyHz = 6'000'000'000;
inline constexpr std::uint32_t kHackRfMinRateHz = 2'000'000;
inline constexpr std::uint32_t kHackRfMaxRateHz = 20'000'000;

// The layer's own refusal of a frequency or rate the board cannot take, checked before any USB traffic:
// "invalid configuration for frequency_hz: must be between 1 MHz and 6 GHz inclusive" and the like.
HackRfLayerResult<void> check_hackrf_settings(const HackRfOpenSettings& settings);

// A started or startable receive stream. Destroying it stops receiving; it must go before its device.
class HackRfRxStream {
 public:
  virtual ~HackRfRxStream() = default;
  virtual HackRfLayerResult<void> start() = 0;
  // Fills `out` completely, or as far as samples arrived before `deadline` (0 when none did): I and Q are the
  // board's signed bytes divided by 128. An error once the stream has stopped or failed.
  virtual HackRfLayerResult<std::size_t> read(std::span<Iq> out, std::chrono::steady_clock::time_point deadline) = 0;
  // Transfers lost because the reader fell behind and the stream's queue was full, cumulative.
  virtual std::uint64_t dropped_transfers() const = 0;
};

// An opened board with every setting applied. Destroying it switches the board off and closes it.
class HackRfDevice {
 public:
  virtual ~HackRfDevice() = default;
  virtual HackRfLayerResult<std::unique_ptr<HackRfRxStream>> create_rx_stream() = 0;
  virtual HackRfLayerResult<void> set_amp(bool on) = 0;
  virtual HackRfLayerResult<void> set_lna_gain(std::uint8_t db) = 0;
  virtual HackRfLayerResult<void> set_vga_gain(std::uint8_t db) = 0;
};

class HackRfLayer {
 public:
  virtual ~HackRfLayer() = default;
  virtual HackRfLayerResult<std::vector<HackRfBoard>> list() = 0;
  virtual HackRfLayerResult<std::unique_ptr<HackRfDevice>> open(const HackRfOpenSettings& settings) = 0;
};

// The layer over libhackrf; the library is initialised once per process, on first use.
HackRfLayer& libhackrf_layer();

}  // namespace orvek::sdr
