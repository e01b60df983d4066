#pragma once
// Finding, merging and loading the correspondence-table sets: the shipped folder beside the program and the
// user's own folder, grouped by table-set prefix, parsed once and kept for the whole life of the process.

#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/tavel/datalink/data_tables.h"

namespace orvek::datalink {

// Table files found in one or more folders, by prefix, and the ".csv" files that are not named as table files.
struct FoundTables {
  std::map<std::string, TableFiles> prefixes;
  std::vector<std::string> skipped_csv;  // displayed paths
};

struct DataTables {
  std::unordered_map<std::string, std::shared_ptr<const TableSet>> sets;
  std::shared_ptr<const TableSet> empty_set = std::make_shared<const TableSet>();
  std::vector<std::string> skipped_csv;  // shipped folder first, then the user's
  // Why some or all of the user's tables are not in use (one line per problem); the shipped tables stand in.
  std::optional<std::string> user_folder_problem;
};

// Adds the table files of `folder` to `found` (a later path for the same prefix and table replaces the earlier).
std::expected<void, std::string> read_data_dir(const std::filesystem::path& folder, FoundTables& found);

// The shipped folder must load whole: any fault there is returned. The user's folder may be absent; when it is
// unusable, or one of its files is malformed, the shipped tables of the prefixes concerned are used instead
// and the reason is kept in `user_folder_problem`.
std::expected<DataTables, std::string> load_data_tables(const std::filesystem::path& shipped,
                                                        const std::optional<std::filesystem::path>& user);

// Loads the shipped tables that belong to the executable in `exe_folder`: the first of "data",
// "../Resources/data" and "../data" under it that is a folder ("data" when none is). The error is the text
// the program stops with.
std::expected<DataTables, std::string> load_tables_beside(const std::filesystem::path& exe_folder);

// The same for the running executable; stops the program when the tables cannot be loaded, since decoding
// cannot go on without them.
DataTables find_data_dir();

// The process-wide cell. The start-up code sets it once with both folders loaded; `set_data_tables` refuses a
// second value. Whoever reads it first while it is still unset loads the shipped tables with `find_data_dir`;
// concurrent first readers wait for that one load.
bool set_data_tables(DataTables tables);
std::shared_ptr<const DataTables> data_tables();

}  // namespace orvek::datalink
