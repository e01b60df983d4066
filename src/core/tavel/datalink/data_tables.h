#pragma once
// Correspondence tables of one table set: the names the data-link parsers put beside the numeric codes of the
// air interface (stations, vehicle classes, tracks, car kinds, car series, metro series), and the reader of
// the CSV files they come from.
//
// A set is read all or nothing: the first fault in any of its files ends the load with one text that begins
// with the file's path (and, for a data row, names the row), so the user can find and mend it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/unicode.h"

namespace orvek::datalink {

struct StationEntry {
  std::string station;   // never empty
  std::string evidence;  // "validated", "ordered" or "single", as written in the file
};

struct ClassEntry {
  std::string label;        // never empty
  std::string affiliation;  // may be empty
  std::string evidence;     // may be empty
};

struct StationKey {
  std::uint8_t line = 0;
  std::uint16_t code = 0;
  friend bool operator==(const StationKey&, const StationKey&) = default;
};

struct StationKeyHash {
  std::size_t operator()(const StationKey& k) const noexcept {
    return std::hash<std::uint32_t>{}((std::uint32_t{k.line} << 16) | k.code);
  }
};

// Lets the text-keyed maps be searched with a string_view without building a string per lookup.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

using TextMap = std::unordered_map<std::string, std::string, TextHash, std::equal_to<>>;
using ClassTable = std::unordered_map<std::string, ClassEntry, TextHash, std::equal_to<>>;

// The six tables of one set. Immutable once loaded and shared read-only between the decoders of all channels;
// every table may be empty, and a miss simply means the caller shows the code without a name.
struct TableSet {
  std::unordered_map<StationKey, StationEntry, StationKeyHash> stations;
  std::unordered_map<std::uint8_t, std::string> tracks;
  std::unordered_map<std::uint8_t, std::string> car_kinds;
  TextMap car_series;    // two ASCII digits as written ("07" stays "07")
  TextMap metro_series;  // four ASCII digits as written
  // Keys in lower case. Held behind its own handle: the code that adds class fields to records keeps it alone.
  std::shared_ptr<const ClassTable> classes = std::make_shared<const ClassTable>();

  const StationEntry* find_station(std::uint8_t line, std::uint16_t code) const;
  std::optional<std::string_view> find_track(std::uint8_t code) const;
  std::optional<std::string_view> find_car_kind(std::uint8_t code) const;
  std::optional<std::string_view> find_car_series(std::string_view code) const;
  std::optional<std::string_view> find_metro_series(std::string_view code) const;
  // Either case finds the class: codes are compared in lower case, as the file's keys are stored.
  const ClassEntry* find_class(std::string_view code) const;
};

// Table names, in the order a set's files are read.
inline constexpr std::string_view kTableNames[] = {"stations",   "classes",    "tracks",
                                                    "car_kinds", "car_series", "metro_series"};

// One set's files: table name -> path. A table missing here is empty.
using TableFiles = std::map<std::string, std::filesystem::path>;

// A load failure: which table's file failed, and the full text shown to the user (it begins with the path).
struct TableLoadError {
  std::string table;
  std::string message;
};

std::expected<TableSet, TableLoadError> parse_data_tables(const TableFiles& files);

using TableRow = std::vector<std::string>;

// Reads a table file: UTF-8 check, leading byte-order marks skipped, CSV records, header equal to `columns`,
// every record as wide as the header. Returns the data rows (fields trimmed).
std::expected<std::vector<TableRow>, std::string> read_table_file(const std::filesystem::path& path,
                                                                  std::span<const std::string_view> columns);

// The CSV dialect of the table files on text already known to be UTF-8: comma separator, double-quote quoting
// (a doubled quote inside stands for one; commas and line ends inside are data), records end at CR, LF or CR LF,
// empty lines and lines starting with "#" skipped, every field trimmed of white space. Fails with a description
// of the fault that names the line.
std::expected<std::vector<TableRow>, std::string> parse_csv(std::string_view text);

// "0x" then an optional "+" then one or more hexadecimal digits, value at most 0xFF.
std::expected<std::uint8_t, std::string> parse_hex_code(std::string_view text);

// Optional "+" then decimal digits, value at most 65535.
std::expected<std::uint16_t, std::string> parse_station_code(std::string_view text);

using orvek::utf8_lossy;  // file names are shown this way

}  // namespace orvek::datalink
