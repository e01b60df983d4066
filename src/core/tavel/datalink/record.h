#pragma once
// The record in which the data link hands every decoded message to the engine, and the small value and text
// helpers the parsers share when they build a record's detail and summary.
//
// Downlink records are finished by the downlink layer (slot number, class fields, summary); uplink and
// common-channel records by the data-link entry from the parsers' items.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/json/value.h"
#include "core/tavel/datalink/data_tables.h"
#include "core/tavel/datalink/codes/word.h"

namespace orvek::datalink {

// Link direction of a record.
inline constexpr std::uint8_t kDirDown = 0;
inline constexpr std::uint8_t kDirUp = 1;
inline constexpr std::uint8_t kDirCommon = 2;

// A detail map: a JSON object, whose keys always come out in ascending byte order.
using DetailMap = json::Object;

struct DatalinkRecord {
  std::string summary;  // one line, UTF-8
  json::Value detail;   // always an object
  std::string kind;     // one of the producing parser's fixed names
  std::uint64_t position = 0;  // stream position of the record's slot, 4-sample units
  std::uint8_t dir = kDirDown;

  bool operator==(const DatalinkRecord&) const = default;
};

// A copy of the value under `key`, or null.
json::Value value_or_null(const DetailMap& map, std::string_view key);

// Null: the empty text; a string: its content; anything else: its compact JSON text.
std::string value_text(const json::Value& v);

// The fallback for null and for the empty string, else value_text.
std::string value_text_or(const json::Value& v, std::string_view fallback);

// Drops "<xx>" placeholders (two hex digits) and "·", keeps one "…" of a run, turns line breaks into single
// spaces (or keeps LF and drops CR with keep_line_breaks), then clips to n characters with white space trimmed.
std::string compact_text(std::string_view text, std::size_t n, bool keep_line_breaks);

// When "class_code" is a string found (in lower case) in the class table: "class_label" and, when the entry
// has one, "class_fleet". Anything else leaves the map alone.
void add_class_fields(const ClassTable& classes, DetailMap& detail);

// The stations table of a set as the line-and-station reader asks it.
StationLookup station_lookup(const TableSet& tables);

// The line-and-station object of the bytes (line byte, big-endian station code): code, evidence, hex, line,
// station; evidence and station null when the table has no entry.
json::Value line_code_json(const TableSet& tables, std::span<const std::uint8_t> bytes);

// The set behind a state's handle; an empty set for a state built without tables.
const TableSet& tables_or_empty(const std::shared_ptr<const TableSet>& tables);
// The set's class table; an empty one when it has none.
const ClassTable& class_table(const TableSet& tables);

}  // namespace orvek::datalink
