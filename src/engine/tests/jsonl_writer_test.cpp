/*
 * Runs the JSONL writer and the statistics append against real files in a temporary folder, with a
 * hand-set clock and a FaultFs that counts calls and injects failures. The fixture's writer()
 * hands both to a new JsonlWriter; a test then moves the clock, appends lines and compares the
 * returned error, the counters and the bytes on disk. Faults are keyed by call number from zero,
 * so the order of appends decides which line is hit. The last test follows writer errors into the
 * event channel.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/json/parse.h"
#include "engine/jsonl.h"
#include "engine/writer_error.h"
#include "fault_fs.h"
#include "run_tool.h"

namespace orvek::engine {
namespace {

namespace fs = std::filesystem;
using testing::FaultFs;

const TimeZone kJst = TimeZone::fixed(9 * 3600);

// Gives a time in May 2024 at +09:00. The local time is resolved with zero nanoseconds, and ns is
// put in afterwards through ZonedTime::at, so tests can place a moment just before a boundary.
ZonedTime jst(std::uint32_t day, std::uint32_t h, std::uint32_t m, std::uint32_t s, std::uint32_t ns = 0) {
  auto t = *ZonedTime::from_local(LocalDateTime{2024, 5, day, h, m, s, 0}, kJst);
  return ZonedTime::at(t.seconds, ns, kJst);
}

// A file that is missing reads as "", just like an empty one, so comparing with "" doesn't prove
// that the file exists.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Directory order is unspecified, hence the sort; a folder that was never made gives an empty
// list.
std::vector<std::string> files_in(const fs::path& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class JsonlWriterTest : public ::testing::Test {
 protected:
  // The output folder does not exist yet, nor does its parent.
  fs::path dir() const { return tmp_.path().parent_path() / "out" / "sub"; }
  // Takes clock_ and fault_ as they are at the call, so a test that replaces fault_ has to do so
  // before asking for a writer. The boundary is the hour at which a new business day starts.
  JsonlWriter writer(std::uint8_t boundary = 3) { return JsonlWriter(dir(), boundary, clock_, fault_); }

  // Lends only the location of its folder, from which dir() is built.
  testing::TempFile tmp_{"unused"};
  // Noon on 1 May is well past the default boundary of 3, so tests that leave the clock alone get
  // files dated 2024-05-01.
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(jst(1, 12, 0, 0));
  std::shared_ptr<FaultFs> fault_ = std::make_shared<FaultFs>();
};

TEST_F(JsonlWriterTest, EachChannelAndKindHasItsFileAndASecondRunAppends) {
  // The permissions checked at the end (0644) depend on the process-wide umask, so it is fixed
  // here and put back afterwards for other tests.
  const mode_t old_mask = ::umask(022);
  {
    auto w = writer();
    EXPECT_FALSE(w.append_line("下り 1", JsonlKind::Frames, "{\"n\":1}"));
    EXPECT_FALSE(w.append_line("下り 1", JsonlKind::Events, "{\"n\":2}"));
    EXPECT_FALSE(w.append_line("b", JsonlKind::Frames, "{\"n\":3}"));
    EXPECT_FALSE(w.append_line("下り 1", JsonlKind::Frames, "{\"n\":4}"));
    EXPECT_FALSE(w.append_line("", JsonlKind::Frames, "{\"n\":5}"));
    // Five lines but four files: the fourth append reuses the open frames file of "下り 1", while
    // its events, "b" and the empty channel name have files of their own.
    EXPECT_EQ(fault_->open_now, 4);
    EXPECT_EQ(fault_->writes, 5);  // one write per line
  }
  // Destroying the writer closes its files, with no separate close call.
  EXPECT_EQ(fault_->open_now, 0);
  {
    // A new writer finds the files of the first one and must add to them: {"n":6} lands after
    // {"n":4} instead of replacing it.
    auto w = writer();
    EXPECT_FALSE(w.append_line("下り 1", JsonlKind::Frames, "{\"n\":6}"));
  }
  EXPECT_EQ(files_in(dir()), (std::vector<std::string>{"2024-05-01_.frames.jsonl", "2024-05-01_b.frames.jsonl",
                                                        "2024-05-01_下り_1.events.jsonl",
                                                        "2024-05-01_下り_1.frames.jsonl"}));
  EXPECT_EQ(read_file(dir() / "2024-05-01_下り_1.frames.jsonl"), "{\"n\":1}\n{\"n\":4}\n{\"n\":6}\n");
  EXPECT_EQ(read_file(dir() / "2024-05-01_下り_1.events.jsonl"), "{\"n\":2}\n");
  EXPECT_EQ(fs::status(dir() / "2024-05-01_b.frames.jsonl").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  ::umask(old_mask);
}

TEST_F(JsonlWriterTest, RollsOverAtTheBoundaryHourAndFollowsTheClockBack) {
  auto w = writer(4);
  // With boundary 4, 03:59:59.999 on 2 May still belongs to the business day of 1 May; one
  // millisecond later the file name changes.
  clock_->set(jst(2, 3, 59, 59, 999'000'000));
  EXPECT_FALSE(w.append_line("c", JsonlKind::Frames, "a"));
  clock_->set(jst(2, 4, 0, 0));
  EXPECT_FALSE(w.append_line("c", JsonlKind::Frames, "b"));
  EXPECT_EQ(fault_->open_now, 1);  // the old day's file was closed
  // Setting the clock back reopens the earlier day's file and appends, which is why it ends up
  // holding "a" and then "c".
  clock_->set(jst(2, 3, 59, 30));
  EXPECT_FALSE(w.append_line("c", JsonlKind::Frames, "c"));
  EXPECT_EQ(read_file(dir() / "2024-05-01_c.frames.jsonl"), "a\nc\n");
  EXPECT_EQ(read_file(dir() / "2024-05-02_c.frames.jsonl"), "b\n");

  // With boundary 0 the business day is the calendar day, so the file changes at midnight.
  auto midnight = writer(0);
  clock_->set(jst(3, 23, 59, 59));
  EXPECT_FALSE(midnight.append_line("m", JsonlKind::Events, "x"));
  clock_->set(jst(4, 0, 0, 0));
  EXPECT_FALSE(midnight.append_line("m", JsonlKind::Events, "y"));
  EXPECT_EQ(read_file(dir() / "2024-05-03_m.events.jsonl"), "x\n");
  EXPECT_EQ(read_file(dir() / "2024-05-04_m.events.jsonl"), "y\n");
}

TEST_F(JsonlWriterTest, AFailureIsReportedOnceAndTheFileRestsForThirtyWholeSeconds) {
  // Makes the very first open fail; later opens go through.
  fault_->failing_opens = {0};
  fault_->error = EIO;
  auto w = writer();
  // Starting at .999 shows that the fraction is ignored: the rest is counted from 12:00:00 and
  // ends at 12:00:30.
  clock_->set(jst(1, 12, 0, 0, 999'000'000));
  const auto e = w.append_line("ch/1", JsonlKind::Frames, "a");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->path, dir() / "2024-05-01_ch1.frames.jsonl");
  EXPECT_EQ(e->message, "Input/output error (os error 5)");

  // Whole seconds count: 29.999 s later the rest goes on, 29.001 s later (the next whole second) it ends.
  for (const auto& t : {jst(1, 12, 0, 1), jst(1, 12, 0, 15), jst(1, 12, 0, 29, 999'999'999), jst(1, 11, 0, 0)}) {
    // The last of these times lies an hour before the failure, and the rest holds there too. Lines
    // dropped during a rest return no error, so a broken file is reported once and not for every
    // line.
    clock_->set(t);
    EXPECT_FALSE(w.append_line("ch/1", JsonlKind::Frames, "dropped")) << t.text();
  }
  // Still the one failed open: appends during the rest don't try the file again.
  EXPECT_EQ(fault_->opens, 1);
  // Other files of the channel, and other channels, go on meanwhile.
  EXPECT_FALSE(w.append_line("ch/1", JsonlKind::Events, "e"));
  EXPECT_FALSE(w.append_line("ch2", JsonlKind::Frames, "f"));

  clock_->set(jst(1, 12, 0, 30));
  EXPECT_FALSE(w.append_line("ch/1", JsonlKind::Frames, "b"));
  EXPECT_EQ(read_file(dir() / "2024-05-01_ch1.frames.jsonl"), "b\n");
  EXPECT_EQ(read_file(dir() / "2024-05-01_ch1.events.jsonl"), "e\n");
  EXPECT_EQ(read_file(dir() / "2024-05-01_ch2.frames.jsonl"), "f\n");
}

TEST_F(JsonlWriterTest, FramesAndEventsRestApartAndANewBusinessDayEndsTheRest) {
  // The two failing opens are the first attempt for frames and the first for events.
  fault_->failing_opens = {0, 1};
  auto w = writer(4);
  clock_->set(jst(2, 3, 59, 50));
  ASSERT_TRUE(w.append_line("c", JsonlKind::Frames, "f1"));
  clock_->set(jst(2, 3, 59, 55));
  ASSERT_TRUE(w.append_line("c", JsonlKind::Events, "e1"));  // its own failure, not swallowed by the frames' rest
  clock_->set(jst(2, 3, 59, 59));
  EXPECT_FALSE(w.append_line("c", JsonlKind::Frames, "f2"));
  EXPECT_FALSE(w.append_line("c", JsonlKind::Events, "e2"));
  EXPECT_EQ(fault_->opens, 2);
  // Only 10 s and 5 s have passed since the failures, so the thirty seconds can't have run out; it
  // is the change of day that lets both kinds write again.
  clock_->set(jst(2, 4, 0, 0));
  EXPECT_FALSE(w.append_line("c", JsonlKind::Frames, "f3"));
  EXPECT_FALSE(w.append_line("c", JsonlKind::Events, "e3"));
  // No file dated 1 May exists, since both opens for that day failed and f2 and e2 were dropped.
  EXPECT_EQ(files_in(dir()), (std::vector<std::string>{"2024-05-02_c.events.jsonl", "2024-05-02_c.frames.jsonl"}));
  EXPECT_EQ(read_file(dir() / "2024-05-02_c.frames.jsonl"), "f3\n");
}

TEST_F(JsonlWriterTest, AFolderThatCannotBeMadeFailsWithTheFullPath) {
  fs::create_directories(dir().parent_path());
  // A plain file takes the place of the parent folder, so making "deeper" below it fails with
  // ENOTDIR. The writer here gets no FaultFs, so the error is the system's own.
  std::ofstream(dir()) << "a file where the folder should be";
  JsonlWriter w(dir() / "deeper", 3, clock_);
  const auto e = w.append_line("k", JsonlKind::Events, "x");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->path, dir() / "deeper" / "2024-05-01_k.events.jsonl");
  EXPECT_EQ(e->message, "Not a directory (os error 20)");
}

// The Nth write fails, for every N of a run: the line is lost and reported with its file; the file is closed;
// after the rest the file is opened again and continued, every line whole.
TEST_F(JsonlWriterTest, AFailingWriteClosesTheFileWhichIsContinuedAfterTheRest) {
  for (int n = 0; n < 4; ++n) {
    SCOPED_TRACE(n);
    // Each round needs an empty folder and a new FaultFs, because write numbers count from zero
    // and old lines would spoil the comparison.
    fs::remove_all(dir());
    fault_ = std::make_shared<FaultFs>();
    fault_->write_faults = {{n, FaultFs::Fault::Error}};
    auto w = writer();
    std::string want;
    for (int i = 0; i < 4; ++i) {
      clock_->set(jst(1, 12, 0, 40 * i));  // 40 s apart: past every rest
      const std::string line = "{\"i\":" + std::to_string(i) + "}";
      const auto e = w.append_line("k", JsonlKind::Frames, line);
      EXPECT_EQ(e.has_value(), i == n);
      if (e) {
        EXPECT_EQ(*e, (WriterError{dir() / "2024-05-01_k.frames.jsonl", "No space left on device (os error 28)"}));
        EXPECT_EQ(fault_->open_now, 0);
        // The clock hasn't moved since the failure, so this line falls into the rest: it is
        // dropped without a second report and stays out of want.
        EXPECT_FALSE(w.append_line("k", JsonlKind::Frames, "dropped"));
      } else {
        want += line + '\n';
      }
    }
    EXPECT_EQ(read_file(dir() / "2024-05-01_k.frames.jsonl"), want);
    EXPECT_EQ(fault_->opens, n == 3 ? 1 : 2);
  }
}

TEST_F(JsonlWriterTest, ShortZeroAndInterruptedWrites) {
  struct Case {
    FaultFs::Fault fault;
    const char* error;  // nothing when the line still gets through whole
  };
  // Interrupt and One must not cost anything: the append carries on until the whole line is out.
  // Zero ends in an error whose text has no system error number.
  const Case cases[] = {
      {FaultFs::Fault::Interrupt, nullptr},
      {FaultFs::Fault::One, nullptr},
      {FaultFs::Fault::Zero, "failed to write whole buffer"},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir());
    fault_ = std::make_shared<FaultFs>();
    fault_->write_faults = {{0, c.fault}};
    auto w = writer();
    const auto e = w.append_line("k", JsonlKind::Frames, "{\"a\":1}");
    EXPECT_EQ(e ? e->message : "", c.error ? c.error : "");
    EXPECT_EQ(read_file(dir() / "2024-05-01_k.frames.jsonl"), c.error ? "" : "{\"a\":1}\n");
  }
}

// A write that fails half-way leaves part of a line; the line after the rest starts on a line of its own instead
// of being glued onto it.
TEST_F(JsonlWriterTest, AHalfWrittenLineIsEndedBeforeTheNextLine) {
  // Number 1 is the second write, so l0 gets through and l1 is cut.
  fault_->write_faults = {{1, FaultFs::Fault::Half}};
  auto w = writer();
  const std::string l0 = "{\"i\":0,\"pad\":\"xxxxxxxx\"}", l1 = "{\"i\":1,\"pad\":\"xxxxxxxx\"}",
                    l2 = "{\"i\":2,\"pad\":\"xxxxxxxx\"}";
  EXPECT_FALSE(w.append_line("k", JsonlKind::Events, l0));
  const auto e = w.append_line("k", JsonlKind::Events, l1);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->message, "No space left on device (os error 28)");
  // Moves the clock to exactly the end of the rest; a second less and l2 would be dropped.
  clock_->advance(std::chrono::seconds(30));
  EXPECT_FALSE(w.append_line("k", JsonlKind::Events, l2));
  // The newline that ends the fragment travels in front of l2 in the same write. The append after
  // it has no leading newline, so the repair happens once.
  EXPECT_EQ(fault_->write_calls.back(), "\n" + l2 + "\n");  // still one write for the line
  EXPECT_FALSE(w.append_line("k", JsonlKind::Events, l0));
  EXPECT_EQ(fault_->write_calls.back(), l0 + "\n");
  // Half is taken of the line with its newline: 24 + 1 bytes, halved and rounded down, leave the
  // 12 bytes {"i":1,"pad" in the file.
  const std::string half = (l1 + "\n").substr(0, (l1.size() + 1) / 2);
  const auto text = read_file(dir() / "2024-05-01_k.events.jsonl");
  EXPECT_EQ(text, l0 + "\n" + half + "\n" + l2 + "\n" + l0 + "\n");
  const auto lines = testing::lines_of(text);
  ASSERT_EQ(lines.size(), 4u);
  // Index 1 is the cut line and is no valid JSON, so it is left out; its neighbours must still
  // parse.
  for (std::size_t i : {0u, 2u, 3u}) EXPECT_TRUE(json::parse(lines[i])) << lines[i];
}

TEST_F(JsonlWriterTest, StatisticsOfATickGoInOneWriteAndRadiosShareTheDaysFile) {
  const std::vector<std::string> r1{"{\"radio\":\"r1\",\"ch\":\"a\"}", "{\"radio\":\"r1\",\"ch\":\"b\"}",
                                    "{\"radio\":\"r1\"}"};
  const std::vector<std::string> r2{"{\"radio\":\"r2\",\"ch\":\"a\"}", "{\"radio\":\"r2\"}"};
  // Three lines go in, yet the next check expects a single write for the whole tick.
  EXPECT_FALSE(append_stats_lines(*fault_, dir(), "2024-05-01", r1));
  EXPECT_EQ(fault_->writes, 1);
  EXPECT_FALSE(append_stats_lines(dir(), "2024-05-01", r2));  // another radio, the system's files
  // The statistics file isn't kept open between calls, unlike the files of a JsonlWriter.
  EXPECT_EQ(fault_->open_now, 0);
  EXPECT_EQ(read_file(dir() / "2024-05-01_stats.jsonl"), r1[0] + "\n" + r1[1] + "\n" + r1[2] + "\n" + r2[0] + "\n" +
                                                             r2[1] + "\n");
}

TEST_F(JsonlWriterTest, AStatisticsWriteFailingPartWayGivesOneErrorAndTheNextTickStartsAfresh) {
  const std::vector<std::string> first{"{\"radio\":\"r1\",\"ch\":\"a\"}", "{\"radio\":\"r1\"}"};
  const std::vector<std::string> second{"{\"radio\":\"r1\",\"ch\":\"b\"}", "{\"radio\":\"r1\",\"n\":2}"};
  // The fault hits the one write that carries both lines of the first tick, so the cut falls in
  // their joined text.
  fault_->write_faults = {{0, FaultFs::Fault::Half}};
  const auto e = append_stats_lines(*fault_, dir(), "2024-05-01", first);
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, (WriterError{dir() / "2024-05-01_stats.jsonl", "No space left on device (os error 28)"}));
  EXPECT_EQ(fault_->open_now, 0);
  // No rest: the next tick tries at once.
  EXPECT_FALSE(append_stats_lines(*fault_, dir(), "2024-05-01", second));
  const std::string all = first[0] + "\n" + first[1] + "\n";
  const auto lines = testing::lines_of(read_file(dir() / "2024-05-01_stats.jsonl"));
  // One fragment and the two lines of the second tick. The lost remainder of the first tick is not
  // written again.
  ASSERT_EQ(lines.size(), 3u);
  // The joined text is 24 + 15 = 39 bytes, so the fragment holds the first 19 and ends inside the
  // first line.
  EXPECT_EQ(lines[0], all.substr(0, all.size() / 2));
  EXPECT_EQ(lines[1], second[0]);
  EXPECT_EQ(lines[2], second[1]);
}

TEST_F(JsonlWriterTest, StatisticsFolderOrOpenFailureWritesNothing) {
  for (const bool folder : {true, false}) {
    // A new FaultFs for each round keeps the call numbers starting at zero and leaves one fault
    // set at a time: making the folder first, then opening the file.
    fault_ = std::make_shared<FaultFs>();
    (folder ? fault_->failing_dirs : fault_->failing_opens) = {0};
    fault_->error = EIO;
    const auto e = append_stats_lines(*fault_, dir(), "2024-05-01", std::vector<std::string>{"{}"});
    ASSERT_TRUE(e);
    // The error names the statistics file in both rounds, even when it was the folder that could
    // not be made.
    EXPECT_EQ(*e, (WriterError{dir() / "2024-05-01_stats.jsonl", "Input/output error (os error 5)"}));
    EXPECT_EQ(fault_->writes, 0);
  }
}

TEST(WriterError, ReportedAsEventsInOrderWithThePathAsText) {
  EngineEventSender events(16);
  // Subscribes before anything is reported, so that both events are there to be received.
  auto rx = events.subscribe();
  // The byte \xff is not valid UTF-8: the record keeps it, while the event text carries U+FFFD (EF
  // BF BD) in its place. An IoError of 0 has no system error behind it and gives the "whole
  // buffer" message.
  const std::vector<WriterError> errors{
      writer_error_record("/out/a\xff.jsonl", IoError{ENOSPC}),
      writer_error_record("/out/b.jsonl", IoError{0}),
  };
  EXPECT_EQ(errors[0].path.native(), "/out/a\xff.jsonl");  // the path itself stays as the system has it
  report_writer_error(events, errors);
  // An empty list sends nothing, which the last try_recv confirms by finding no third event.
  report_writer_error(events, {});
  const auto a = rx.try_recv();
  const auto b = rx.try_recv();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(std::get<WriterErrorEvent>(**a),
            (WriterErrorEvent{"/out/a\xEF\xBF\xBD.jsonl", "No space left on device (os error 28)"}));
  EXPECT_EQ(std::get<WriterErrorEvent>(**b), (WriterErrorEvent{"/out/b.jsonl", "failed to write whole buffer"}));
  EXPECT_FALSE(rx.try_recv());
}

}  // namespace
}  // namespace orvek::engine
