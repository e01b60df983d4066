#pragma once
// Date-time fields of data-link messages: BCD stamps (YY MM DD hh mm, optionally ss) and the stamp text
// "YYYY-MM-DDThh:mm:ss" the records carry.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orvek::datalink {

struct DateTimeFields {
  std::uint32_t year = 0;
  std::uint32_t month = 0;
  std::uint32_t day = 0;
  std::uint32_t hour = 0;
  std::uint32_t minute = 0;
  std::uint32_t second = 0;

  bool operator==(const DateTimeFields&) const = default;
};

// Year 1..9999, month 1..12, day within the month (Gregorian leap years), hour 0..23, minute and second 0..59.
bool is_valid_datetime(const DateTimeFields& f);

// Reads n = 5 (YY MM DD hh mm) or n = 6 (... ss) BCD bytes of `bytes` as a stamp of the 21st century;
// with_seconds selects the six-field pattern (used with n = 6). Absent for any other n, when fewer than n
// bytes are given, a byte is no decimal BCD, the pattern does not match the whole stamp or the date-time is
// not valid.
std::optional<DateTimeFields> parse_bcd_datetime(std::span<const std::uint8_t> bytes, std::size_t n,
                                                 bool with_seconds);

// "YYYY-MM-DDThh:mm:ss", zero-padded; absent unless the fields form a valid date-time.
std::optional<std::string> format_datetime(std::uint32_t year, std::uint32_t month, std::uint32_t day,
                                           std::uint32_t hour, std::uint32_t minute, std::uint32_t second);

// --- stamp-field patterns --------------------------------------------------------------------------------
// A field is a list of alternatives tried in order; an alternative is one character set per character, each
// set written as the string of its members.
struct StampAlternative {
  std::array<std::string_view, 4> sets;
  std::size_t width;
};
using StampEntry = std::span<const StampAlternative>;

// The slices matched so far, one per field.
struct StampSlices {
  std::array<std::string_view, 6> items{};
  std::size_t count = 0;
};

struct StampMatch {
  bool ok = false;
  std::size_t end = 0;
};

// Field table: year, month, day, hour, minute and, with seconds, second.
std::span<const StampEntry> stamp_field_table(bool with_seconds);

// Matches `entries` one after another from `pos`, backtracking over the alternatives; on success `found`
// holds one slice per entry and the result the end position. On failure `found` is as it was.
StampMatch match_stamp_fields(std::string_view text, std::size_t pos, std::span<const StampEntry> entries,
                              StampSlices& found);

}  // namespace orvek::datalink
