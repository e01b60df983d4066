/*
 * Turns the packed codes of train numbers and cars into display text. train_number_field unpacks
 * four bytes and hands them to train_no_text and train_no_with_kind, while code_name_value splits
 * a five-byte car code into its parts and code_pair_value builds a coarser type name on top of it.
 * Both car functions branch on the line code, since metro cars take their names from a table and
 * other cars are put together from kind, series and number. Nothing here keeps state, and a code
 * that cannot be read leaves its part absent.
 */
#include "core/tavel/datalink/train_number.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/tavel/datalink/codes/bits.h"
#include "core/tavel/datalink/codes/word.h"

namespace orvek::datalink {

namespace {

bool is_bcd(std::uint8_t b) { return b < 0xA0 && (b & 0x0F) < 10; }

// Three outcomes must stay apart: empty text (0 and 255) means no suffix, other text is the
// suffix, and an absent result marks an invalid code, which makes train_no_text give up.
std::optional<std::string_view> suffix_text(std::uint8_t code) {
  static constexpr std::string_view kLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  // An array, because these entries take several bytes each and cannot be cut out by position like
  // the single-byte letters.
  static constexpr std::string_view kOthers[] = {"甲", "乙", "丙", "デ", "KR", "SR", "HB", "CK", "入"};  // 27..35
  if (code == 0 || code == 255) return std::string_view();
  if (code <= 26) return kLetters.substr(code - 1, 1);
  if (code <= 35) return kOthers[code - 27];
  return std::nullopt;
}

// Indexed by kind code - 1; an empty text marks a code without an abbreviation.
constexpr std::string_view kKindAbbrev[61] = {
    "荷",   "混",   "回",   "試",   "工",   "雪",   "救",   "配",   "単",   "試単",  // 1-10
    "",     "",     "",     "",     "",     "",     "",     "",     "",              // 11-19
    "延",   "延荷", "延混", "延回", "延試", "延工", "",     "",     "延配", "延単",  // 20-29
    "う",   "う荷", "",     "う回", "構回", "構単", "構貨", "試雪", "回雪", "構配",  // 30-39
    "入",   "出",   "在",   "転",   "",     "",     "",     "",     "",     "",      // 40-49
    "現",   "現単", "現回", "現試", "現配", "改",   "改単", "改回", "改試", "改配",  // 50-59
    "う単", "構試",                                                                  // 60-61
};

bool is_metro_line(std::optional<std::string_view> line_code) {
  return line_code && line_code->size() >= 2 && line_code->starts_with("84");
}

// The digits after the first two of a digit-only code, times 100, in decimal; absent for a code shorter than
// three characters or a value beyond 64 bits.
std::optional<std::string> hundreds_text(std::string_view code) {
  if (code.size() < 3) return std::nullopt;
  // "2305" leaves "05", so value is 5 and the text "500"; "2300" gives "0", not "000". The
  // subtraction below needs pure digits, which code_pair_value checks before it calls.
  std::uint64_t value = 0;
  for (const char c : code.substr(2)) {
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  // Written out rather than multiplied, so that no value can wrap.
  return value == 0 ? std::string("0") : fmt::format("{}00", value);
}

}  // namespace

std::optional<std::string> train_no_text(std::uint8_t d1, std::uint8_t d2, std::uint8_t suffix) {
  const auto sfx = suffix_text(suffix);
  if (!sfx || !is_bcd(d1) || !is_bcd(d2)) return std::nullopt;
  const unsigned number = 1000u * (d1 >> 4) + 100u * (d1 & 0x0F) + 10u * (d2 >> 4) + (d2 & 0x0Fu);
  // Number 0 is refused only without a suffix: digit bytes 00 00 with suffix 13 still give "0M".
  if (number == 0 && sfx->empty()) return std::nullopt;
  return fmt::format("{}{}", number, *sfx);
}

std::optional<std::string_view> train_kind_abbrev(std::uint8_t kind) {
  if (kind == 0 || kind > 61 || kKindAbbrev[kind - 1].empty()) return std::nullopt;
  return kKindAbbrev[kind - 1];
}

std::optional<std::string> train_no_with_kind(std::uint8_t kind, std::uint8_t d1, std::uint8_t d2,
                                              std::uint8_t suffix) {
  auto plain = train_no_text(d1, d2, suffix);
  if (!plain) return std::nullopt;
  const auto abbrev = train_kind_abbrev(kind);
  if (!abbrev) return plain;
  return fmt::format("{}{}", *abbrev, *plain);
}

TrainNumber train_number_field(std::span<const std::uint8_t> bits) {
  TrainNumber out;
  pack_bits_into(bits, 94, out.raw);
  const std::uint8_t k = out.raw[0];
  // Codes 0 and 255 pass although they have no abbreviation either; both texts are then the same
  // plain number. For the other codes without one, only raw is filled.
  if (k >= 1 && k <= 254 && !train_kind_abbrev(k)) return out;
  out.text = train_no_text(out.raw[1], out.raw[2], out.raw[3]);
  out.text_with_kind = train_no_with_kind(k, out.raw[1], out.raw[2], out.raw[3]);
  return out;
}

std::string car_series_label(std::string_view kind_name, std::string_view series) {
  const bool no_e = series == "208" || series == "209" || series == "254" || series == "255";
  return fmt::format("{}{}{}", kind_name, no_e ? "" : "E", series);
}

std::optional<std::string_view> metro_series_name(const TableSet& tables, std::string_view code) {
  return tables.find_metro_series(code);
}

CarCodeFields code_name_value(const TableSet& tables, const CarCode& car,
                              std::optional<std::string_view> line_code) {
  const auto [b0, b1, b2, b3, b4] = car;
  CarCodeFields out;
  if (const auto kind = tables.find_car_kind(b0)) out.car_kind = std::string(*kind);

  // The high nibble of b1 may be 0 or F, so 02 33 and F2 33 both give "233". A b1 of 00 yields a
  // series only if b2 is not zero: 00 33 gives "033", 00 00 none.
  if (is_bcd(b2)) {
    const std::string s23 = bytes_to_hex(std::span(car).subspan(2, 1));
    if (b1 != 0) {
      const unsigned hi = b1 >> 4, lo = b1 & 0x0Fu;
      if ((hi == 0 || hi == 0xF) && lo < 10) out.car_series = fmt::format("{}{}", lo, s23);
    } else if (b2 != 0) {
      out.car_series = "0" + s23;
    }
  }
  if (is_bcd(b3) && is_bcd(b4)) out.car_number = bytes_to_hex(std::span(car).subspan(3, 2));

  // The metro key is b2 and b3, so b3 serves both as the end of the key and as the start of the
  // car number. The number keeps its leading zeros here, unlike in the other branch.
  if (is_metro_line(line_code)) {
    const auto name = metro_series_name(tables, bytes_to_hex(std::span(car).subspan(2, 2)));
    if (name && out.car_number) out.car_name = fmt::format("{} {}", *name, *out.car_number);
  } else if (out.car_number && out.car_kind && out.car_series) {
    // The number is four decimal digits; leading zeros vanish.
    const unsigned number = static_cast<unsigned>(std::stoul(*out.car_number));
    out.car_name = fmt::format("{}-{}", car_series_label(*out.car_kind, *out.car_series), number);
  }
  return out;
}

std::optional<std::string> code_pair_value(const TableSet& tables, std::string_view code,
                                           std::optional<std::string_view> line_code, const CarCode& car) {
  if (code.empty() || !std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  if (is_metro_line(line_code)) {
    const auto name = metro_series_name(tables, code);
    if (!name) return std::nullopt;
    return std::string(*name);
  }
  const CarCodeFields fields = code_name_value(tables, car, line_code);
  const auto hundreds = hundreds_text(code);
  if (!hundreds) return std::nullopt;
  // The car's own kind and series win over the table. With code "3310" and car bytes F2 33 in the
  // series place, the result is the kind name followed by "E233-1000".
  if (fields.car_kind && fields.car_series) {
    return fmt::format("{}-{}", car_series_label(*fields.car_kind, *fields.car_series), *hundreds);
  }
  // Without a full car identity, the first two digits of the code select the series name. The cut
  // is in range because hundreds_text has already refused codes shorter than three characters.
  const auto series = tables.find_car_series(code.substr(0, 2));
  if (!series) return std::nullopt;
  return fmt::format("{}-{}", *series, *hundreds);
}

}  // namespace orvek::datalink
