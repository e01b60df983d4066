/*
 * Checks the functions that work on the recorder's output folder: parsing file names, listing the
 * folder, reading JSON lines in pages, reading WAV files, and joining a day's recordings with the
 * train numbers found in its event lines. Most tests fill a temporary folder through write() and
 * call the function on that folder directly; the last one goes through AppState and the configured
 * folder instead. Tests about clock times change the process-wide TZ variable and call tzset
 * before the zone is read, then put it back, so they must not run beside other threads that use
 * local time.
 */
#include "app_core/files.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "app_core/app_state.h"
#include "app_core/state.h"
#include "app_core/tests/temp_folder.h"
#include "base/testing/capture.h"

namespace orvek::app::files {
namespace {

namespace fs = std::filesystem;
using app::testing::TempFolder;

// Creates missing parent folders and replaces an existing file. The stream is a temporary that
// closes at the end of its statement, so the bytes can be read as soon as this returns. Binary
// mode keeps line ends as given.
void write(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

TEST(ParseOutputName, AcceptsTheRecordersNamesOnly) {
  // An empty "want" means the name must be refused.
  struct Case {
    std::string_view name;
    std::optional<ParsedName> want;
  };
  using K = OutputKind;
  // Builds an expected result; the order is day, channel, time, replay, kind. Statistics have no
  // channel, and a time belongs to recordings alone.
  const auto p = [](const char* day, std::optional<std::string> ch, std::optional<std::string> time, bool replay,
                    K kind) { return std::optional<ParsedName>(ParsedName{day, ch, time, replay, kind}); };
  // The day is checked for its digit pattern and not against the calendar, so 9999-99-99 passes.
  // The counter in _123456_2.wav is accepted but does not appear in the result. A channel may
  // contain "_voice_" in a frames file, yet not in a WAV name, where a second one is refused. The
  // sole folder accepted is one leading "replay/". The name with a null character needs its length
  // of 27 given, or it would end at that character.
  const Case cases[] = {
      {"2024-05-01_ch1.frames.jsonl", p("2024-05-01", "ch1", {}, false, K::frames)},
      {"2024-05-01_ch1.events.jsonl", p("2024-05-01", "ch1", {}, false, K::events)},
      {"2024-05-01_stats.jsonl", p("2024-05-01", {}, {}, false, K::stats)},
      {"replay/2024-05-01_stats.jsonl", p("2024-05-01", {}, {}, true, K::stats)},
      {"2024-05-01_ch1_voice_123456.wav", p("2024-05-01", "ch1", "123456", false, K::wav)},
      {"2024-05-01_ch1_voice_123456_2.wav", p("2024-05-01", "ch1", "123456", false, K::wav)},
      {"replay/2024-05-01_ch1_voice_123456_17.wav", p("2024-05-01", "ch1", "123456", true, K::wav)},
      {"2024-05-01_a_voice_1.frames.jsonl", p("2024-05-01", "a_voice_1", {}, false, K::frames)},
      {"9999-99-99_x.events.jsonl", p("9999-99-99", "x", {}, false, K::events)},
      {"2024-05-01_..x.events.jsonl", p("2024-05-01", "..x", {}, false, K::events)},
      {"2024-05-01_a.b_c.events.jsonl", p("2024-05-01", "a.b_c", {}, false, K::events)},
      {"2024-05-01_無線.events.jsonl", p("2024-05-01", "無線", {}, false, K::events)},
      {"2024-05-01_.frames.jsonl", {}},
      {"2024-05-01_.events.jsonl", {}},
      {"2024-05-01_ch1_voice_12345.wav", {}},
      {"2024-05-01_ch1_voice_123456_.wav", {}},
      {"2024-05-01_ch1_voice_123456_x.wav", {}},
      {"2024-05-01_ch1_voice_123456.WAV", {}},
      {"2024-05-01__voice_123456.wav", {}},
      {"2024-05-01_a_voice_b_voice_123456.wav", {}},
      {"2024-5-01_x.events.jsonl", {}},
      {"2024-05-01-x.events.jsonl", {}},
      {"2024-05-01_x.jsonl", {}},
      {"2024-05-01_", {}},
      {"2024-05-01_a", {}},
      {"2024-05-01_STATS.jsonl", {}},
      {"../2024-05-01_x.events.jsonl", {}},
      {"replay/../2024-05-01_x.events.jsonl", {}},
      {"other/2024-05-01_x.events.jsonl", {}},
      {"replay/replay/2024-05-01_x.events.jsonl", {}},
      {"2024-05-01_a\\b.events.jsonl", {}},
      {std::string_view("2024-05-01_a\0b.events.jsonl", 27), {}},
      {"Replay/2024-05-01_stats.jsonl", {}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_output_name(c.name), c.want) << c.name;
}

// Size and modification time as GNU find prints them, per name relative to the folder.
std::map<std::string, std::string> find_sizes_and_times(const fs::path& dir) {
  std::map<std::string, std::string> out;
  // The doubled backslashes leave \t and \n for find to expand. "-type f" passes over folders and
  // symbolic links, and %P gives the path without the leading "./", which matches the names the
  // scan returns.
  std::istringstream in(orvek::testing::run_and_capture("cd '" + dir.string() + "' && find . -type f -printf '%P\\t%s %T@\\n'"));
  for (std::string line; std::getline(in, line);) {
    // The name ends at the tab; the rest, "size seconds.fraction", is kept as one string and split
    // by the caller.
    const auto tab = line.find('\t');
    out[line.substr(0, tab)] = line.substr(tab + 1);
  }
  return out;
}

// Fills a folder with valid names, near misses and things that are no regular files, then checks
// the listing against a fixed list and the sizes and times against GNU find.
TEST(ScanOutputDir, ListsRegularOutputFilesOfTheFolderAndItsReplayFolder) {
  TempFolder t;
  const fs::path out = t / "out";
  for (const char* name : {"2024-05-01_ch1.frames.jsonl", "2024-05-01_ch1.events.jsonl", "2024-05-01_stats.jsonl",
                           "2024-05-01_ch1_voice_123456.wav", "2024-05-01_ch1_voice_123456_2.wav",
                           "2024-05-02_a_voice_1.frames.jsonl", "notes.txt", "2024-05-01_.frames.jsonl",
                           "replay/2024-05-01_stats.jsonl", "replay/2024-05-01_r.events.jsonl",
                           "replay/deeper/2024-05-01_x.events.jsonl", "other/2024-05-01_y.events.jsonl"})
    write(out / name, "12345");
  // A size other than the 5 bytes of the rest, so a wrong size shows.
  write(out / "2024-05-03_big.frames.jsonl", std::string(70000, 'x'));
  // A folder and a symbolic link that carry valid output names: both must be missing from the
  // listing, which shows that the name alone is not enough.
  fs::create_directories(out / "2024-05-01_dir.events.jsonl");
  fs::create_symlink(out / "2024-05-01_ch1.events.jsonl", out / "2024-05-01_link.events.jsonl");
  // A name that is not UTF-8, made the way a user's shell would.
  ASSERT_EQ(std::system(("cd '" + out.string() + "' && touch \"$(printf '2024-05-01_\\377.events.jsonl')\"").c_str()), 0);
  // A modification time before 1970 would be negative in milliseconds; the listing must give 0 for
  // it.
  ASSERT_EQ(std::system(("touch -d '1969-07-20 20:17:40 UTC' '" + (out / "2024-05-01_old.events.jsonl").string() + "'").c_str()), 0);

  const auto files = scan_output_dir(out);
  std::vector<std::string> names;
  for (const auto& f : files) names.push_back(f.name);
  // The names are in byte order, so those under "replay/" come after the ones that start with a
  // digit. The checks by index at the end of the test rely on this order.
  EXPECT_EQ(names, (std::vector<std::string>{
                       "2024-05-01_ch1.events.jsonl", "2024-05-01_ch1.frames.jsonl",
                       "2024-05-01_ch1_voice_123456.wav", "2024-05-01_ch1_voice_123456_2.wav",
                       "2024-05-01_old.events.jsonl", "2024-05-01_stats.jsonl", "2024-05-02_a_voice_1.frames.jsonl",
                       "2024-05-03_big.frames.jsonl", "replay/2024-05-01_r.events.jsonl",
                       "replay/2024-05-01_stats.jsonl"}));
  const auto reference = find_sizes_and_times(out);
  for (const auto& f : files) {
    if (f.name == "2024-05-01_old.events.jsonl") {
      EXPECT_EQ(f.modified, 0);
      continue;
    }
    // find prints the time in seconds with a fraction; ours is whole milliseconds, cut.
    const std::string& ref = reference.at(f.name);
    const auto space = ref.find(' ');
    EXPECT_EQ(std::to_string(f.size), ref.substr(0, space)) << f.name;
    const std::string secs = ref.substr(space + 1);
    const auto dot = secs.find('.');
    // Cuts the fraction to three digits without rounding: "1714521600.9876" becomes
    // "1714521600987". The added zeros fill up a fraction shorter than three digits.
    const std::string millis = secs.substr(0, dot) + (secs.substr(dot + 1) + "000").substr(0, 3);
    EXPECT_EQ(std::to_string(f.modified), millis) << f.name;
  }
  EXPECT_EQ(files[5].kind, OutputKind::stats);
  EXPECT_EQ(files[5].channel, std::nullopt);
  EXPECT_TRUE(files[9].replay);
  EXPECT_EQ(files[2].channel, "ch1");
  EXPECT_EQ(files[6].channel, "a_voice_1");
}

TEST(ScanOutputDir, ReplayAsALinkIsLeftOutAndAMissingFolderGivesNothing) {
  TempFolder t;
  write(t / "elsewhere/2024-05-01_stats.jsonl", "{}\n");
  write(t / "out/2024-05-01_stats.jsonl", "{}\n");
  // The link's target holds a file with a valid name, so following the link would add a second
  // entry.
  fs::create_symlink(t / "elsewhere", t / "out/replay");
  const auto files = scan_output_dir(t / "out");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].name, "2024-05-01_stats.jsonl");
  // A folder that does not exist gives an empty list and no error.
  EXPECT_TRUE(scan_output_dir(t / "missing").empty());
}

class ReadJsonl : public ::testing::Test {
 protected:
  // Writes a file into the fixture's own folder, which is new for each test, and returns its path.
  fs::path file(const std::string& name, std::string_view bytes) {
    write(t_ / name, bytes);
    return t_ / name;
  }
  // Goes past AppState and names the folder directly; offset and limit are in bytes.
  std::expected<JsonlChunk, std::string> read(std::string_view name, std::uint64_t offset, std::uint64_t limit) {
    return read_jsonl_in(t_.path(), name, offset, limit);
  }
  TempFolder t_;
};

TEST_F(ReadJsonl, PagesOfWholeLines) {
  // The lines take 8, 1 and 12 bytes with their line feeds, since the character in the third is
  // three bytes long. The offsets 8 and 9 in the cases are the first two line starts after 0.
  const std::string three = "{\"a\":1}\n\n{\"c\":\"\xE7\x84\xA1\"}\n";
  file("2024-05-01_x.events.jsonl", three);
  // Ends without a line feed: the two whole lines take 8 bytes, and "thr" stands for a line still
  // being written.
  file("2024-05-01_p.events.jsonl", "one\ntwo\nthr");
  file("2024-05-01_nl.frames.jsonl", "\nrest\n");
  file("2024-05-01_cr.frames.jsonl", "a\r\nb\n");
  file("2024-05-01_bad.frames.jsonl", "ok\xFF\xFEthen\n");
  file("2024-05-01_stats.jsonl", "s\n");
  // The next offset is empty once the read has reached the end of the file on a line end, or
  // started at or beyond it. Otherwise it is the first byte not yet returned. For the file ending
  // in "thr" it stays at 8 even when no line came back, so a caller can ask again there after the
  // file has grown. A limit of 0 counts as 1, which is enough for a lone line feed.
  struct Case {
    const char* what;
    std::string name;
    std::uint64_t offset, limit;
    std::vector<std::string> lines;
    std::optional<std::uint64_t> next;
  } cases[] = {
      {"three lines", "2024-05-01_x.events.jsonl", 0, 1 << 20, {"{\"a\":1}", "", "{\"c\":\"無\"}"}, {}},
      {"a page ends on a line end", "2024-05-01_x.events.jsonl", 0, 8, {"{\"a\":1}"}, 8},
      {"an empty line is a line", "2024-05-01_x.events.jsonl", 0, 9, {"{\"a\":1}", ""}, 9},
      {"the next page", "2024-05-01_x.events.jsonl", 8, 1 << 20, {"", "{\"c\":\"無\"}"}, {}},
      {"a trailing partial line is left", "2024-05-01_p.events.jsonl", 0, 1 << 20, {"one", "two"}, 8},
      {"and comes back at the same offset", "2024-05-01_p.events.jsonl", 8, 1 << 20, {}, 8},
      {"limit 0 reads one byte", "2024-05-01_nl.frames.jsonl", 0, 0, {""}, 1},
      {"limit 0 at the last line feed", "2024-05-01_nl.frames.jsonl", 5, 0, {""}, {}},
      {"the carriage return stays", "2024-05-01_cr.frames.jsonl", 0, 100, {"a\r", "b"}, {}},
      {"malformed UTF-8 replaced", "2024-05-01_bad.frames.jsonl", 0, 100, {"ok\uFFFD\uFFFDthen"}, {}},
      {"statistics", "2024-05-01_stats.jsonl", 0, 100, {"s"}, {}},
      {"offset at the end", "2024-05-01_x.events.jsonl", three.size(), 100, {}, {}},
      {"offset beyond the end", "2024-05-01_x.events.jsonl", 1 << 30, 100, {}, {}},
  };
  for (const auto& c : cases) {
    const auto got = read(c.name, c.offset, c.limit);
    // Stops the test at the first refused read, as the checks after it look into the result.
    ASSERT_TRUE(got) << c.what << ": " << got.error();
    EXPECT_EQ(got->lines, c.lines) << c.what;
    EXPECT_EQ(got->next_offset, c.next) << c.what;
  }
}

TEST_F(ReadJsonl, ALineLongerThanTheLimitNamesTheEffectiveLimit) {
  // "short" and its line feed take 6 bytes, so offset 6 is the start of the long line. Its 2000
  // characters do not fit into 1024 bytes, and the read must fail instead of returning a piece of
  // the line or no progress.
  file("2024-05-01_x.frames.jsonl", "short\n" + std::string(2000, 'x') + "\nend\n");
  const auto got = read("2024-05-01_x.frames.jsonl", 6, 1024);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "1 行が長すぎて読めません（上限 1024 バイト）");
  file("2024-05-01_y.frames.jsonl", std::string(kMaxJsonlRead + 10, 'y') + "\n");
  // Asks for 4 GiB; the message names 16777216, the cap that was applied, and not the number asked
  // for. The line is 10 bytes longer than the cap, so it cannot fit.
  const auto huge = read("2024-05-01_y.frames.jsonl", 0, 4294967296ull);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error(), "1 行が長すぎて読めません（上限 16777216 バイト）");
}

TEST_F(ReadJsonl, NamesOutsideTheGrammarKindsAndLinksAreRefused) {
  file("2024-05-01_x.events.jsonl", "a\n");
  file("2024-05-01_x_voice_010203.wav", "RIFF");
  file("sub/2024-05-01_x.events.jsonl", "a\n");
  fs::create_symlink(t_ / "2024-05-01_x.events.jsonl", t_ / "2024-05-01_l.events.jsonl");
  fs::create_directories(t_ / "2024-05-01_d.events.jsonl");
  // These names fail for different reasons but must give the same message: a WAV where JSON lines
  // are expected, paths with "..", another folder, a backslash, a link, a directory, a file in a
  // replay folder that does not exist, and a name outside the grammar.
  for (const char* name : {"2024-05-01_x_voice_010203.wav", "../2024-05-01_x.events.jsonl",
                           "replay/../2024-05-01_x.events.jsonl", "sub/2024-05-01_x.events.jsonl",
                           "2024-05-01_x\\y.events.jsonl", "2024-05-01_l.events.jsonl", "2024-05-01_d.events.jsonl",
                           "replay/2024-05-01_x.events.jsonl", "notes.txt"}) {
    const auto got = read(name, 0, 100);
    ASSERT_FALSE(got) << name;
    EXPECT_EQ(got.error(), "このファイルは読めません") << name;
  }
  // The kind is checked in the other direction as well: an events file is refused as a WAV.
  const auto wav = read_wav_in(t_.path(), "2024-05-01_x.events.jsonl");
  ASSERT_FALSE(wav);
  EXPECT_EQ(wav.error(), "このファイルは読めません");
  // A valid name with no file behind it gets a different message, with the system's reason, so a
  // vanished file can be told from a refused one.
  const auto missing = read("2024-05-01_gone.events.jsonl", 0, 100);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "ファイルを読めませんでした: No such file or directory (os error 2)");
  // The replay folder as a link to another folder is refused too.
  file("elsewhere/2024-05-01_r.events.jsonl", "a\n");
  // Made last, because the loop above needs "replay" to be absent. The file behind the link exists
  // and has a valid name, so the refusal comes from the link.
  fs::create_symlink(t_ / "elsewhere", t_ / "replay");
  EXPECT_EQ(read("replay/2024-05-01_r.events.jsonl", 0, 100).error(), "このファイルは読めません");
  EXPECT_EQ(resolve_output_file(t_.path(), "replay/2024-05-01_r.events.jsonl", {OutputKind::events}).error(),
            "このファイルは読めません");
}

TEST_F(ReadJsonl, ASocketInPlaceOfAFileIsRefusedWithoutBlocking) {
  const fs::path p = t_ / "2024-05-01_s.events.jsonl";
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address field has a fixed size, and snprintf keeps the path and its terminator within it.
  // Binding creates the socket file in the folder.
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", p.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  const auto got = read("2024-05-01_s.events.jsonl", 0, 100);
  ::close(fd);
  ASSERT_FALSE(got);
  // Opening a FIFO for reading normally waits for a writer, and there is none here. A reader that
  // opened it that way would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo((t_ / "2024-05-01_f.events.jsonl").c_str(), 0600), 0);
  const auto fifo = read("2024-05-01_f.events.jsonl", 0, 100);
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error(), "このファイルは読めません");
}

TEST(ReadWav, GivesTheWholeFileWithItsHeader) {
  TempFolder t;
  // 44 bytes stand in for the header, followed by 4 bytes of samples. The length is given because
  // the literal contains a null character, which would otherwise end it after one byte.
  std::string bytes = "RIFF" + std::string(40, '\0') + std::string("\x01\x00\xff\x7f", 4);
  write(t / "replay/2024-05-01_c_voice_010203_2.wav", bytes);
  const auto got = read_wav_in(t.path(), "replay/2024-05-01_c_voice_010203_2.wav");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, bytes);
  EXPECT_EQ(resolve_output_file(t.path(), "replay/2024-05-01_c_voice_010203_2.wav", {OutputKind::wav}).value(),
            t / "replay/2024-05-01_c_voice_010203_2.wav");
}

// Sets TZ for one test.
class Zone : public ::testing::Test {
 protected:
  // saved_ stays empty when TZ was not set, and TearDown then removes the variable again; an empty
  // value would not be the same as none.
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
  }
  void TearDown() override {
    if (saved_) ::setenv("TZ", saved_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }
  // tzset makes the C library take over the new value, so a test calls this before it asks for the
  // system zone.
  static void use(const char* zone) {
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  std::optional<std::string> saved_;
  TempFolder t_;
};

std::string wav_of_seconds(double seconds) {
  return std::string(44 + static_cast<std::size_t>(seconds * 8000) * 2, '\0');
}

// One event line with its line feed. The arguments are pasted in unescaped, so they must not
// contain quotes or backslashes.
std::string call_line(const char* kind, const char* ts, const char* train) {
  return std::string("{\"ts\":\"") + ts + "\",\"kind\":\"" + kind + "\",\"detail\":{\"train_no\":\"" + train + "\"}}\n";
}

// With the boundary at 3, the business day 2024-05-01 runs from 03:00 on that date to 03:00 on the
// next. A recording named 2024-05-01 with the time 013000 therefore started on 2 May.
TEST_F(Zone, CallsOfABusinessDayInTokyoWithBoundaryThree) {
  use("Asia/Tokyo");
  const fs::path out = t_.path();
  write(out / "2024-05-01_ch1_voice_013000.wav", wav_of_seconds(1.0));   // the next date, 01:30
  write(out / "2024-05-01_ch1_voice_030000.wav", std::string(16044, '\0'));
  write(out / "2024-05-01_ch1_voice_030000_2.wav", std::string(44, '\0'));
  write(out / "2024-05-01_ch1_voice_246000.wav", wav_of_seconds(1.0));   // no such hour
  write(out / "2024-05-01_ch2_voice_120000.wav", std::string(30, '\0'));  // shorter than a header
  write(out / "2024-05-02_ch1_voice_120000.wav", wav_of_seconds(1.0));    // another day
  write(out / "replay/2024-05-01_ch1_voice_120000.wav", wav_of_seconds(1.0));
  // Start 03:00:00, end 03:00:01: the window is 02:59:50 .. 03:00:11, both ends included.
  write(out / "2024-05-01_ch1.events.jsonl",
        call_line("call_setup", "2024-05-01T02:59:50.000+09:00", "101M") +
            call_line("call_setup", "2024-05-01T02:59:49.999+09:00", "early") +
            call_line("call", "2024-04-30T18:00:11Z", "102M") +  // 03:00:11 in Tokyo
            call_line("call_radio", "2024-05-01T03:00:11.001+09:00", "late") +
            call_line("call", "2024-05-01T03:00:05+09:00", "101M") +
            call_line("call_end", "2024-05-01T03:00:05+09:00", "ended") +
            call_line("service_info", "2024-05-01T03:00:05+09:00", "info") +
            "{\"ts\":\"2024-05-01T03:00:05+09:00\",\"kind\":\"call\",\"detail\":{\"train_no\":5}}\n" +
            "{\"ts\":\"2024-05-01T03:00:05\",\"kind\":\"call\",\"detail\":{\"train_no\":\"nozone\"}}\n" +
            "not json\n" + call_line("call", "2024-05-02T01:30:00+09:00", "103M") +
            "{\"ts\":\"2024-05-01T03:00:06+09:00\",\"kind\":\"\\u0063all\",\"detail\":{\"train_no\":\"esc\"}}\r\n" +
            "{\"ts\":\"2024-05-01T03:00:07+09:00\",\"kind\":\"call\",\"detail\":{\"train_no\":\"part");
  // Calls are expected with the latest start first. Four of the seven recordings qualify: 246000
  // is no time of day, one file is named for another day, and one lies in the replay folder.
  const auto calls = build_call_list(out, "2024-05-01", false, 3, TimeZone::system());
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].name, "2024-05-01_ch1_voice_013000.wav");
  EXPECT_EQ(calls[0].started_at, "2024-05-02T01:30:00+09:00");
  // The event at 01:30 on 2 May matches because the recording's start was moved to that date too;
  // with the date from the file name they would be a day apart.
  EXPECT_EQ(calls[0].train_nos, std::vector<std::string>{"103M"});
  EXPECT_EQ(calls[1].name, "2024-05-01_ch2_voice_120000.wav");
  EXPECT_EQ(calls[1].duration_sec, 0.0);
  EXPECT_TRUE(calls[1].train_nos.empty());  // no events file for ch2
  // Same start second: the greater name first.
  EXPECT_EQ(calls[2].name, "2024-05-01_ch1_voice_030000_2.wav");
  EXPECT_EQ(calls[2].duration_sec, 0.0);
  EXPECT_EQ(calls[3].name, "2024-05-01_ch1_voice_030000.wav");
  EXPECT_EQ(calls[3].started_at, "2024-05-01T03:00:00+09:00");
  EXPECT_EQ(calls[3].duration_sec, 1.0);
  // 101M occurs twice in the window and is listed once, in order of first appearance. 102M is
  // matched by its instant, although it is written in UTC. "esc" shows that the kind is compared
  // after unescaping, and that a carriage return at the line end does no harm. Left out are the
  // stamps a millisecond outside the window, kinds such as call_end, a train number that is no
  // string, a stamp without a zone, and the unfinished last line.
  EXPECT_EQ(calls[3].train_nos, (std::vector<std::string>{"101M", "102M", "esc"}));
  EXPECT_EQ(calls[3].channel, "ch1");

  const auto replayed = build_call_list(out, "2024-05-01", true, 3, TimeZone::system());
  ASSERT_EQ(replayed.size(), 1u);
  EXPECT_EQ(replayed[0].name, "replay/2024-05-01_ch1_voice_120000.wav");
  EXPECT_TRUE(replayed[0].train_nos.empty());  // the top-level events file does not count for replay

  // Boundary 0: nothing moves to the next date.
  const auto midnight = build_call_list(out, "2024-05-01", false, 0, TimeZone::system());
  ASSERT_FALSE(midnight.empty());
  // 01:30 now stays on 1 May and is the earliest start, hence the last entry.
  EXPECT_EQ(midnight.back().started_at, "2024-05-01T01:30:00+09:00");

  // A day that is misspelt or not in the calendar, such as 30 February, gives an empty list. This
  // is stricter than the file name check, which looks at the digits alone.
  for (const char* bad : {"2024-5-1", "2024-02-30", "2024-05-01 ", "", "2024/05/01"})
    EXPECT_TRUE(build_call_list(out, bad, false, 3, TimeZone::system()).empty()) << bad;
}

// A day's events file is read in pieces of 1 MiB: a message cut by a piece boundary still counts, a line of
// megabytes without a break is skipped, and the lines after it count again.
TEST_F(Zone, CallsFromAnEventsFileLargerThanAPiece) {
  use("Asia/Tokyo");
  const fs::path out = t_.path();
  write(out / "2024-05-01_ch1_voice_120000.wav", wav_of_seconds(1.0));
  // Well-formed lines of a kind that yields no train number; they just fill the first piece.
  const std::string filler = "{\"ts\":\"2024-05-01T12:00:00+09:00\",\"kind\":\"service_info\",\"detail\":{}}\n";
  std::string events;
  while (events.size() < (1u << 20) - 20) events += filler;
  // Cuts the text to 20 bytes short of 1 MiB. The next line is longer than 20 bytes, so it starts
  // in the first piece and ends in the second.
  events.resize((1u << 20) - 20);
  events.back() = '\n';  // the last filler cut short: a broken line, ignored
  events += call_line("call", "2024-05-01T12:00:00+09:00", "cut1M");  // across the first boundary
  events += "{\"x\":\"" + std::string(3u << 20, 'a') + "call\"}\n";  // longer than any message
  events += call_line("call", "2024-05-01T12:00:01+09:00", "after");
  events += call_line("call", "2024-05-01T12:00:02+09:00", "last");
  events.pop_back();  // no line break at the end
  write(out / "2024-05-01_ch1.events.jsonl", events);
  const auto calls = build_call_list(out, "2024-05-01", false, 3, TimeZone::system());
  ASSERT_EQ(calls.size(), 1u);
  // One number from each side of the two obstacles, and the last from a complete message that
  // lacks its line feed. In the previous test the unfinished last line was broken JSON, so it gave
  // nothing.
  EXPECT_EQ(calls[0].train_nos, (std::vector<std::string>{"cut1M", "after", "last"}));
}

// Covers a local time that does not exist and one that occurs twice; both files are named 02:30.
TEST_F(Zone, CallsAcrossBerlinsClockChanges) {
  use("Europe/Berlin");
  write(t_ / "2024-03-31_c_voice_023000.wav", wav_of_seconds(0.5));  // skipped hour: the offset before the gap
  write(t_ / "2024-10-27_c_voice_023000.wav", wav_of_seconds(0.5));  // repeated hour: the earlier instant
  // The recording starts at 00:30:00Z and ends half a second later, so with 10 seconds added the
  // window closes at 00:30:10.5Z. The first event lies inside; the second is at 02:30:05 local
  // time as well, but an hour later, after the clocks went back.
  write(t_ / "2024-10-27_c.events.jsonl", call_line("call", "2024-10-27T00:30:09Z", "in") +
                                               call_line("call", "2024-10-27T01:30:05Z", "second-reading"));
  // Reference: Python's zoneinfo with fold=0 gives 2024-03-31T03:30:00+02:00 and 2024-10-27T02:30:00+02:00.
  const auto spring = build_call_list(t_.path(), "2024-03-31", false, 0, TimeZone::system());
  ASSERT_EQ(spring.size(), 1u);
  // 02:30 read with the offset before the gap, +01:00, is 01:30Z, which the clocks then in force
  // show as 03:30 at +02:00.
  EXPECT_EQ(spring[0].started_at, "2024-03-31T03:30:00+02:00");
  const auto autumn = build_call_list(t_.path(), "2024-10-27", false, 0, TimeZone::system());
  ASSERT_EQ(autumn.size(), 1u);
  EXPECT_EQ(autumn[0].started_at, "2024-10-27T02:30:00+02:00");
  EXPECT_EQ(autumn[0].train_nos, std::vector<std::string>{"in"});
}

TEST(AppFiles, OperationsReadTheConfiguredOutputFolder) {
  TempFolder t;
  const fs::path out = t / "captures";
  // Boundary 0 matters here: the recording starts at 00:00:00, and with a later boundary it would
  // count as the following date.
  write(t / "config.json", "{\"output\": {\"dir\": \"" + out.string() + "\", \"day_boundary_hour\": 0}}");
  write(out / "2024-05-01_c.events.jsonl", call_line("call", "2024-05-01T00:00:01Z", "9M"));
  write(out / "2024-05-01_c_voice_000000.wav", wav_of_seconds(1.0));
  AppState state(t / "config.json", config::PresetList{});
  EXPECT_EQ(output_dir(state), out);
  const auto files = list_output_files(state);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(read_jsonl(state, "2024-05-01_c.events.jsonl", 0, 100)->lines.size(), 1u);
  EXPECT_EQ(read_wav(state, "2024-05-01_c_voice_000000.wav")->size(), 16044u);
  const char* saved = std::getenv("TZ");
  // Copies the old value before setenv, since the pointer from getenv may not survive the change.
  // The restore comes right after list_calls and before the next ASSERT, which could return early
  // and leave TZ at UTC.
  const std::string keep = saved ? saved : "";
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  const auto calls = list_calls(state, "2024-05-01", false);
  if (saved) ::setenv("TZ", keep.c_str(), 1);
  else ::unsetenv("TZ");
  ::tzset();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].started_at, "2024-05-01T00:00:00+00:00");
  EXPECT_EQ(calls[0].train_nos, std::vector<std::string>{"9M"});
}

}  // namespace
}  // namespace orvek::app::files
