#include "core/tavel/datalink/table_loading.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <system_error>

#include "base/invariant.h"

namespace orvek::datalink {

namespace {

namespace fs = std::filesystem;

std::string display(const fs::path& p) { return utf8_lossy(p.string()); }

// Table names in the order a file name is tested against them.
constexpr std::string_view kNameOrder[] = {"stations",   "tracks",       "car_kinds",
                                           "car_series", "metro_series", "classes"};

bool is_prefix_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'; }

struct TableName {
  std::string prefix;
  std::string_view table;
};

// "<prefix>-<table>.csv", the table recognised from the end so that a prefix may itself hold "-".
std::optional<TableName> table_file_name(std::string_view name) {
  if (!name.ends_with(".csv")) return std::nullopt;
  const std::string_view stem = name.substr(0, name.size() - 4);
  for (const std::string_view table : kNameOrder) {
    if (stem.size() < table.size() + 1 || !stem.ends_with(table) || stem[stem.size() - table.size() - 1] != '-') {
      continue;
    }
    const std::string_view prefix = stem.substr(0, stem.size() - table.size() - 1);
    if (prefix.empty() || !std::all_of(prefix.begin(), prefix.end(), is_prefix_char)) return std::nullopt;
    return TableName{std::string(prefix), table};
  }
  return std::nullopt;
}

bool ends_with_csv_any_case(std::string_view name) {
  if (name.size() < 4) return false;
  std::string tail(name.substr(name.size() - 4));
  for (char& c : tail) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return tail == ".csv";
}

// Parses every prefix of `merged`. A fault in one of the user's files (named in `user`) falls back to the
// shipped files of that prefix alone and is kept in `problems`; a fault in a shipped file ends the load.
std::expected<void, std::string> parse_sets(const FoundTables& merged, const FoundTables& shipped,
                                            const FoundTables& user, DataTables& out,
                                            std::vector<std::string>& problems) {
  for (const auto& [prefix, files] : merged.prefixes) {
    auto set = parse_data_tables(files);
    if (!set) {
      const auto u = user.prefixes.find(prefix);
      const bool user_file = u != user.prefixes.end() && u->second.contains(set.error().table);
      if (!user_file) return std::unexpected(std::move(set.error().message));
      problems.push_back(std::move(set.error().message));
      const auto s = shipped.prefixes.find(prefix);
      if (s == shipped.prefixes.end()) continue;  // only the user had this prefix: it has no tables now
      set = parse_data_tables(s->second);
      if (!set) return std::unexpected(std::move(set.error().message));
    }
    out.sets.emplace(prefix, std::make_shared<const TableSet>(std::move(*set)));
  }
  return {};
}

}  // namespace

std::expected<void, std::string> read_data_dir(const fs::path& folder, FoundTables& found) {
  const auto listing_error = [&](const std::error_code& ec) {
    return std::unexpected(fmt::format("{}: {}", display(folder), ec.message()));
  };
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return listing_error(ec);
  std::vector<fs::path> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return listing_error(ec);
    entries.push_back(it->path());
  }
  if (ec) return listing_error(ec);
  std::sort(entries.begin(), entries.end());

  for (const fs::path& path : entries) {
    const std::string name = utf8_lossy(path.filename().string());
    if (!ends_with_csv_any_case(name)) continue;
    if (const auto t = table_file_name(name)) {
      found.prefixes[t->prefix][std::string(t->table)] = path;
    } else {
      found.skipped_csv.push_back(display(path));
    }
  }
  return {};
}

std::expected<DataTables, std::string> load_data_tables(const fs::path& shipped,
                                                        const std::optional<fs::path>& user) {
  FoundTables merged;
  if (auto r = read_data_dir(shipped, merged); !r) return std::unexpected(std::move(r.error()));
  const FoundTables shipped_only = merged;

  DataTables out;
  std::vector<std::string> problems;
  FoundTables user_found;
  if (user) {
    std::error_code ec;
    const fs::file_status st = fs::status(*user, ec);
    if (ec || !fs::exists(st)) {
      // No folder of the user's own: nothing to say.
    } else if (!fs::is_directory(st)) {
      problems.push_back(fmt::format("{}: フォルダではありません", display(*user)));
    } else if (auto r = read_data_dir(*user, user_found); !r) {
      problems.push_back(std::move(r.error()));
      user_found = {};
    } else {
      for (const auto& [prefix, files] : user_found.prefixes) {
        TableFiles& target = merged.prefixes[prefix];
        for (const auto& [table, path] : files) target[table] = path;
      }
      merged.skipped_csv.insert(merged.skipped_csv.end(), user_found.skipped_csv.begin(),
                                user_found.skipped_csv.end());
    }
  }

  if (auto r = parse_sets(merged, shipped_only, user_found, out, problems); !r) {
    return std::unexpected(std::move(r.error()));
  }
  out.skipped_csv = std::move(merged.skipped_csv);
  if (!problems.empty()) out.user_folder_problem = fmt::format("{}", fmt::join(problems, "\n"));
  return out;
}

std::expected<DataTables, std::string> load_tables_beside(const fs::path& exe_folder) {
  const fs::path candidates[] = {exe_folder / "data", exe_folder / "../Resources/data", exe_folder / "../data"};
  fs::path chosen = candidates[0];
  for (const fs::path& c : candidates) {
    std::error_code ec;
    if (fs::is_directory(c, ec)) {
      chosen = c;
      break;
    }
  }
  auto tables = load_data_tables(chosen, std::nullopt);
  if (!tables) return std::unexpected(fmt::format("対応表の読み込みに失敗: {}", tables.error()));
  return tables;
}

DataTables find_data_dir() {
  std::error_code ec;
  // The Linux form of the executable's own path.
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) broken_invariant(fmt::format("実行ファイルの場所: {}", ec.message()));
  const fs::path folder = exe.parent_path();
  if (folder.empty()) broken_invariant("実行ファイルのディレクトリ");
  auto tables = load_tables_beside(folder);
  if (!tables) broken_invariant(tables.error());
  return std::move(*tables);
}

namespace {

struct Cell {
  std::mutex mutex;
  std::shared_ptr<const DataTables> value;
};

Cell& cell() {
  static Cell c;
  return c;
}

}  // namespace

bool set_data_tables(DataTables tables) {
  Cell& c = cell();
  const std::lock_guard lock(c.mutex);
  if (c.value) return false;
  c.value = std::make_shared<const DataTables>(std::move(tables));
  return true;
}

std::shared_ptr<const DataTables> data_tables() {
  Cell& c = cell();
  // Held across the first load so that concurrent first readers wait for it instead of loading twice.
  const std::lock_guard lock(c.mutex);
  if (!c.value) c.value = std::make_shared<const DataTables>(find_data_dir());
  return c.value;
}

}  // namespace orvek::datalink
