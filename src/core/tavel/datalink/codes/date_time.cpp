/*
 * Turns BCD stamps into checked date-time fields and formats such fields as text. A stamp becomes
 * a digit string, a recursive matcher cuts it into slices by trying each field's alternatives in
 * order, and the slices are read as numbers. The patterns only limit the shape of each field, so
 * the calendar check decides last, and formatting applies it too.
 */
#include "core/tavel/datalink/codes/date_time.h"

#include <fmt/format.h>

#include "core/tavel/datalink/codes/word.h"

namespace orvek::datalink {

namespace {

constexpr std::string_view kDigit = "0123456789";
constexpr std::string_view kDigit19 = "123456789";

constexpr StampAlternative kYear[] = {{{kDigit, kDigit, kDigit, kDigit}, 4}};
// Order matters: the matcher takes the first alternative that lets the remaining fields match, so
// two-character forms come before the single digit.
constexpr StampAlternative kMonth[] = {{{"1", "012"}, 2}, {{"0", kDigit19}, 2}, {{kDigit19}, 1}};
constexpr StampAlternative kDay[] = {
    {{"3", "01"}, 2}, {{"12", kDigit}, 2}, {{"0", kDigit19}, 2}, {{kDigit19}, 1}, {{" ", kDigit19}, 2}};
constexpr StampAlternative kHour[] = {{{"2", "0123"}, 2}, {{"01", kDigit}, 2}, {{kDigit}, 1}};
constexpr StampAlternative kMinute[] = {{{"012345", kDigit}, 2}, {{kDigit}, 1}};
// 60 and 61 pass the pattern, but is_valid_datetime then refuses them.
constexpr StampAlternative kSecond[] = {{{"6", "01"}, 2}, {{"012345", kDigit}, 2}, {{kDigit}, 1}};

constexpr StampEntry kFields[] = {kYear, kMonth, kDay, kHour, kMinute, kSecond};

bool is_leap(std::uint32_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

std::uint32_t days_in_month(std::uint32_t y, std::uint32_t m) {
  switch (m) {
    case 4: case 6: case 9: case 11: return 30;
    case 2: return is_leap(y) ? 29 : 28;
    // Out-of-range months land here too; is_valid_datetime tests the month before it relies on
    // this result.
    default: return 31;
  }
}

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// A field as an unsigned 32-bit decimal number: surrounding white space is dropped, one leading '+' is
// allowed, anything else (an empty field, a lone sign, another character, overflow) gives nothing.
std::optional<std::uint32_t> read_field(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Checking after each digit keeps v below 2^32, so the next multiplication cannot overflow 64
    // bits.
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

}  // namespace

bool is_valid_datetime(const DateTimeFields& f) {
  return f.year >= 1 && f.year <= 9999 && f.month >= 1 && f.month <= 12 && f.day >= 1 &&
         f.day <= days_in_month(f.year, f.month) && f.hour <= 23 && f.minute <= 59 && f.second <= 59;
}

std::span<const StampEntry> stamp_field_table(bool with_seconds) {
  // Seconds are the last entry, so leaving them out just shortens the view.
  return std::span<const StampEntry>(kFields, with_seconds ? 6 : 5);
}

StampMatch match_stamp_fields(std::string_view text, std::size_t pos, std::span<const StampEntry> entries,
                              StampSlices& found) {
  // Success means the entries ran out, not the text; callers that need a full match must compare
  // the end position.
  if (entries.empty()) return {true, pos};
  if (found.count >= found.items.size() || pos > text.size()) return {};
  for (const StampAlternative& alt : entries.front()) {
    // pos is at most text.size() here, so the subtraction cannot wrap.
    if (alt.width > text.size() - pos) continue;
    bool fits = true;
    for (std::size_t j = 0; j < alt.width && fits; ++j) fits = alt.sets[j].find(text[pos + j]) != std::string_view::npos;
    if (!fits) continue;
    found.items[found.count++] = text.substr(pos, alt.width);
    const StampMatch rest = match_stamp_fields(text, pos + alt.width, entries.subspan(1), found);
    if (rest.ok) return rest;
    // Undoes this field's slice before the next alternative; the old view stays in items but lies
    // beyond count.
    --found.count;
  }
  return {};
}

std::optional<DateTimeFields> parse_bcd_datetime(std::span<const std::uint8_t> bytes, std::size_t n,
                                                 bool with_seconds) {
  if ((n != 5 && n != 6) || bytes.size() < n) return std::nullopt;
  // The slices point into this string, so it must outlive their reading below. A hex digit above 9
  // belongs to no set and fails the match.
  const std::string text = "20" + bytes_to_hex(bytes.first(n));
  StampSlices found;
  const auto table = stamp_field_table(with_seconds);
  const StampMatch m = match_stamp_fields(text, 0, table, found);
  // For "202413051230" month 13 does not fit, so the matcher takes month 1, day 30, hour 5, minute
  // 12 and ends at 10 of 12 characters; this test rejects it.
  if (!m.ok || m.end != text.size()) return std::nullopt;

  std::array<std::uint32_t, 6> v{};
  for (std::size_t i = 0; i < found.count; ++i) {
    const auto x = read_field(found.items[i]);
    if (!x) return std::nullopt;
    v[i] = *x;
  }
  const DateTimeFields f{v[0], v[1], v[2], v[3], v[4], with_seconds ? v[5] : 0};
  // Catches what the patterns cannot see, such as 30 February.
  if (!is_valid_datetime(f)) return std::nullopt;
  return f;
}

std::optional<std::string> format_datetime(std::uint32_t year, std::uint32_t month, std::uint32_t day,
                                           std::uint32_t hour, std::uint32_t minute, std::uint32_t second) {
  if (!is_valid_datetime({year, month, day, hour, minute, second})) return std::nullopt;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", year, month, day, hour, minute, second);
}

}  // namespace orvek::datalink
