// The program's log file: its line form, the level filter on the way through the facade, rotation at opening and
// at a write, and which dated files stay.

#include "base/log_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/log_context.h"
#include "base/testing/temp_folder.h"

namespace orvek::log {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

// Seconds east of UTC.
constexpr std::int32_t kJapan = 9 * 3600;

// An instant given as UTC date and time.
system_clock::time_point utc(int y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s, unsigned ms = 0) {
  // Whole days since 1970 and the time of day become seconds since the epoch: 12:34:56 adds 45296
  // to the day's start.
  const std::int64_t days = days_from_civil(y, mo, d);
  return system_clock::time_point(std::chrono::seconds(days * 86400 + h * 3600 + mi * 60 + s) +
                                  std::chrono::milliseconds(ms));
}

// Each test makes its own, so a listing of the folder shows just what that test and its sink put
// there.
class Folder : public orvek::testing::TempFolder {
 public:
  Folder() : orvek::testing::TempFolder("orvek-log") {}
};

// Binary mode keeps the bytes as stored, which matters where sizes are compared. A file that can't
// be opened reads as empty.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The stream closes on return, so the bytes are in the file before a sink opens it and looks at
// its size.
void put(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// The fixed zone makes expected names and lines independent of the machine's own. The fixed clock
// dates a rotation done while opening; later ones go by the time of the record being written.
LogFileConfig config_in(const Folder& f, std::uint64_t max_bytes = 5'242'880,
                        system_clock::time_point now = utc(2026, 12, 15, 12, 0, 0)) {
  LogFileConfig c;
  c.folder = f.path();
  c.max_bytes = max_bytes;
  c.zone = TimeZone::fixed(kJapan);
  c.now = [now] { return now; };
  return c;
}

std::shared_ptr<RotatingLogFile> open_or_fail(LogFileConfig c) {
  auto s = RotatingLogFile::open(std::move(c));
  // The streamed part runs only when the check fails, so error() isn't called on a successful
  // result. The caller gets nullptr after a failure and has to stop on it before using the sink.
  EXPECT_TRUE(s) << s.error();
  return s ? *s : nullptr;
}

// Hands the record straight to the sink, past the facade and its level filter, with a time the
// test chooses. The message merely points at target and text, which outlive the call. Tests read
// the file while the sink is still open, so a record has to have reached it when log returns.
void write(RotatingLogFile& sink, spdlog::level::level_enum level, std::string_view target, std::string_view text,
           system_clock::time_point t) {
  spdlog::details::log_msg msg(t, spdlog::source_loc{}, spdlog::string_view_t(target.data(), target.size()), level,
                               spdlog::string_view_t(text.data(), text.size()));
  sink.log(msg);
}

struct LineCase {
  spdlog::level::level_enum level;
  const char* target;
  const char* text;
  system_clock::time_point time;
  const char* line;
};

// The first two records share a second and differ in milliseconds, which don't show. 14:59:59 UTC
// is still the 15th in Japan, and one second later it is midnight on the 16th. The last record
// goes back to 1999, so a stamp kept for the current second must also follow time backwards.
// Critical is written as ERROR, and an empty text still leaves the space after the brackets.
TEST(LogLines, EachRecordIsOneBracketedLineInLocalTime) {
  Folder f;
  auto sink = open_or_fail(config_in(f));
  ASSERT_TRUE(sink);
  // Japan is 9 hours ahead: the date turns before UTC's does; the per-second stamp must follow every change.
  const std::vector<LineCase> cases{
      {spdlog::level::info, "orvek_app", "Orvek Receiver 1.1.0 を起動した（Debian）", utc(2026, 12, 15, 12, 0, 0, 999),
       "[2026-12-15][21:00:00][INFO][orvek_app] Orvek Receiver 1.1.0 を起動した（Debian）\n"},
      {spdlog::level::warn, "orvek_engine", "w", utc(2026, 12, 15, 12, 0, 0, 1),
       "[2026-12-15][21:00:00][WARN][orvek_engine] w\n"},
      {spdlog::level::err, "orvek_app::web", "e", utc(2026, 12, 15, 14, 59, 59),
       "[2026-12-15][23:59:59][ERROR][orvek_app::web] e\n"},
      {spdlog::level::critical, "x", "c", utc(2026, 12, 15, 15, 0, 0), "[2026-12-16][00:00:00][ERROR][x] c\n"},
      {spdlog::level::debug, "orvek_sdr::rtltcp", "d", utc(2027, 1, 2, 3, 4, 5),
       "[2027-01-02][12:04:05][DEBUG][orvek_sdr::rtltcp] d\n"},
      {spdlog::level::trace, "t", "", utc(1999, 12, 31, 15, 0, 1), "[2000-01-01][00:00:01][TRACE][t] \n"},
  };
  std::string expected;
  for (const LineCase& c : cases) {
    write(*sink, c.level, c.target, c.text, c.time);
    expected += c.line;
  }
  EXPECT_EQ(slurp(f / "orvek-receiver.log"), expected);
}

TEST(LogLines, TheFacadeWritesInfoAndAboveAndDropsDebugAndTrace) {
  Folder f;
  LogFileConfig c = config_in(f);
  // Here the facade stamps the records with the real time, so the patterns below check the shape
  // of the date, not its value.
  c.zone = TimeZone::system();
  auto sink = open_or_fail(c);
  ASSERT_TRUE(sink);
  // The level and the list of outputs are shared by the whole process. Both are changed after the
  // last ASSERT and put back before the checks, so an early return can't leave them altered for
  // other tests.
  const Level saved = level();
  set_level(Level::Info);
  add_output(sink);
  trace("orvek_test", "trace {}", 1);
  debug("orvek_test", "debug {}", 2);
  info("orvek_test", "info {}", 3);
  warn("orvek_test", "warn {}", 4);
  error("orvek_test", "error {}", 5);
  warn_in("window main", "orvek_ctx", "lagged {}", 6);  // its context after the target
  remove_output(sink);
  set_level(saved);
  std::string text = slurp(f / "orvek-receiver.log");
  // Anchored at the end of the text, because this record was written last.
  const std::regex with_context(R"(\]\[WARN\]\[orvek_ctx\]\[window main\] lagged 6\n$)");
  EXPECT_TRUE(std::regex_search(text, with_context)) << text;
  // Cuts off that last line. Starting the search two from the end skips the final newline: in
  // "a\nb\n" it finds index 1, and erasing from 2 leaves "a\n".
  text.erase(text.rfind('\n', text.size() - 2) + 1);
  const std::regex line(R"(\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\]\[(INFO|WARN|ERROR)\]\[orvek_test\] \w+ \d\n)");
  std::vector<std::string> levels;
  for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) levels.push_back((*it)[1]);
  EXPECT_EQ(levels, (std::vector<std::string>{"INFO", "WARN", "ERROR"})) << text;
  // The iterator passes over text that doesn't match, so a stray debug line would go unseen in
  // levels; counting the newlines catches it.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3) << text;
}

// 1001 bytes against a limit of 1000. The dated name takes the opening clock in local time,
// 12:34:56 UTC plus nine hours, and the new file then starts with the first record.
TEST(LogRotation, AFileOpenedAboveTheLimitMovesToItsDatedName) {
  Folder f;
  const std::string old(1001, 'x');
  put(f / "orvek-receiver.log", old);
  auto sink = open_or_fail(config_in(f, 1000, utc(2026, 12, 15, 12, 34, 56)));
  ASSERT_TRUE(sink);
  write(*sink, spdlog::level::info, "a", "new", utc(2026, 12, 15, 12, 35, 0));
  EXPECT_EQ(f.names(), (std::vector<std::string>{"orvek-receiver.log", "orvek-receiver_2026-12-15_21-34-56.log"}));
  EXPECT_EQ(slurp(f / "orvek-receiver_2026-12-15_21-34-56.log"), old);
  EXPECT_EQ(slurp(f / "orvek-receiver.log"), "[2026-12-15][21:35:00][INFO][a] new\n");
}

// Exactly 1000 bytes is not above the limit, so opening leaves the file alone. The later rotation
// is named 09-00-00, from the record's midnight UTC, and not from the opening clock at noon.
TEST(LogRotation, AFileAtTheLimitIsKeptAndAppendedTo) {
  Folder f;
  put(f / "orvek-receiver.log", std::string(1000, 'x'));
  auto sink = open_or_fail(config_in(f, 1000));
  ASSERT_TRUE(sink);
  EXPECT_EQ(f.names(), std::vector<std::string>{"orvek-receiver.log"});
  // Any record now passes the limit: the kept content rotates at that write.
  write(*sink, spdlog::level::info, "a", "b", utc(2026, 12, 15, 0, 0, 0));
  EXPECT_EQ(f.names(), (std::vector<std::string>{"orvek-receiver.log", "orvek-receiver_2026-12-15_09-00-00.log"}));
  EXPECT_EQ(slurp(f / "orvek-receiver_2026-12-15_09-00-00.log"), std::string(1000, 'x'));
}

TEST(LogRotation, AWriteThatWouldPassTheLimitGoesToANewFileAndNoLineIsSplit) {
  Folder f;
  auto sink = open_or_fail(config_in(f, 100));
  ASSERT_TRUE(sink);
  // Each line is 41 bytes: two fit (82), the third would make 123.
  const std::string line = "[2026-12-15][21:00:00][INFO][t] 12345678\n";
  // 12 for the date, 10 for the time, 6 for the level, 3 for the target, a space, 8 of text and
  // the newline. The counts in this test rest on this sum.
  ASSERT_EQ(line.size(), 41u);
  for (int i = 0; i < 2; ++i) write(*sink, spdlog::level::info, "t", "12345678", utc(2026, 12, 15, 12, 0, 0));
  EXPECT_EQ(f.names(), std::vector<std::string>{"orvek-receiver.log"});
  write(*sink, spdlog::level::info, "t", "12345678", utc(2026, 12, 15, 12, 0, 0));
  EXPECT_EQ(f.names(), (std::vector<std::string>{"orvek-receiver.log", "orvek-receiver_2026-12-15_21-00-00.log"}));
  EXPECT_EQ(slurp(f / "orvek-receiver_2026-12-15_21-00-00.log"), line + line);
  EXPECT_EQ(slurp(f / "orvek-receiver.log"), line);
}

// Each line is 42 bytes against a limit of 50, so three writes cause two rotations, and those two
// files fill the places kept by default. The four older dated files go, in order of the date in
// their names and not of creation. Names with another beginning, or without the full date and
// time, are no candidates for deletion.
TEST(LogRotation, OfSeveralDatedFilesTheTwoNewestStayAndOtherFilesAreLeftAlone) {
  Folder f;
  for (const char* name : {"orvek-receiver_2026-12-01_10-00-00.log", "orvek-receiver_2026-12-03_10-00-00.log",
                           "orvek-receiver_2025-12-31_23-59-59.log", "orvek-receiver_2026-12-02_10-00-00.log",
                           "orvek-receiver-notes.log", "orvek-receiver_2026-12-01.log", "other_2026-12-01_10-00-00.log"})
    put(f / name, "old\n");
  auto sink = open_or_fail(config_in(f, 50));
  ASSERT_TRUE(sink);
  // Every line is longer than half the limit: each write after the first rotates, one second apart.
  for (unsigned s = 0; s < 3; ++s)
    write(*sink, spdlog::level::info, "t", "123456789", utc(2026, 12, 15, 12, 0, s));
  // Names compare by byte, where '-' comes before '.' and '.' before '_', hence notes first and
  // the dated files after the live one.
  EXPECT_EQ(f.names(), (std::vector<std::string>{"orvek-receiver-notes.log", "orvek-receiver.log",
                                                 "orvek-receiver_2026-12-01.log", "orvek-receiver_2026-12-15_21-00-01.log",
                                                 "orvek-receiver_2026-12-15_21-00-02.log",
                                                 "other_2026-12-01_10-00-00.log"}));
  // The name tells when the file was rotated, not when its content was written: the line from
  // second 0 sits in the file named for second 1.
  EXPECT_EQ(slurp(f / "orvek-receiver_2026-12-15_21-00-01.log"), "[2026-12-15][21:00:00][INFO][t] 123456789\n");
}

// Each line is 53 bytes, over the limit of 50, so b pushes out a and c pushes out b within the
// same second. The second file takes the suffix _1, since a rename to the same name would replace
// the first.
TEST(LogRotation, TwoRotationsInOneSecondKeepBothFiles) {
  Folder f;
  auto sink = open_or_fail(config_in(f, 50));
  ASSERT_TRUE(sink);
  for (char c : std::string("abc")) write(*sink, spdlog::level::info, "t", std::string(20, c), utc(2026, 12, 15, 12, 0, 0));
  EXPECT_EQ(f.names(), (std::vector<std::string>{"orvek-receiver.log", "orvek-receiver_2026-12-15_21-00-00.log",
                                                 "orvek-receiver_2026-12-15_21-00-00_1.log"}));
  EXPECT_NE(slurp(f / "orvek-receiver_2026-12-15_21-00-00.log").find(std::string(20, 'a')), std::string::npos);
  EXPECT_NE(slurp(f / "orvek-receiver_2026-12-15_21-00-00_1.log").find(std::string(20, 'b')), std::string::npos);
}

// By name, the file just rotated in 2026 is older than both from 2030. Sorting alone would delete
// it at once; instead it keeps one of the two places and the newer 2030 file the other.
TEST(LogRotation, AClockSetBackDoesNotDeleteTheFileJustRotated) {
  Folder f;
  put(f / "orvek-receiver_2030-01-01_00-00-00.log", "future\n");
  put(f / "orvek-receiver_2030-01-02_00-00-00.log", "future\n");
  auto sink = open_or_fail(config_in(f, 50));
  ASSERT_TRUE(sink);
  for (char c : std::string("ab")) write(*sink, spdlog::level::info, "t", std::string(20, c), utc(2026, 12, 15, 12, 0, 0));
  EXPECT_EQ(f.names(), (std::vector<std::string>{"orvek-receiver.log", "orvek-receiver_2026-12-15_21-00-00.log",
                                                 "orvek-receiver_2030-01-02_00-00-00.log"}));
}

// Rotating first would not make a 133-byte record fit into 30 bytes and would leave an empty dated
// file behind, so an empty live file takes it as it is.
TEST(LogRotation, ARecordLargerThanTheLimitIsWrittenWholeWithoutRotatingAnEmptyFile) {
  Folder f;
  auto sink = open_or_fail(config_in(f, 30));
  ASSERT_TRUE(sink);
  write(*sink, spdlog::level::info, "t", std::string(100, 'z'), utc(2026, 12, 15, 12, 0, 0));
  EXPECT_EQ(f.names(), std::vector<std::string>{"orvek-receiver.log"});
  // Date and time, level, target, space, text, newline.
  EXPECT_EQ(slurp(f / "orvek-receiver.log").size(), 22 + 6 + 3 + 1 + 100 + 1u);
}

TEST(LogRotation, AFolderThatCannotBeMadeIsAnOpeningError) {
  Folder f;
  put(f / "file", "x");
  LogFileConfig c = config_in(f);
  // A plain file stands where the folder should be, so the folder can't be created; the message
  // has to name the path.
  c.folder = f / "file";
  auto opened = RotatingLogFile::open(c);
  ASSERT_FALSE(opened);
  EXPECT_NE(opened.error().find((f / "file").string()), std::string::npos) << opened.error();
  // The file's own name taken by a folder.
  fs::create_directories(f / "logs" / "orvek-receiver.log");
  c.folder = f / "logs";
  opened = RotatingLogFile::open(c);
  ASSERT_FALSE(opened);
  EXPECT_NE(opened.error().find("orvek-receiver.log"), std::string::npos) << opened.error();
}

// On a POSIX system the sink can go on holding the removed file, so record a is lost with it. The
// second write passes the limit, finds no file to rename and must carry on rather than fail; no
// dated file appears, and b opens a fresh log.
TEST(LogRotation, AFileDeletedWhileOpenIsBegunAgainAtTheNextRotation) {
  Folder f;
  auto sink = open_or_fail(config_in(f, 50));
  ASSERT_TRUE(sink);
  write(*sink, spdlog::level::info, "t", std::string(20, 'a'), utc(2026, 12, 15, 12, 0, 0));
  fs::remove(f / "orvek-receiver.log");
  // The rename finds nothing to move; the record still lands in a file of that name.
  write(*sink, spdlog::level::info, "t", std::string(20, 'b'), utc(2026, 12, 15, 12, 0, 0));
  EXPECT_EQ(f.names(), std::vector<std::string>{"orvek-receiver.log"});
  EXPECT_EQ(slurp(f / "orvek-receiver.log"), "[2026-12-15][21:00:00][INFO][t] " + std::string(20, 'b') + "\n");
  // And the new file rotates normally once it passes the limit.
  write(*sink, spdlog::level::info, "t", std::string(20, 'c'), utc(2026, 12, 15, 12, 0, 1));
  EXPECT_EQ(f.names(), (std::vector<std::string>{"orvek-receiver.log", "orvek-receiver_2026-12-15_21-00-01.log"}));
}

// Each case starts again from a working config, so just one setting is wrong at a time: a limit of
// zero, no files kept, and a base name that contains a path separator. The final check shows that
// the starting config itself is accepted.
TEST(LogRotation, SettingsThatCannotWorkAreRefused) {
  Folder f;
  LogFileConfig c = config_in(f);
  c.max_bytes = 0;
  EXPECT_FALSE(c.validate());
  c = config_in(f);
  c.keep = 0;
  EXPECT_FALSE(c.validate());
  c = config_in(f);
  c.base_name = "a/b";
  EXPECT_FALSE(c.validate());
  EXPECT_TRUE(config_in(f).validate());
}

}  // namespace
}  // namespace orvek::log
