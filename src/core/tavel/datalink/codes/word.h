#pragma once
// The 28-byte link word of a slot pair and the byte texts shown in records.
//
// Downlink word, as the SDU reassembly and the downlink parser read it:
//   byte 0      high nibble: slot number, ((byte0 >> 4) + 11) mod 16
//   bytes 1..2  address
//   byte 3      segment header
//   bytes 4..27 segment data

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace orvek::datalink {

inline constexpr std::size_t kLinkWordBytes = 28;
using LinkWord = std::array<std::uint8_t, kLinkWordBytes>;

// Slot number carried in the high nibble of a downlink word's byte 0.
constexpr std::uint8_t word_slot_number(std::uint8_t byte0) {
  return static_cast<std::uint8_t>(((byte0 >> 4) + 11) % 16);
}

// A data word's address (bytes 1..2) against a message's address: 0 matches any message.
constexpr bool word_address_matches(std::uint8_t byte1, std::uint8_t byte2, std::uint8_t address1,
                                    std::uint8_t address2) {
  return (byte1 == 0 && byte2 == 0) || (byte1 == address1 && byte2 == address2);
}

// Two lower-case hexadecimal digits per byte, no separator; empty input gives the empty text.
std::string bytes_to_hex(std::span<const std::uint8_t> bytes);

// A station's name as the stations table gives it.
struct StationName {
  std::string station;
  std::string evidence;
};

// Looks a (line code, station code) pair up in the stations table of the loaded correspondence tables.
using StationLookup = std::function<std::optional<StationName>(std::uint8_t line, std::uint16_t code)>;

// A line code and station code with the station's name; the record field shows these members under their
// own names, evidence and station as null on a miss.
struct LineCodeValue {
  std::uint16_t code = 0;
  std::optional<std::string> evidence;
  std::string hex;   // all the given bytes
  std::string line;  // "0x" and two digits
  std::optional<std::string> station;

  bool operator==(const LineCodeValue&) const = default;
};

// line = byte 0 (0 when absent); code = bytes 1 and 2 big-endian (byte 1 alone when only two bytes are
// given, 0 with fewer).
LineCodeValue line_code_value(const StationLookup& stations, std::span<const std::uint8_t> bytes);

}  // namespace orvek::datalink
