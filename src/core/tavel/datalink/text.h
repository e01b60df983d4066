#pragma once
// Text payloads of the common layer.
//
//   +---------------------------+----------+-------+------------------+-------+------------------+ ...
//   | lead-in bytes ...         | YYMMDDhhmm (BCD) | count | characters ...   | count | characters ...   |
//   +---------------------------+----------+-------+------------------+-------+------------------+ ...
//   |<------------- leading_hex ---------->|<------------------- text run --------------------------->
//
//   count       1 byte: number of characters (not bytes) that follow; 0 is an empty field.
//   characters  one or two bytes each:
//                 0x2A 0x6B           separator (U+001F) between the Japanese and the English part
//                 0xAA 0xE0/E5/E8/EA  English row: space, O-macron, u-macron, o-macron; other cells U+FFFD
//                 0xA9 b              English row: ASCII b - 0x80
//                 0xA1..0xFE pair     JIS X 0208 (EUC form)
//                 0x8E 0xA1..0xDF     half-width katakana
//                 0x09 0x0A 0x0D 0x20..0x7E  themselves; every other byte is invalid
//   A field holds at most one separator; English-row characters appear only after it, and only they do.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.h"

namespace orvek::datalink {

// One JIS X 0208 code (row and cell in 0x21..0x7E) as a character; none for codes without one, for NEC
// row 13 (0x2D) and for the IBM extension rows 0x79..0x7C.
std::optional<char32_t> jis_to_char(std::uint8_t hi, std::uint8_t lo);

// Appends the UTF-8 form of a Unicode scalar value.
void append_utf8(std::string& out, char32_t cp);

struct TextField {
  std::string text;        // UTF-8; Japanese part, then U+001F and the English part when there is a separator
  bool truncated = false;  // the payload (or its trailing zero bytes) ended before the declared count
};

struct TextRun {
  std::vector<TextField> fields;  // at least one, in payload order
  std::size_t start = 0;          // offset of the first count byte
  std::size_t end = 0;            // offset after the last complete field; payload length after a truncated one
};

// The best run of count-prefixed fields in the payload: most fields, then widest span, then earliest start.
// Runs in time linear in the payload length (with a factor of log2 of the largest count).
std::optional<TextRun> find_text_run(std::span<const std::uint8_t> payload);

struct FieldEntry {
  std::string japanese;                // before the separator, or the whole text without one
  std::optional<std::string> english;  // after the separator; absent without one
  bool truncated = false;
};

struct SplitFields {
  std::vector<FieldEntry> fields;
  std::string text;  // the non-empty Japanese parts joined with " / "
};

SplitFields split_text_fields(std::span<const TextField> fields);

struct StampHeader {
  std::string leading_hex;           // lowercase hex of every byte before the run
  std::optional<std::string> stamp;  // date-time text of the five bytes before the run, when they form one
};

struct StampText {
  std::optional<StampHeader> header;  // absent when the payload holds no run
  std::vector<FieldEntry> fields;
  std::optional<std::string> text;    // absent when the payload holds no run
};

StampText decode_stamp_text(std::span<const std::uint8_t> payload);

// The record's "header" value: {"leading_hex", "stamp"} or null.
json::Value header_json(const std::optional<StampHeader>& header);
// The record's "fields" value: one {"english", "japanese", "truncated"} object per field.
json::Value fields_json(std::span<const FieldEntry> fields);

}  // namespace orvek::datalink
