/*
 * Writes bytes as hexadecimal text through a digit table, high nibble first: 0x0A, 0xF3 becomes
 * 0af3.
 */
#include "core/tavel/datalink/word.h"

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

}  // namespace orvek::datalink
