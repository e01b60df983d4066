#pragma once
// Small readers of downlink message bytes and detail values, shared by the downlink parsers.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/json/value.h"
#include "core/tavel/datalink/codes/word.h"

namespace orvek::datalink {

// One byte as two lowercase hex digits ("25"), and with "0x" in front ("0x07").
inline std::string hex2(std::uint8_t v) { return bytes_to_hex(std::span<const std::uint8_t>(&v, 1)); }
inline std::string hex0x(std::uint8_t v) { return "0x" + hex2(v); }

// Hex of bytes [from, to), the range inside the bytes.
inline std::string hex_range(std::span<const std::uint8_t> b, std::size_t from, std::size_t to) {
  return bytes_to_hex(b.subspan(from, to - from));
}

// Both decimal digits of a BCD byte valid, and its value.
constexpr bool bcd_ok(std::uint8_t v) { return (v >> 4) < 10 && (v & 0x0F) < 10; }
constexpr unsigned bcd(std::uint8_t v) { return 10u * (v >> 4) + (v & 0x0Fu); }

// A non-negative integer under the key, else 0.
inline std::uint64_t number_of(const json::Object& m, std::string_view key) {
  const json::Value* v = m.find(key);
  return v && v->kind() == json::Kind::u64 ? v->as_u64() : 0;
}

}  // namespace orvek::datalink
