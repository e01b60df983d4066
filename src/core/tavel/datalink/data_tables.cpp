#include "core/tavel/datalink/data_tables.h"

#include "base/unicode.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>
#include <unordered_set>

#include "base/json/parse.h"
#include "base/read_file.h"

namespace orvek::datalink {

namespace {

// ---- UTF-8 ---------------------------------------------------------------------------------------------

// Trims white space at both ends of valid UTF-8 text.
std::string_view trim(std::string_view s) {
  while (!s.empty()) {
    const auto cp = decode_utf8(s, 0);
    if (!cp || !is_white_space(cp->value)) break;
    s.remove_prefix(cp->length);
  }
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    const auto cp = decode_utf8(s, start);
    if (!cp || cp->length != s.size() - start || !is_white_space(cp->value)) break;
    s.remove_suffix(cp->length);
  }
  return s;
}

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// ---- integers ------------------------------------------------------------------------------------------

constexpr std::string_view kEmptyInteger = "cannot parse integer from empty string";
constexpr std::string_view kInvalidDigit = "invalid digit found in string";
constexpr std::string_view kTooLarge = "number too large to fit in target type";

std::expected<std::uint32_t, std::string> parse_unsigned(std::string_view s, std::uint32_t base,
                                                         std::uint32_t max) {
  if (s.empty()) return std::unexpected(std::string(kEmptyInteger));
  if (s.front() == '+') {
    s.remove_prefix(1);
    if (s.empty()) return std::unexpected(std::string(kInvalidDigit));
  }
  std::uint32_t value = 0;
  for (const char c : s) {
    std::uint32_t d = base;
    if (c >= '0' && c <= '9') d = static_cast<std::uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f') d = static_cast<std::uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') d = static_cast<std::uint32_t>(c - 'A' + 10);
    if (d >= base) return std::unexpected(std::string(kInvalidDigit));
    value = value * base + d;  // cannot wrap: value <= max < 2^16 before the step
    if (value > max) return std::unexpected(std::string(kTooLarge));
  }
  return value;
}

bool is_digits(std::string_view s, std::size_t count) {
  return s.size() == count && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_class_code(std::string_view s) {
  return s.size() == 4 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// ---- files ---------------------------------------------------------------------------------------------

std::string display(const std::filesystem::path& p) { return p.string(); }

std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path) {
  auto data = read_file_bytes(path);
  if (!data) {
    const FileReadError& e = data.error();
    return std::unexpected(e.refusal.empty() ? std::generic_category().message(e.code) : e.refusal);
  }
  return std::move(*data);
}

std::string row_message(const std::filesystem::path& path, std::size_t row, std::string_view fault) {
  return fmt::format("{}: データ行{}: {}", display(path), row, fault);
}

// ---- tables --------------------------------------------------------------------------------------------

constexpr std::string_view kStationColumns[] = {"line", "code", "station", "evidence"};
constexpr std::string_view kClassColumns[] = {"系統クラス", "表示名", "所属・車種(推定)", "根拠"};
constexpr std::string_view kCodeNameColumns[] = {"code", "name"};

using Result = std::expected<void, std::string>;

Result load_stations(const std::filesystem::path& path, TableSet& out) {
  auto rows = read_table_file(path, kStationColumns);
  if (!rows) return std::unexpected(std::move(rows.error()));
  for (std::size_t i = 0; i < rows->size(); ++i) {
    TableRow& r = (*rows)[i];
    const auto line = parse_hex_code(r[0]);
    if (!line) return std::unexpected(row_message(path, i + 1, line.error()));
    const auto code = parse_station_code(r[1]);
    if (!code) return std::unexpected(row_message(path, i + 1, code.error()));
    const bool evidence_ok = r[3] == "validated" || r[3] == "ordered" || r[3] == "single";
    const StationKey key{*line, *code};
    if (r[2].empty() || !evidence_ok || out.stations.contains(key)) {
      return std::unexpected(row_message(path, i + 1, "駅名・根拠が不正かコードが重複しています"));
    }
    out.stations.emplace(key, StationEntry{std::move(r[2]), std::move(r[3])});
  }
  return {};
}

Result load_classes(const std::filesystem::path& path, TableSet& out) {
  auto rows = read_table_file(path, kClassColumns);
  if (!rows) return std::unexpected(std::move(rows.error()));
  // Every code is checked before anything is entered; a row without a display name still claims its code.
  std::unordered_set<std::string> seen;
  for (std::size_t i = 0; i < rows->size(); ++i) {
    const std::string& code = (*rows)[i][0];
    if (!is_class_code(code) || !seen.insert(ascii_lower(code)).second) {
      return std::unexpected(row_message(path, i + 1, "系統クラスが不正か重複しています"));
    }
  }
  auto table = std::make_shared<ClassTable>();
  for (TableRow& r : *rows) {
    if (r[1].empty()) continue;
    table->emplace(ascii_lower(r[0]), ClassEntry{std::move(r[1]), std::move(r[2]), std::move(r[3])});
  }
  out.classes = std::move(table);
  return {};
}

// A code/name table; `parse_code` turns the code field into the key or a fault text.
template <class Map, class ParseCode>
Result load_code_names(const std::filesystem::path& path, Map& out, ParseCode parse_code) {
  auto rows = read_table_file(path, kCodeNameColumns);
  if (!rows) return std::unexpected(std::move(rows.error()));
  for (std::size_t i = 0; i < rows->size(); ++i) {
    TableRow& r = (*rows)[i];
    auto code = parse_code(r[0]);
    if (!code) return std::unexpected(row_message(path, i + 1, code.error()));
    if (r[1].empty() || out.contains(*code)) {
      return std::unexpected(row_message(path, i + 1, "名前が空かコードが重複しています"));
    }
    out.emplace(std::move(*code), std::move(r[1]));
  }
  return {};
}

auto digit_code(std::size_t count) {
  return [count](const std::string& field) -> std::expected<std::string, std::string> {
    if (!is_digits(field, count)) return std::unexpected(fmt::format("コードは{}桁の数字: {}", count, field));
    return field;
  };
}

std::expected<std::uint8_t, std::string> hex_code(const std::string& field) { return parse_hex_code(field); }

}  // namespace

// ---- lookups -------------------------------------------------------------------------------------------

namespace {
template <class Map, class Key>
std::optional<std::string_view> find_name(const Map& map, const Key& key) {
  const auto it = map.find(key);
  if (it == map.end()) return std::nullopt;
  return std::string_view(it->second);
}
}  // namespace

const StationEntry* TableSet::find_station(std::uint8_t line, std::uint16_t code) const {
  const auto it = stations.find(StationKey{line, code});
  return it == stations.end() ? nullptr : &it->second;
}

std::optional<std::string_view> TableSet::find_track(std::uint8_t code) const { return find_name(tracks, code); }

std::optional<std::string_view> TableSet::find_car_kind(std::uint8_t code) const {
  return find_name(car_kinds, code);
}

std::optional<std::string_view> TableSet::find_car_series(std::string_view code) const {
  return find_name(car_series, code);
}

std::optional<std::string_view> TableSet::find_metro_series(std::string_view code) const {
  return find_name(metro_series, code);
}

const ClassEntry* TableSet::find_class(std::string_view code) const {
  // Keys are exactly four characters; lowering into a local buffer keeps the lookup free of allocation.
  if (!classes || code.size() != 4) return nullptr;
  char lower[4];
  for (std::size_t i = 0; i < 4; ++i) {
    const char c = code[i];
    lower[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  const auto it = classes->find(std::string_view(lower, 4));
  return it == classes->end() ? nullptr : &it->second;
}

// ---- reading -------------------------------------------------------------------------------------------

std::expected<std::uint8_t, std::string> parse_hex_code(std::string_view text) {
  if (text.size() < 2 || !text.starts_with("0x")) {
    return std::unexpected(fmt::format("16進コードは0xで始めてください: {}", text));
  }
  const auto v = parse_unsigned(text.substr(2), 16, 0xFF);
  if (!v) return std::unexpected(v.error());
  return static_cast<std::uint8_t>(*v);
}

std::expected<std::uint16_t, std::string> parse_station_code(std::string_view text) {
  const auto v = parse_unsigned(text, 10, 0xFFFF);
  if (!v) return std::unexpected(v.error());
  return static_cast<std::uint16_t>(*v);
}

std::expected<std::vector<TableRow>, std::string> parse_csv(std::string_view text) {
  std::vector<TableRow> records;
  std::size_t pos = 0;
  std::size_t line = 1;
  const std::size_t n = text.size();
  const auto at_line_end = [&](std::size_t p) { return p < n && (text[p] == '\r' || text[p] == '\n'); };
  const auto consume_line_end = [&] {
    if (text[pos] == '\r' && pos + 1 < n && text[pos + 1] == '\n') ++pos;
    ++pos;
    ++line;
  };

  while (pos < n) {
    if (at_line_end(pos)) {  // empty line
      consume_line_end();
      continue;
    }
    if (text[pos] == '#') {  // comment line
      while (pos < n && !at_line_end(pos)) ++pos;
      if (pos < n) consume_line_end();
      continue;
    }
    const std::size_t record_line = line;
    TableRow fields;
    for (;;) {
      std::size_t q = pos;
      while (q < n && (text[q] == ' ' || text[q] == '\t')) ++q;
      std::string field;
      if (q < n && text[q] == '"') {
        const std::size_t quote_line = line;
        pos = q + 1;
        for (;;) {
          if (pos >= n) {
            return std::unexpected(fmt::format("{}行目で始まる引用符が閉じていません", quote_line));
          }
          const char c = text[pos];
          if (c == '"') {
            if (pos + 1 < n && text[pos + 1] == '"') {
              field.push_back('"');
              pos += 2;
              continue;
            }
            ++pos;
            break;
          }
          if (c == '\n' || (c == '\r' && !(pos + 1 < n && text[pos + 1] == '\n'))) ++line;
          field.push_back(c);
          ++pos;
        }
        const std::size_t rest = pos;
        while (pos < n && text[pos] != ',' && !at_line_end(pos)) ++pos;
        if (!trim(text.substr(rest, pos - rest)).empty()) {
          return std::unexpected(fmt::format("{}行目: 引用符で囲んだ欄の後に文字があります", line));
        }
        fields.emplace_back(trim(field));
      } else {
        const std::size_t start = pos;
        while (pos < n && text[pos] != ',' && !at_line_end(pos)) ++pos;
        fields.emplace_back(trim(text.substr(start, pos - start)));
      }
      if (pos < n && text[pos] == ',') {
        ++pos;
        continue;
      }
      if (pos < n) consume_line_end();
      break;
    }
    if (!records.empty() && fields.size() != records.front().size()) {
      return std::unexpected(fmt::format("{}行目の欄の数が{}個です（見出しは{}個）", record_line, fields.size(),
                                         records.front().size()));
    }
    records.push_back(std::move(fields));
  }
  return records;
}

std::expected<std::vector<TableRow>, std::string> read_table_file(const std::filesystem::path& path,
                                                                  std::span<const std::string_view> columns) {
  const auto file_message = [&](std::string_view cause) { return fmt::format("{}: {}", display(path), cause); };
  auto data = read_whole_file(path);
  if (!data) return std::unexpected(file_message(data.error()));
  if (!json::valid_utf8(*data)) return std::unexpected(file_message("stream did not contain valid UTF-8"));
  std::string_view text = *data;
  while (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  auto records = parse_csv(text);
  if (!records) return std::unexpected(file_message(records.error()));
  // An empty file, or one with comments only, has no header at all: say which header it needs.
  const bool header_ok = !records->empty() && std::equal(records->front().begin(), records->front().end(),
                                                         columns.begin(), columns.end());
  if (!header_ok) return std::unexpected(fmt::format("{}: 見出しは {}", display(path), fmt::join(columns, ",")));
  records->erase(records->begin());
  return std::move(*records);
}

std::expected<TableSet, TableLoadError> parse_data_tables(const TableFiles& files) {
  TableSet set;
  for (const std::string_view table : kTableNames) {
    const auto it = files.find(std::string(table));
    if (it == files.end()) continue;
    const std::filesystem::path& path = it->second;
    Result r;
    if (table == "stations") r = load_stations(path, set);
    else if (table == "classes") r = load_classes(path, set);
    else if (table == "tracks") r = load_code_names(path, set.tracks, hex_code);
    else if (table == "car_kinds") r = load_code_names(path, set.car_kinds, hex_code);
    else if (table == "car_series") r = load_code_names(path, set.car_series, digit_code(2));
    else r = load_code_names(path, set.metro_series, digit_code(4));
    if (!r) return std::unexpected(TableLoadError{std::string(table), std::move(r.error())});
  }
  return set;
}

}  // namespace orvek::datalink
