/*
 * Formats bytes as hex text and splits a short byte field into a line code and station code,
 * looking up the station's name when a table is at hand.
 */
#include "core/tavel/datalink/codes/word.h"

namespace orvek::datalink {

std::string bytes_to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.resize(bytes.size() * 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
  return out;
}

LineCodeValue line_code_value(const StationLookup& stations, std::span<const std::uint8_t> bytes) {
  const std::uint8_t line = bytes.empty() ? 0 : bytes[0];
  std::uint16_t code = 0;
  if (bytes.size() >= 3) code = static_cast<std::uint16_t>(bytes[1] << 8 | bytes[2]);
  else if (bytes.size() == 2) code = bytes[1];
  LineCodeValue v;
  v.code = code;
  v.hex = bytes_to_hex(bytes);
  const std::uint8_t line_byte[] = {line};
  v.line = "0x" + bytes_to_hex(line_byte);
  // Calling an empty std::function throws, so without a lookup the names stay absent, as on a
  // miss.
  if (stations) {
    if (auto hit = stations(line, code)) {
      v.station = std::move(hit->station);
      v.evidence = std::move(hit->evidence);
    }
  }
  return v;
}

}  // namespace orvek::datalink
