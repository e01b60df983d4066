/*
 * Checks how CSV tables are found by file name, loaded into one TableSet per prefix, and merged
 * from a shipped and a user folder. Apart from the last two, the tests work in temporary folders.
 * Faults in the shipped folder end the load with an error, while faults in the user's folder are
 * reported in user_folder_problem and the load goes on. Messages are compared word for word, so a
 * new wording in the loader must be matched here.
 */
#include "base/build_paths.h"
#include "core/tavel/datalink/table_loading.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/tavel/datalink/tests/tables_test_support.h"

namespace orvek::datalink {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A tracks file with only this heading loads and creates its prefix, while an empty file is
// refused for lack of a heading.
const std::string kTracks = "code,name\n";
const std::string kStations = "line,code,station,evidence\n";

// ---- finding table files -------------------------------------------------------------------------------

TEST(ReadDataDir, SortsNamesIntoPrefixesAndSkippedCsv) {
  // The last hyphen splits a name, so east-line-stations gives prefix east-line and table
  // stations. Capitals, a dot in the prefix, an empty prefix or an unknown table such as cars put
  // a CSV file on the skipped list. The file system must tell upper from lower case, since some
  // names differ only in that.
  TempFolder dir;
  for (const char* name : {"east-stations.csv", "east-line-stations.csv", "a_b-car_series.csv", "x-metro_series.csv",
                           "east-classes.csv", "East-stations.csv", "east-stations.CSV", "notes.txt", "stations.csv",
                           "-stations.csv", "east-cars.csv", "east.line-tracks.csv", "readme.Csv"}) {
    dir.write(name, "");
  }
  dir.write("\xFF-stations.csv", "");
  FoundTables found;
  ASSERT_TRUE(read_data_dir(dir.path(), found).has_value());

  std::map<std::string, TableFiles> expected = {
      {"a_b", {{"car_series", dir.path() / "a_b-car_series.csv"}}},
      {"east", {{"classes", dir.path() / "east-classes.csv"}, {"stations", dir.path() / "east-stations.csv"}}},
      {"east-line", {{"stations", dir.path() / "east-line-stations.csv"}}},
      {"x", {{"metro_series", dir.path() / "x-metro_series.csv"}}},
  };
  EXPECT_EQ(found.prefixes, expected);
  const auto shown = [&](const char* name) { return (dir.path() / name).string(); };
  // In path order; a name that is not UTF-8 is shown with a replacement character; notes.txt is not listed.
  EXPECT_THAT(found.skipped_csv,
              ElementsAre(shown("-stations.csv"), shown("East-stations.csv"), shown("east-cars.csv"),
                          shown("east-stations.CSV"), shown("east.line-tracks.csv"), shown("readme.Csv"),
                          shown("stations.csv"), shown("\xEF\xBF\xBD-stations.csv")));
}

TEST(ReadDataDir, LaterFolderReplacesSameTableAndFailsOnUnlistableFolder) {
  TempFolder a, b;
  a.write("east-stations.csv", "");
  a.write("east-tracks.csv", "");
  b.write("east-stations.csv", "");
  FoundTables found;
  ASSERT_TRUE(read_data_dir(a.path(), found).has_value());
  // The second call adds to the same FoundTables: b's stations path replaces a's, and a's tracks
  // path stays because b has none.
  ASSERT_TRUE(read_data_dir(b.path(), found).has_value());
  const TableFiles expected = {{"stations", b.path() / "east-stations.csv"}, {"tracks", a.path() / "east-tracks.csv"}};
  EXPECT_EQ(found.prefixes["east"], expected);

  const auto missing = read_data_dir(a.path() / "nope", found);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), (a.path() / "nope").string() + ": No such file or directory");
  const auto file = read_data_dir(a.path() / "east-tracks.csv", found);
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error(), (a.path() / "east-tracks.csv").string() + ": Not a directory");
}

// ---- merging the shipped and the user's folders -------------------------------------------------------

struct Folders {
  // Must come first, because the two paths are built from it. The shipped folder exists from the
  // start, but user is only a path until a test writes there, so its absence can be tested too.
  TempFolder root;
  fs::path shipped = root.mkdir("shipped");
  fs::path user = root.path() / "user";
};

const TableSet& set_of(const DataTables& t, const std::string& prefix) {
  // Returned for a prefix that was not loaded, so lookups in it find nothing and no end iterator
  // is dereferenced. Otherwise the reference leads into t, which must outlive it.
  static const TableSet none;
  const auto it = t.sets.find(prefix);
  return it == t.sets.end() ? none : *it->second;
}

TEST(LoadDataTables, UserTableReplacesOneShippedTableAndKeepsTheOthers) {
  Folders f;
  f.root.write("shipped/east-stations.csv", kStations + "0x01,1,同梱駅,single\n");
  f.root.write("shipped/east-tracks.csv", kTracks + "0x02,同梱線\n");
  f.root.write("user/east-stations.csv", kStations + "0x01,1,自分の駅,ordered\n");
  // The merge goes table by table: the user's stations file takes the place of the shipped one,
  // and tracks, which the user lacks, stays shipped.
  const auto t = load_data_tables(f.shipped, f.user);
  ASSERT_TRUE(t.has_value()) << t.error();
  const TableSet& east = set_of(*t, "east");
  ASSERT_NE(east.find_station(1, 1), nullptr);
  EXPECT_EQ(east.find_station(1, 1)->station, "自分の駅");
  EXPECT_EQ(east.find_track(2), "同梱線");
  EXPECT_FALSE(t->user_folder_problem.has_value());
}

TEST(LoadDataTables, UserFolderAddsANewPrefix) {
  Folders f;
  f.root.write("shipped/east-tracks.csv", kTracks + "0x02,東\n");
  f.root.write("shipped/Bad-tracks.csv", "");
  f.root.write("user/west-tracks.csv", kTracks + "0x03,西\n");
  f.root.write("user/west-Tracks.csv", "");
  const auto t = load_data_tables(f.shipped, f.user);
  ASSERT_TRUE(t.has_value()) << t.error();
  // Skipped names create no set, so only east and west count.
  EXPECT_EQ(t->sets.size(), 2u);
  EXPECT_EQ(set_of(*t, "west").find_track(3), "西");
  EXPECT_EQ(set_of(*t, "west").find_station(0, 0), nullptr);
  EXPECT_EQ(set_of(*t, "east").find_track(2), "東");
  // Shipped folder's skipped names first.
  EXPECT_THAT(t->skipped_csv, ElementsAre((f.shipped / "Bad-tracks.csv").string(), (f.user / "west-Tracks.csv").string()));
}

TEST(LoadDataTables, UserFolderAbsentOrNotAFolder) {
  Folders f;
  f.root.write("shipped/east-tracks.csv", kTracks + "0x02,東\n");

  auto t = load_data_tables(f.shipped, f.user);  // "user" does not exist: no word about it
  ASSERT_TRUE(t.has_value()) << t.error();
  EXPECT_FALSE(t->user_folder_problem.has_value());
  t = load_data_tables(f.shipped, std::nullopt);
  ASSERT_TRUE(t.has_value()) << t.error();
  EXPECT_FALSE(t->user_folder_problem.has_value());

  f.root.write("user", "a file, not a folder");
  t = load_data_tables(f.shipped, f.user);
  ASSERT_TRUE(t.has_value()) << t.error();
  // The message says that the path is not a folder. Unlike an absent folder this is reported, but
  // the shipped tables still load.
  EXPECT_EQ(t->user_folder_problem, f.user.string() + ": フォルダではありません");
  EXPECT_EQ(set_of(*t, "east").find_track(2), "東");
}

TEST(LoadDataTables, ShippedFolderFaultsEndTheLoad) {
  Folders f;
  // Having no files is not a fault: the load succeeds without sets, and empty_set is still there,
  // with a lookup that finds nothing.
  auto t = load_data_tables(f.shipped, f.user);  // empty shipped folder
  ASSERT_TRUE(t.has_value()) << t.error();
  EXPECT_THAT(t->sets, IsEmpty());
  ASSERT_NE(t->empty_set, nullptr);
  EXPECT_EQ(t->empty_set->find_track(0), std::nullopt);

  t = load_data_tables(f.root.path() / "none", f.user);
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error(), (f.root.path() / "none").string() + ": No such file or directory");

  const auto broken = f.root.write("shipped/east-tracks.csv", "");
  t = load_data_tables(f.shipped, f.user);
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error(), broken.string() + ": 見出しは code,name");
}

// A malformed file in the user's folder used to fail the whole load, and with it the program's start.
TEST(LoadDataTables, MalformedUserFileFallsBackToTheShippedSetOfItsPrefix) {
  // The three user prefixes end differently: east has one bad file and returns to the shipped
  // files for both tables, south has no shipped files to return to and gets no set, and north is
  // good and replaces the shipped table.
  Folders f;
  f.root.write("shipped/east-stations.csv", kStations + "0x01,1,同梱駅,single\n");
  f.root.write("shipped/east-tracks.csv", kTracks + "0x02,同梱線\n");
  f.root.write("shipped/north-tracks.csv", kTracks + "0x04,北\n");
  f.root.write("user/east-tracks.csv", kTracks + "0x02,自分の線\n");  // good, but its set falls back whole
  const auto bad_east = f.root.write("user/east-stations.csv", kStations + "1,1,駅,single\n");
  const auto bad_south = f.root.write("user/south-tracks.csv", "code\n");
  f.root.write("user/north-tracks.csv", kTracks + "0x04,自分の北\n");

  const auto t = load_data_tables(f.shipped, f.user);
  ASSERT_TRUE(t.has_value()) << t.error();
  const TableSet& east = set_of(*t, "east");
  ASSERT_NE(east.find_station(1, 1), nullptr);
  EXPECT_EQ(east.find_station(1, 1)->station, "同梱駅");
  EXPECT_EQ(east.find_track(2), "同梱線");
  EXPECT_FALSE(t->sets.contains("south"));                 // only the user had it
  EXPECT_EQ(set_of(*t, "north").find_track(4), "自分の北");  // other prefixes keep the user's files
  // Each bad file gives one line, east before south. The station row fails because its line code 1
  // lacks the leading 0x, and rows are counted from 1 after the heading.
  EXPECT_EQ(t->user_folder_problem, bad_east.string() + ": データ行1: 16進コードは0xで始めてください: 1\n" +
                                        bad_south.string() + ": 見出しは code,name");
}

TEST(LoadDataTables, ShippedFaultStaysFatalBesideAUserFile) {
  Folders f;
  // 0x1 and 0x01 are the same number, so the second row repeats a code and the error names data
  // row 2.
  const auto broken = f.root.write("shipped/east-tracks.csv", kTracks + "0x1,a\n0x01,b\n");
  f.root.write("user/east-stations.csv", kStations);
  auto t = load_data_tables(f.shipped, f.user);
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error(), broken.string() + ": データ行2: 名前が空かコードが重複しています");

  // Also when the user's file fails first and the fallback then meets the shipped fault.
  f.root.write("user/east-stations.csv", "");
  // The empty stations file sends east back to its shipped files, where the broken tracks file is
  // met; the error names that file, not the user's.
  t = load_data_tables(f.shipped, f.user);
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error(), broken.string() + ": データ行2: 名前が空かコードが重複しています");
}

// ---- the folder beside the executable ------------------------------------------------------------------

TEST(LoadTablesBeside, ChoosesTheFirstExistingCandidate) {
  TempFolder root;
  // The order of preference is bin/data, then Resources/data and data beside bin. The test adds
  // them from last to first and leaves the earlier ones in place, so each load has to prefer the
  // newest folder.
  const fs::path bin = root.mkdir("bin");
  root.write("data/up-tracks.csv", kTracks + "0x01,上\n");
  auto t = load_tables_beside(bin);
  ASSERT_TRUE(t.has_value()) << t.error();
  EXPECT_EQ(set_of(*t, "up").find_track(1), "上");

  root.write("Resources/data/res-tracks.csv", kTracks);
  t = load_tables_beside(bin);
  ASSERT_TRUE(t.has_value()) << t.error();
  EXPECT_TRUE(t->sets.contains("res"));

  root.write("bin/data/near-tracks.csv", kTracks);
  t = load_tables_beside(bin);
  ASSERT_TRUE(t.has_value()) << t.error();
  EXPECT_TRUE(t->sets.contains("near"));
  EXPECT_FALSE(t->sets.contains("res"));
}

TEST(LoadTablesBeside, NoCandidateFailsWithTheFirst) {
  TempFolder root;
  const fs::path bin = root.mkdir("bin");
  const auto t = load_tables_beside(bin);
  ASSERT_FALSE(t.has_value());
  // When no candidate exists, the error names the first one, bin/data, after a lead-in saying that
  // loading the tables failed.
  EXPECT_EQ(t.error(), "対応表の読み込みに失敗: " + (bin / "data").string() + ": No such file or directory");
}

// ---- the shipped default set ----------------------------------------------------------------------------

TEST(ShippedTables, DefaultSetHasEveryTableAndLoads) {
  // Reads the real tables in the source tree, so a misnamed CSV file there fails this test.
  const fs::path shipped = fs::path(build_paths::source_dir) / "data" / "tables";
  FoundTables found;
  ASSERT_TRUE(read_data_dir(shipped, found).has_value());
  EXPECT_THAT(found.skipped_csv, IsEmpty());
  ASSERT_TRUE(found.prefixes.contains("orv-std"));
  std::vector<std::string> tables;
  for (const auto& [table, path] : found.prefixes["orv-std"]) tables.push_back(table);
  // ElementsAre checks order as well as content, so a table added to or dropped from orv-std needs
  // the same change here.
  EXPECT_THAT(tables, ElementsAre("car_kinds", "car_series", "classes", "metro_series", "stations", "tracks"));

  const auto t = load_data_tables(shipped, std::nullopt);
  ASSERT_TRUE(t.has_value()) << t.error();
  ASSERT_TRUE(t->sets.contains("orv-std"));
}

// ---- the process-wide cell -----------------------------------------------------------------------------

TEST(TableCell, KeepsTheFirstValue) {
  DataTables first;
  first.skipped_csv = {"first"};
  // The cell accepts a value once per process, so this fails if anything in the same process has
  // set it before.
  ASSERT_TRUE(set_data_tables(std::move(first)));
  DataTables second;
  second.skipped_csv = {"second"};
  EXPECT_FALSE(set_data_tables(std::move(second)));
  const auto a = data_tables();
  EXPECT_EQ(a, data_tables());
  EXPECT_THAT(a->skipped_csv, ElementsAre("first"));
}

}  // namespace
}  // namespace orvek::datalink
