// The minute statistics of a session: when a period ends (the clock's minute turned, or went back), what its
// lines hold, which day's file they go to in which zone, what the next period starts from, and what a failing
// output folder does. The clock is set by hand; the files are real ones in a temporary folder.
#include "engine/stats_tick.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "run_tool.h"
#include "system_zone.h"

namespace orvek::engine {
namespace {

namespace fs = std::filesystem;

using testing::read_file;

// Runs with the system zone set to the named one and restores the caller's afterwards.
class StatsTest : public ::testing::Test {
 protected:
  // Call this before local() and stats(), which work in the system zone of that moment.
  static void use(const char* zone) { testing::SystemZoneScope::use(zone); }
  // Resolves wall time to seconds first and then attaches the nanoseconds. The time must exist in
  // the zone; for an hour that occurs twice it cannot say which one is meant, so the clock change
  // test uses plain seconds.
  static ZonedTime local(std::int64_t y, std::uint32_t mo, std::uint32_t d, std::uint32_t h, std::uint32_t mi,
                         std::uint32_t s, std::uint32_t ns = 0) {
    const auto t = ZonedTime::from_local(LocalDateTime{y, mo, d, h, mi, s, 0}, TimeZone::system());
    return ZonedTime::at(t->seconds, ns, TimeZone::system());
  }

  // The fixture does not create this folder, so its existence tells a test whether a flush has
  // written anything.
  fs::path dir() const { return tmp_.path().parent_path() / "out" / "replay"; }
  // The books of radio "r1" writing to dir(), started at the clock's time.
  ReceptionStats stats(ZonedTime start, std::uint8_t boundary = 3) {
    // The books share this clock, so setting clock_ moves their time. A further call makes a new
    // clock, and books from an earlier call stay on the old one.
    clock_ = std::make_shared<ManualClock>(start);
    config::OutputConfig out;
    out.dir = dir();
    out.day_boundary_hour = boundary;
    return make_reception_stats("r1", out, clock_);
  }
  std::vector<std::string> lines_of(const std::string& day) const {
    return testing::lines_of(read_file(dir() / (day + "_stats.jsonl")));
  }

  testing::SystemZoneScope zone_;
  testing::TempFile tmp_{"unused"};
  std::shared_ptr<ManualClock> clock_;
};

// A minute of a radio with two active channels and one that only expected frames.
void fill_minute(ReceptionStats& s) {
  // Added as b, then a, yet the lines come out in name order. The 1,400 is printed as 87, since
  // 1,400 / 16 = 87.5 loses its fraction. Channel c has an expected count only, which does not
  // make it active, so it gets no line.
  s.channels["b"] = ChannelCounters{3, 2, 1, 1400, 2, 0};
  s.channels["a"] = ChannelCounters{0, 0, 2, 0, 0, 4};
  add_stat_count(s, "c", 1600);
  InputStatus in;
  in.clipped = 250;
  in.samples = 1'000'000;
  in.gain_db = 20.5f;
  // Two blocks with different values show what a period keeps: the highest queue fill (0.25) and
  // both ends of the gain (10.0 and 20.5). The clip and sample counts are running totals, so the
  // same totals twice add nothing: 250 / 1,000,000 = 0.00025.
  note_block(s, 0.25f, in);
  in.gain_db = 10.0f;
  note_block(s, 0.125f, in);
}

// The text expected after fill_minute(). Its dropped and overflow values also rest on the caller:
// a base of 2 with a count of 7 gives 5, and a base of 0 with a count of 1 gives 1. A zero
// grid_carried is left out, as for channel b.
std::string golden(const std::string& ts) {
  const std::string head = "{\"ts\":\"" + ts + "\",\"radio\":\"r1\",";
  return head + "\"ch\":\"a\",\"frames\":0,\"received\":0,\"events\":2,\"expected\":0,\"verified\":0,\"grid_carried\":4}\n" +
         head + "\"ch\":\"b\",\"frames\":3,\"received\":2,\"events\":1,\"expected\":87,\"verified\":2}\n" + head +
         "\"queue_fill_max\":0.25,\"dropped\":5,\"overflow\":1,\"clip_ratio\":0.00025,\"gain_db_min\":10.0,"
         "\"gain_db_max\":20.5}\n";
}

TEST_F(StatsTest, CrossingAMinuteWritesTheActiveChannelsThenTheRadioStampedWithTheMinuteThatEnded) {
  struct Case {
    const char* zone;
    ZonedTime start, inside, after;
    const char* ts;
    const char* day;
  };
  // The zone must be in force while each case is built, because local() resolves its times at
  // once.
  use("Asia/Tokyo");
  // A block that ends on the minute was received in the minute before; the next one ends in the new minute.
  const Case tokyo{"Asia/Tokyo", local(2024, 5, 1, 12, 0, 30), local(2024, 5, 1, 12, 1, 0),
                   local(2024, 5, 1, 12, 1, 0, 1), "2024-05-01T12:00:00.000+09:00", "2024-05-01"};
  use("Europe/Berlin");
  // Ten past midnight is before the boundary hour of 3, so the minute is stamped 1 July but filed
  // under 30 June.
  const Case berlin{"Europe/Berlin", local(2024, 7, 1, 0, 10, 5), local(2024, 7, 1, 0, 10, 40),
                    local(2024, 7, 1, 0, 11, 2, 5), "2024-07-01T00:10:00.000+02:00", "2024-06-30"};
  for (const Case& c : {tokyo, berlin}) {
    // Building the cases left Berlin in force, so each round sets its own zone again. The folder
    // is removed as well, or the first round's file would spoil the check that nothing is written
    // yet.
    use(c.zone);
    fs::remove_all(dir());
    ReceptionStats s = stats(c.start);
    s.dropped_base = 2;
    fill_minute(s);
    clock_->set(c.inside);
    EXPECT_TRUE(stats_tick(s, 7, 1).empty());
    EXPECT_FALSE(fs::exists(dir())) << c.zone;  // still the same minute
    clock_->set(c.after);
    EXPECT_TRUE(stats_tick(s, 7, 1).empty());
    EXPECT_EQ(read_file(dir() / (std::string(c.day) + "_stats.jsonl")), golden(c.ts)) << c.zone;
    // The next period starts at the new minute, empty, from the counts now.
    EXPECT_EQ(s.period_start, c.after.truncated_to_minute());
    EXPECT_TRUE(s.channels.empty());
    EXPECT_EQ(s.queue_fill_max, 0.0f);
    EXPECT_FALSE(s.gain_valid);
    // The session's counts keep running, so the values at the flush become the bases that the next
    // minute's differences are taken from.
    EXPECT_EQ(s.dropped_base, 7u);
    EXPECT_EQ(s.overflow_base, 1u);
    EXPECT_EQ(s.clipped_base, 250u);
    EXPECT_EQ(s.counted_base, 1'000'000u);
  }
}

// No channel is active here, so each flush writes just the radio line and the stamps list the
// periods one by one. Minutes in which no tick fell get no line: after 02:01 CET comes 02:59 CET.
TEST_F(StatsTest, ClockChangesInBerlinStampEachMinuteWithTheOffsetInForce) {
  use("Europe/Berlin");
  // 2024-10-27 03:00 CEST became 02:00 CET; 2024-03-31 02:00 CET became 03:00 CEST.
  const std::int64_t autumn = 1729990740;  // 02:59:00 CEST, one minute before the change
  const std::int64_t spring = 1711846740;  // 01:59:00 CET
  ReceptionStats s = stats(ZonedTime::at(autumn + 20, 0, TimeZone::system()));
  const auto tick_at = [&](std::int64_t t) {
    clock_->set(ZonedTime::at(t, 0, TimeZone::system()));
    EXPECT_TRUE(stats_tick(s, 0, 0).empty());
  };
  tick_at(autumn + 61);       // 02:00:01 CET
  tick_at(autumn + 125);      // 02:01:05 CET
  // Same wall time as the first period but an hour later; only the offset in the stamp tells the
  // two apart.
  tick_at(autumn + 3600 + 1);  // 02:59:01 CET, the repeated minute
  tick_at(autumn + 3661);     // 03:00:01 CET
  clock_->set(ZonedTime::at(spring + 30, 0, TimeZone::system()));
  // Spring is earlier than autumn, and a clock that goes back ends the open period. Moving the
  // start by hand keeps an extra autumn line out of the list.
  s.period_start = clock_->now().truncated_to_minute();
  tick_at(spring + 61);  // 03:00:01 CEST
  tick_at(spring + 125);
  std::vector<std::string> stamps;
  // The autumn minutes start before 03:00 and so belong to the 26th, as 01:59 in March belongs to
  // the 30th. The stamp is the 29 characters after the 7 that open each line.
  for (const char* day : {"2024-10-26", "2024-10-27", "2024-03-30", "2024-03-31"})
    for (const std::string& l : lines_of(day)) stamps.push_back(l.substr(7, 29));
  EXPECT_EQ(stamps, (std::vector<std::string>{"2024-10-27T02:59:00.000+02:00", "2024-10-27T02:00:00.000+01:00",
                                              "2024-10-27T02:01:00.000+01:00", "2024-10-27T02:59:00.000+01:00",
                                              "2024-03-31T01:59:00.000+01:00", "2024-03-31T03:00:00.000+02:00"}));
}

// The file follows the start of the period, not the moment of writing: the first flush happens at
// 03:00:01, already past the boundary, and still goes to the day before. Each file then holds one
// channel line and one radio line.
TEST_F(StatsTest, TheBusinessDayOfThePeriodStartNamesTheFile) {
  use("Asia/Tokyo");
  ReceptionStats s = stats(local(2024, 5, 2, 2, 59, 10), 3);
  s.channels["a"].frames = 1;
  clock_->set(local(2024, 5, 2, 3, 0, 1));
  EXPECT_TRUE(stats_tick(s, 0, 0).empty());  // the 02:59 minute: still the 1st
  s.channels["a"].frames = 2;
  clock_->set(local(2024, 5, 2, 3, 1, 1));
  EXPECT_TRUE(stats_tick(s, 0, 0).empty());  // the 03:00 minute: the 2nd
  const auto first = lines_of("2024-05-01");
  const auto second = lines_of("2024-05-02");
  ASSERT_EQ(first.size(), 2u);
  ASSERT_EQ(second.size(), 2u);
  EXPECT_NE(first[0].find("\"ts\":\"2024-05-02T02:59:00.000+09:00\",\"radio\":\"r1\",\"ch\":\"a\",\"frames\":1"),
            std::string::npos);
  EXPECT_NE(second[0].find("\"ts\":\"2024-05-02T03:00:00.000+09:00\",\"radio\":\"r1\",\"ch\":\"a\",\"frames\":2"),
            std::string::npos);
}

TEST_F(StatsTest, AClockThatGoesBackEndsThePeriodInsteadOfMergingMinutesUnderALaterStamp) {
  use("Asia/Tokyo");
  // A replay seeking backwards: the period began at 12:05, the clock now reads 12:02:30.
  ReceptionStats s = stats(local(2024, 5, 1, 12, 5, 10));
  s.channels["a"].frames = 1;
  clock_->set(local(2024, 5, 1, 12, 2, 30));
  EXPECT_TRUE(stats_tick(s, 0, 0).empty());
  // The new period takes the clock's minute. Had it kept 12:05, the counts of 12:02 to 12:05 would
  // all pile up under that stamp.
  EXPECT_EQ(s.period_start, local(2024, 5, 1, 12, 2, 0));
  s.channels["a"].frames = 2;
  clock_->set(local(2024, 5, 1, 12, 3, 1));
  EXPECT_TRUE(stats_tick(s, 0, 0).empty());
  s.channels["a"].frames = 3;
  clock_->set(local(2024, 5, 1, 12, 4, 1));
  EXPECT_TRUE(stats_tick(s, 0, 0).empty());
  std::vector<std::string> got;
  for (const std::string& l : lines_of("2024-05-01"))
    if (l.find("\"ch\"") != std::string::npos) got.push_back(l.substr(7, 29) + l.substr(l.find("\"frames\""), 10));
  EXPECT_EQ(got, (std::vector<std::string>{"2024-05-01T12:05:00.000+09:00\"frames\":1",
                                           "2024-05-01T12:02:00.000+09:00\"frames\":2",
                                           "2024-05-01T12:03:00.000+09:00\"frames\":3"}));
}

TEST_F(StatsTest, WithEveryWriteSwitchOffNothingIsWrittenAndTheNextMinuteStartsFromZero) {
  use("Asia/Tokyo");
  ReceptionStats s = stats(local(2024, 5, 1, 12, 0, 0));
  // Statistics have no switch of their own: they are written while at least one of these three is
  // on, as the second half shows with audio alone.
  s.output.write_frames = s.output.write_events = s.output.write_audio = false;
  fill_minute(s);
  clock_->set(local(2024, 5, 1, 12, 1, 1));
  EXPECT_TRUE(stats_tick(s, 9, 3).empty());
  EXPECT_FALSE(fs::exists(dir()));
  // The flush still empties the books and moves the bases. Otherwise the counts of the silent
  // minute would show up in the next line written, with 10 dropped instead of 10 - 9 = 1.
  EXPECT_TRUE(s.channels.empty());
  EXPECT_EQ(s.dropped_base, 9u);
  // One switch on again: the new minute holds only what came after the flush.
  s.output.write_audio = true;
  s.channels["b"].events = 1;
  clock_->set(local(2024, 5, 1, 12, 2, 1));
  EXPECT_TRUE(stats_tick(s, 10, 3).empty());
  EXPECT_EQ(read_file(dir() / "2024-05-01_stats.jsonl"),
            "{\"ts\":\"2024-05-01T12:01:00.000+09:00\",\"radio\":\"r1\",\"ch\":\"b\",\"frames\":0,\"received\":0,"
            "\"events\":1,\"expected\":0,\"verified\":0}\n"
            "{\"ts\":\"2024-05-01T12:01:00.000+09:00\",\"radio\":\"r1\",\"queue_fill_max\":0.0,\"dropped\":1,"
            "\"overflow\":0}\n");
}

// A count below its base, such as 3 against 40, must give 0 and not wrap around as an unsigned
// difference would. Clipped and counted totals equal to their bases mean no samples in this
// minute, so there is no ratio to print. Channel a only expected frames and gets no line.
TEST_F(StatsTest, CountsResetBelowTheirBasesGiveZeroAndAnIdleMinuteHasOnlyTheRadioLine) {
  use("Asia/Tokyo");
  ReceptionStats s = stats(local(2024, 5, 1, 12, 0, 0));
  s.dropped_base = 40;
  s.overflow_base = 8;
  s.clipped_base = s.clipped_now = 100;
  s.counted_base = s.counted_now = 5000;
  add_stat_count(s, "a", 16);
  clock_->set(local(2024, 5, 1, 12, 1, 1));
  EXPECT_TRUE(stats_tick(s, 3, 2).empty());  // the session's counters began again below the bases
  EXPECT_EQ(lines_of("2024-05-01"),
            (std::vector<std::string>{"{\"ts\":\"2024-05-01T12:00:00.000+09:00\",\"radio\":\"r1\","
                                      "\"queue_fill_max\":0.0,\"dropped\":0,\"overflow\":0}"}));
}

// This form takes the whole decode state and a flag that ends the period at once, without waiting
// for the minute to turn.
TEST_F(StatsTest, FlushingNowEndsThePeriodAtTheCurrentMinuteWhichTheNextTickKeeps) {
  use("Asia/Tokyo");
  EngineEventSender events(16);
  DecodeState state{SessionShared("r1", events)};
  state.stats = stats(local(2024, 5, 1, 12, 0, 10));
  state.stats.channels["a"].frames = 5;
  clock_->set(local(2024, 5, 1, 12, 0, 40));
  EXPECT_TRUE(stats_tick(state, 0, 0, false).empty());
  EXPECT_FALSE(fs::exists(dir()));
  EXPECT_TRUE(stats_tick(state, 0, 0, true).empty());
  ASSERT_EQ(lines_of("2024-05-01").size(), 2u);
  clock_->set(local(2024, 5, 1, 12, 0, 50));
  // The flush set the period start to 12:00 again, so a plain tick at 12:00:50 finds the same
  // minute and writes nothing.
  EXPECT_TRUE(stats_tick(state, 0, 0, false).empty());
  EXPECT_EQ(lines_of("2024-05-01").size(), 2u);
  // A second flush in the same minute writes that minute's radio line again.
  EXPECT_TRUE(stats_tick(state, 0, 0, true).empty());
  const auto lines = lines_of("2024-05-01");
  // The first flush emptied channel a, so the second adds only a radio line to the two already
  // there.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2].substr(0, 38), "{\"ts\":\"2024-05-01T12:00:00.000+09:00\",");
}

TEST_F(StatsTest, AFileWhereTheFolderShouldBeGivesOneErrorPerFlushAndTheBooksGoOn) {
  use("Asia/Tokyo");
  fs::create_directories(dir().parent_path());
  // A regular file now has the folder's name, so neither the folder nor a file inside it can be
  // created.
  std::ofstream(dir()) << "not a folder";
  ReceptionStats s = stats(local(2024, 5, 1, 12, 0, 0));
  const fs::path file = dir() / "2024-05-01_stats.jsonl";
  for (std::uint32_t minute = 1; minute <= 3; ++minute) {
    s.channels["a"].frames = minute;
    clock_->set(local(2024, 5, 1, 12, minute, 1));
    const auto errors = stats_tick(s, 0, 0);
    // Two lines were due, one for the channel and one for the radio, but the failure is reported
    // once for the flush.
    ASSERT_EQ(errors.size(), 1u) << minute;
    EXPECT_EQ(errors[0].path, file);
    EXPECT_FALSE(errors[0].message.empty());
    // The counts are not kept for another try: a failed minute is lost, and the next one starts
    // empty at the new minute.
    EXPECT_TRUE(s.channels.empty());
    EXPECT_EQ(s.period_start, local(2024, 5, 1, 12, minute, 0));
  }
}

TEST_F(StatsTest, EveryLineReadsInPythonAndKeepsItsKeyOrderInJq) {
  use("Asia/Tokyo");
  ReceptionStats s = stats(local(2024, 5, 1, 12, 0, 0));
  fill_minute(s);
  // The quotes in the name have to be escaped and its other characters must survive as UTF-8, or
  // the readers below would reject the line. In name order it comes after a and b.
  s.channels["下り\"1\""] = ChannelCounters{1, 1, 0, 16, 1, 0};
  clock_->set(local(2024, 5, 1, 12, 1, 1));
  ASSERT_TRUE(stats_tick(s, 1, 0).empty());
  s.channels["a"].events = 1;
  clock_->set(local(2024, 5, 1, 12, 2, 1));
  ASSERT_TRUE(stats_tick(s, 1, 0).empty());
  const std::string file = (dir() / "2024-05-01_stats.jsonl").string();
  // keys_unsorted reports keys as they are in the file, while plain keys would sort them and hide
  // a change of order. The second minute saw no block, so its radio line has no clip or gain keys.
  const auto keys = testing::lines_of(testing::run_and_capture("/usr/bin/jq -c keys_unsorted " + file));
  const std::string channel = "[\"ts\",\"radio\",\"ch\",\"frames\",\"received\",\"events\",\"expected\",\"verified\"";
  EXPECT_EQ(keys, (std::vector<std::string>{
                      channel + ",\"grid_carried\"]", channel + "]", channel + "]",
                      "[\"ts\",\"radio\",\"queue_fill_max\",\"dropped\",\"overflow\",\"clip_ratio\",\"gain_db_min\","
                      "\"gain_db_max\"]",
                      channel + "]", "[\"ts\",\"radio\",\"queue_fill_max\",\"dropped\",\"overflow\"]"}));
  // Each line is parsed by itself, so one bad line ends the script before it prints. The 6 are
  // three channels and the radio for the first minute, then one channel and the radio for the
  // second.
  const auto parsed = testing::run_and_capture(
      "/usr/bin/python3 -c 'import json,sys\n"
      "print(sum(1 for l in open(sys.argv[1], encoding=\"utf-8\") if isinstance(json.loads(l), dict)))' " +
      file);
  EXPECT_EQ(parsed, "6\n");
}

}  // namespace
}  // namespace orvek::engine
