/*
 * Converts HackRF serials between 128-bit numbers and hexadecimal text, and range-checks the
 * tuning frequency and sample rate before a board is opened. Nothing here touches USB or keeps
 * state.
 */
#include "sdr/platform/hackrf_layer.h"

#include <fmt/format.h>

namespace orvek::sdr {

// Each 64-bit half is padded to 16 digits on its own, so serial 1 prints as 31 zeros and a 1.
std::string hackrf_serial_text(HackRfSerial serial) {
  return fmt::format("{:016x}{:016x}", static_cast<std::uint64_t>(serial >> 64), static_cast<std::uint64_t>(serial));
}

std::optional<HackRfSerial> parse_hackrf_serial_digits(std::string_view text) {
  if (text.empty()) return std::nullopt;
  HackRfSerial value = 0;
  int significant = 0;
  for (char c : text) {
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    // Leading zeros add nothing; a 33rd significant digit would not fit in 128 bits.
    if (significant > 0 || digit != 0) ++significant;
    if (significant > 32) return std::nullopt;
    // Each digit shifts the earlier ones up four bits: "1f" gives 1, then 1 * 16 + 15 = 31.
    value = (value << 4) | digit;
  }
  return value;
}

HackRfLayerResult<void> check_hackrf_settings(const HackRfOpenSettings& settings) {
  auto refuse = [](const char* name, const char* reason) -> HackRfLayerResult<void> {
    return std::unexpected(fmt::format("invalid configuration for {}: {}", name, reason));
  };
  // Both limits are themselves accepted; serial and gains are not checked here.
  if (settings.frequency_hz < kHackRfMinFrequencyHz || settings.frequency_hz > kHackRfMaxFrequencyHz)
    return refuse("frequency_hz", "must be between 1 MHz and 6 GHz inclusive");
  if (settings.sample_rate_hz < kHackRfMinRateHz || settings.sample_rate_hz > kHackRfMaxRateHz)
    return refuse("sample_rate_hz", "must be between 2 MHz and 20 MHz inclusive");
  return {};
}

}  // namespace orvek::sdr
