#pragma once
// Train numbers and car identities, as the data link carries them in packed codes, turned into the texts the
// program shows and stores ("1234M", "回1234M", a car's kind, series, number and label). Every operation is a
// pure function of its inputs and the read-only tables; an input that does not qualify gives an absent result.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/tavel/datalink/data_tables.h"

namespace orvek::datalink {

// Number text from two BCD digit bytes (thousands/hundreds, tens/units) and a suffix code: 0x01 0x23 with
// suffix 13 gives "123M". Absent for a bad digit byte, a suffix code 36..254, or number 0 without a suffix.
std::optional<std::string> train_no_text(std::uint8_t d1, std::uint8_t d2, std::uint8_t suffix);

// The abbreviation of a train kind (codes 1..61), such as "回" for 3; none for codes without one.
std::optional<std::string_view> train_kind_abbrev(std::uint8_t kind);

// The number text behind its kind's abbreviation when the kind has one: kind 3 with 1234M gives "回1234M".
std::optional<std::string> train_no_with_kind(std::uint8_t kind, std::uint8_t d1, std::uint8_t d2,
                                              std::uint8_t suffix);

// Train-number field of a slot: kind code, two BCD digit bytes, suffix code.
struct TrainNumber {
  std::array<std::uint8_t, 4> raw{};
  std::optional<std::string> text;
  std::optional<std::string> text_with_kind;
};

// Reads the field from slot bits 94..125 (one bit per byte, packed first bit least significant; bits past the
// end count as 0). A kind code 1..254 without an abbreviation makes both texts absent.
TrainNumber train_number_field(std::span<const std::uint8_t> bits);

// Kind name, "E", series; the "E" is left out for the series 208, 209, 254 and 255.
std::string car_series_label(std::string_view kind_name, std::string_view series);

std::optional<std::string_view> metro_series_name(const TableSet& tables, std::string_view code);

// A five-byte car code: kind code, first series digit (low nibble), BCD series digits 2-3, BCD car number.
using CarCode = std::array<std::uint8_t, 5>;

struct CarCodeFields {
  std::optional<std::string> car_series;  // three digits, such as "233"
  std::optional<std::string> car_number;  // four digits, such as "1001"
  std::optional<std::string> car_kind;    // name of the kind code in car_kinds
  std::optional<std::string> car_name;    // such as kind name + "E233-1001"
};

// `line_code` is the lower-case hex text of a message's two line-code bytes; one beginning with "84" is a metro
// line, whose cars are named from metro_series.
CarCodeFields code_name_value(const TableSet& tables, const CarCode& car,
                              std::optional<std::string_view> line_code);

std::optional<std::string> code_pair_value(const TableSet& tables, std::string_view code,
                                           std::optional<std::string_view> line_code, const CarCode& car);

}  // namespace orvek::datalink
