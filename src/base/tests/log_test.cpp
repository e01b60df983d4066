/*
 * Checks logging through two kinds of sink: an in-memory ring compared record by record, and a
 * rotating file whose text is searched. The level and the console choice are reached through free
 * functions, so the fixture resets them around each test. A type that counts its own formatting
 * shows that a record below the level is dropped before any text is built.
 */
#include "base/log.h"

#include "base/log_context.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

// Holds a pointer because the formatter gets the object const: the count lands in the caller's
// int, which must live until the emit returns.
struct Counted {
  int* formatted;
};

}  // namespace

template <>
struct fmt::formatter<Counted> : fmt::formatter<std::string_view> {
  // The inherited string_view formatter supplies parse(), so a plain {} works; only the count is
  // added here.
  auto format(const Counted& c, format_context& ctx) const {
    ++*c.formatted;
    return fmt::formatter<std::string_view>::format("counted", ctx);
  }
};

namespace orvek::log {
namespace {

class Log : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = level();
    set_console(Console::None);
  }
  void TearDown() override {
    set_level(saved_);
    // Set outright, not restored: only the level is remembered from before the test.
    set_console(Console::Stderr);
  }
  Level saved_ = Level::Info;
};

TEST_F(Log, EachRecordCarriesItsLevelAndTarget) {
  RingSink ring;
  set_level(Level::Trace);
  info("orvek_engine::worker", "{}: デバイスを開けなかった: {}", "r1", "no device");
  warn("orvek_engine::tcp_sink", "TCP の送信スレッドが止まりきらないので、待たずに手放す");
  error("orvek_engine", "{} + {} = {}", 1, 2, 3);
  debug("orvek_engine::worker", "d");
  trace("orvek_engine::worker", "t");
  EXPECT_EQ(ring.records(), (std::vector<Record>{
                                {Level::Info, "orvek_engine::worker", "r1: デバイスを開けなかった: no device"},
                                {Level::Warn, "orvek_engine::tcp_sink",
                                 "TCP の送信スレッドが止まりきらないので、待たずに手放す"},
                                {Level::Error, "orvek_engine", "1 + 2 = 3"},
                                {Level::Debug, "orvek_engine::worker", "d"},
                                {Level::Trace, "orvek_engine::worker", "t"},
                            }));
  // Filtering by target keeps the order of arrival: three of the five records remain.
  EXPECT_EQ(ring.texts("orvek_engine::worker"),
            (std::vector<std::string>{"r1: デバイスを開けなかった: no device", "d", "t"}));
}

TEST_F(Log, LevelFiltersBeforeFormatting) {
  RingSink ring;
  struct Case {
    Level set;
    Level record;
    bool kept;
  };
  for (const Case c : {Case{Level::Info, Level::Debug, false}, Case{Level::Info, Level::Info, true},
                       Case{Level::Warn, Level::Info, false}, Case{Level::Warn, Level::Error, true},
                       Case{Level::Off, Level::Error, false}, Case{Level::Trace, Level::Trace, true}}) {
    set_level(c.set);
    EXPECT_EQ(should_log(c.record), c.kept) << to_string(c.set) << " " << to_string(c.record);
    int formatted = 0;
    // The ring outlives each case. Without this, the record kept at Info/Info would still be
    // counted in the Warn/Info case, which expects none.
    ring.clear();
    emit(c.record, "t", "{}", Counted{&formatted});
    EXPECT_EQ(formatted, c.kept ? 1 : 0);
    EXPECT_EQ(ring.records().size(), c.kept ? 1u : 0u);
  }
  // The last case left the level at Trace, which lets the most through, and Off is still refused
  // as a record's level.
  EXPECT_FALSE(should_log(Level::Off));
}

TEST_F(Log, RingKeepsTheLastRecordsAndStopsWhenGone) {
  set_level(Level::Info);
  // On the heap so that it can be destroyed in mid-test while another sink lives on. With room for
  // 3, records 0 and 1 of the five are pushed out.
  auto ring = std::make_unique<RingSink>(3);
  for (int i = 0; i < 5; ++i) info("t", "{}", i);
  EXPECT_EQ(ring->texts("t"), (std::vector<std::string>{"2", "3", "4"}));
  RingSink other;
  ring.reset();
  info("t", "after");  // no sink left dangling
  EXPECT_EQ(other.texts("t"), (std::vector<std::string>{"after"}));
}

TEST_F(Log, RotatingFileGetsTheRecordsAndRotates) {
  // The process id keeps runs side by side apart.
  const auto dir = std::filesystem::temp_directory_path() / ("orvek-log-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  set_level(Level::Info);
  ASSERT_TRUE(add_rotating_file(dir / "orvek-receiver.log", 4096, 2));
  info("orvek_engine::worker", "r1: 受信を始めた");
  // Zero padding makes each message 40 characters, 2400 over 60 records; the prefix before each
  // message must help bring the total past 4096 so that a rotation happens.
  for (int i = 0; i < 60; ++i) info("filler", "{:040}", i);
  // Two writers of the same text and target, told apart by their context; the text itself is unchanged.
  RingSink ring;
  warn_in("web 127.0.0.1:50514", "orvek_app_core::events", "捨てた {} 件", 3);
  warn_in("window main", "orvek_app_core::events", "捨てた {} 件", 4);
  warn("orvek_app_core::events", "捨てた {} 件", 5);
  EXPECT_EQ(ring.texts("orvek_app_core::events"), (std::vector<std::string>{"捨てた 3 件", "捨てた 4 件", "捨てた 5 件"}));
  // The context lasts only for its warn_in call, which is why the plain warn above must show no
  // brackets in the file.
  EXPECT_EQ(record_context(), "");
  std::ifstream in(dir / "orvek-receiver.1.log");
  EXPECT_TRUE(in.good());  // rotated once 4096 bytes were reached
  std::string all;
  for (const auto& name : {"orvek-receiver.2.log", "orvek-receiver.1.log", "orvek-receiver.log"}) {
    // A name that does not exist gives a stream with nothing to read, so it adds nothing to the
    // text.
    std::ifstream f(dir / name);
    all.append(std::istreambuf_iterator<char>(f), {});
  }
  EXPECT_NE(all.find("orvek_engine::worker: r1: 受信を始めた"), std::string::npos);
  EXPECT_NE(all.find(" info orvek_engine::worker: "), std::string::npos);
  EXPECT_NE(all.find(" warning orvek_app_core::events [web 127.0.0.1:50514]: 捨てた 3 件\n"), std::string::npos) << all;
  EXPECT_NE(all.find(" warning orvek_app_core::events [window main]: 捨てた 4 件\n"), std::string::npos);
  EXPECT_NE(all.find(" warning orvek_app_core::events: 捨てた 5 件\n"), std::string::npos);
  EXPECT_FALSE(add_rotating_file(dir / "orvek-receiver.log" / "x", 4096, 2));  // a file where a folder should be
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace orvek::log
