// Whole blocks from a source's steps: the transient-failure rule with its warnings, stop and fatal endings, and
// the timed receive on the fake clock.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "sdr/chunker.h"

namespace orvek::sdr {
namespace {

using namespace std::chrono_literals;
// The log target handed to fill_block, and the one the fixture filters its captured records by, so
// the two must stay the same for the warning checks to see anything.
constexpr std::string_view kTarget = "orvek_sdr::rtlsdr";

// A step that plays a script: a positive number writes that many samples (numbered from `next`), 0 is a
// transient failure, -1 a dropped one, -2 a fatal error. Past the script it keeps delivering.
struct Script {
  explicit Script(std::deque<int> m = {}) : moves(std::move(m)) {}
  std::deque<int> moves;
  int calls = 0;
  // Runs on across calls, so sample k of a script has the value k. A float holds whole numbers
  // exactly up to 2^24, well past the 262,144 samples of a block.
  float next = 1.0f;
  std::shared_ptr<std::atomic<bool>> stop_after;  // set after this step when given

  ChunkStep operator()(std::span<Iq> rest) {
    ++calls;
    // Past the script each step offers 100,000, less than a block, so an empty script needs three
    // steps to fill one: 100,000 + 100,000 + 62,144.
    int m = 100000;
    if (!moves.empty()) {
      m = moves.front();
      moves.pop_front();
    }
    // Set before the move is acted on, so a step that raises the stop still returns its own
    // result.
    if (stop_after) stop_after->store(true);
    if (m == 0) return {ChunkStep::Transient{"タイムアウト", false}};
    if (m == -1) return {ChunkStep::Transient{"溢れ", true}};
    if (m == -2) return {ChunkStep::Fatal{IoError{IoErrorKind::other, "デバイスが外れた"}}};
    const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(m), rest.size());
    for (std::size_t i = 0; i < n; ++i) rest[i] = {next++, 0.0f};
    // Reports the scripted count even when fewer samples fitted. fill_block has to limit it to the
    // space left, or its total would pass the block size.
    return {ChunkStep::Samples{static_cast<std::size_t>(m)}};
  }
};

class Chunker : public ::testing::Test {
 protected:
  void SetUp() override { log::set_console(log::Console::None); }
  // The console setting outlives a test, so it is put back for whatever runs next in the same
  // process.
  void TearDown() override { log::set_console(log::Console::Stderr); }
  std::vector<std::string> warnings() const { return ring_.texts(kTarget); }
  log::RingSink ring_{4096};
};

TEST_F(Chunker, FillsExactlyOneBlockFromUnevenSteps) {
  // Seven stale samples go in first: the checks below show that they are replaced, not kept in
  // front of the new ones.
  IqBlock block(7, Iq{5.0f, 5.0f});
  ChunkerState state;
  Script step{{100000, 0, 100000, 100000}};  // the last is cut to the 62,144 that fit
  const auto r = fill_block(block, state, step, nullptr, kTarget);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, kBlockSamples);
  ASSERT_EQ(block.size(), kBlockSamples);
  EXPECT_EQ(step.calls, 4);
  // A sparse check is enough because the values run on: a sample lost or repeated where two steps
  // meet would shift all later ones. Index 99,700 comes from the first step and 100,697 from the
  // third.
  for (std::size_t i = 0; i < kBlockSamples; i += 997) ASSERT_EQ(block[i], (Iq{static_cast<float>(i + 1), 0.0f}));
  EXPECT_EQ(block.back(), (Iq{static_cast<float>(kBlockSamples), 0.0f}));
  EXPECT_EQ(state, (ChunkerState{0, 0}));
  EXPECT_EQ(warnings(), std::vector<std::string>{"SDR read 一過性エラー(継続します) x1: タイムアウト"});
  // The block's storage is reused by the next call.
  const Iq* storage = block.data();
  ASSERT_TRUE(fill_block(block, state, step, nullptr, kTarget));
  EXPECT_EQ(block.data(), storage);
}

TEST_F(Chunker, StopSetBeforeTheCallRunsNoStep) {
  IqBlock block;
  // Counts other than zero, so that a reset on the early return would show.
  ChunkerState state{3, 1};
  Script step;
  auto flag = std::make_shared<std::atomic<bool>>(true);
  const auto r = fill_block(block, state, step, flag, kTarget);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), (IoError{IoErrorKind::interrupted, "停止要求"}));
  EXPECT_EQ(step.calls, 0);
  EXPECT_TRUE(block.empty());
  EXPECT_EQ(state, (ChunkerState{3, 1}));
}

TEST_F(Chunker, StopSetDuringTheBlockEndsBeforeTheNextStep) {
  IqBlock block;
  ChunkerState state;
  auto flag = std::make_shared<std::atomic<bool>>(false);
  Script step{{1000}};
  step.stop_after = flag;
  const auto r = fill_block(block, state, step, flag, kTarget);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, IoErrorKind::interrupted);
  EXPECT_EQ(step.calls, 1);
  // The 1,000 samples already written are given up: a stopped read leaves no partial block behind.
  EXPECT_TRUE(block.empty());
}

TEST_F(Chunker, ThirtyFirstFailureInARowEndsTheReadAndTheCountCarriesOver) {
  IqBlock block;
  ChunkerState state;
  // Failures 1 to 30 let the read go on and the 31st ends it; the message names the 30 that are
  // tolerated.
  Script step{std::deque<int>(31, 0)};
  auto r = fill_block(block, state, step, nullptr, kTarget);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), (IoError{IoErrorKind::other, "SDR readが30回連続で失敗しました(ストリーム断と判断)"}));
  EXPECT_EQ(step.calls, 31);
  EXPECT_TRUE(block.empty());
  EXPECT_EQ(state.consecutive_failures, 31u);
  // The next read ends at its first failure; warnings come only at counts 1, 50 and 100.
  for (int read = 0; read < 80; ++read) {
    Script again{{0}};
    r = fill_block(block, state, again, nullptr, kTarget);
    ASSERT_FALSE(r.has_value());
    ASSERT_EQ(again.calls, 1);
  }
  // 31 from the first read and one from each of the 80 that follow. Count 50 falls in the 19th of
  // those and count 100 in the 69th.
  EXPECT_EQ(state.consecutive_failures, 111u);
  EXPECT_EQ(warnings(), (std::vector<std::string>{"SDR read 一過性エラー(継続します) x1: タイムアウト",
                                                  "SDR read 一過性エラー(継続します) x50: タイムアウト",
                                                  "SDR read 一過性エラー(継続します) x100: タイムアウト"}));
  for (const auto& rec : ring_.records()) EXPECT_EQ(rec.level, log::Level::Warn);
  // Samples end the run: the block completes and the count starts again.
  Script recover{{5, 0}};
  // The five samples must clear the count before the next failure, which would otherwise be number
  // 112 and end the read at once.
  ASSERT_TRUE(fill_block(block, state, recover, nullptr, kTarget));
  EXPECT_EQ(state.consecutive_failures, 0u);
}

TEST_F(Chunker, SamplesAfterTwentyNineFailuresResetTheCount) {
  IqBlock block;
  ChunkerState state;
  std::deque<int> moves(29, 0);
  moves.push_back(10);
  moves.push_back(0);
  Script step{moves};
  ASSERT_TRUE(fill_block(block, state, step, nullptr, kTarget));
  EXPECT_EQ(state.consecutive_failures, 0u);
  // The second x1 is what proves the reset. Without it the later failure would be the 30th, still
  // tolerated and without a warning, and the final count would be zero anyway.
  EXPECT_EQ(warnings(), (std::vector<std::string>{"SDR read 一過性エラー(継続します) x1: タイムアウト",
                                                  "SDR read 一過性エラー(継続します) x1: タイムアウト"}));
}

TEST_F(Chunker, DroppedFailuresAreCountedAndFatalStepsEndTheRead) {
  IqBlock block;
  ChunkerState state;
  Script step{{-1, 0, -1, 50, -2}};
  const auto r = fill_block(block, state, step, nullptr, kTarget);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), (IoError{IoErrorKind::other, "デバイスが外れた"}));
  EXPECT_TRUE(block.empty());
  // The three failures count 1, 2, 3, whether dropped or not, and the 50 samples clear that run.
  // The dropped total of 2 survives them, and the fatal step adds to neither.
  EXPECT_EQ(state, (ChunkerState{0, 2}));
  EXPECT_EQ(warnings(), std::vector<std::string>{"SDR read 一過性エラー(継続します) x1: 溢れ"});
}

// ---- recv_with_deadline ----

TEST(RecvWithDeadline, WaitingMessageComesAtOnce) {
  FakeMonotonicClock clock;
  int polls = 0;
  auto receive = [&]() -> std::optional<int> {
    ++polls;
    return 42;
  };
  const auto r = recv_with_deadline(receive, nullptr, 1s, clock);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 42);
  EXPECT_EQ(polls, 1);
  // The first poll comes before any sleep.
  EXPECT_EQ(clock.sleeps(), 0u);
}

TEST(RecvWithDeadline, TimesOutAfterTheTimeoutPlusAtMostOnePoll) {
  FakeMonotonicClock clock;
  const auto start = clock.now();
  auto nothing = []() -> std::optional<int> { return std::nullopt; };
  const auto r = recv_with_deadline(nothing, nullptr, 1s, clock);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), RecvOutcome::timed_out);
  EXPECT_GE(clock.now() - start, 1s);
  EXPECT_LE(clock.now() - start, 1s + 5ms);
  // Odd timeouts end within one poll too.
  FakeMonotonicClock odd;
  // 1003 ms is no multiple of 5 ms, so the deadline falls between two polls.
  const auto t0 = odd.now();
  ASSERT_FALSE(recv_with_deadline(nothing, nullptr, 1003ms, odd).has_value());
  EXPECT_GE(odd.now() - t0, 1003ms);
  EXPECT_LE(odd.now() - t0, 1003ms + 5ms);
}

TEST(RecvWithDeadline, MessageAfterSomePollsAndStopSeenAtTheNextPoll) {
  FakeMonotonicClock clock;
  int polls = 0;
  auto later = [&]() -> std::optional<std::string> {
    if (++polls < 4) return std::nullopt;
    return std::string("block");
  };
  const auto r = recv_with_deadline(later, nullptr, 1s, clock);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "block");
  // Each of the three empty polls is followed by one sleep, and the fourth poll delivers.
  EXPECT_EQ(clock.sleeps(), 3u);

  auto flag = std::make_shared<std::atomic<bool>>(false);
  int empty = 0;
  auto stop_on_third = [&]() -> std::optional<int> {
    if (++empty == 3) flag->store(true);
    return std::nullopt;
  };
  FakeMonotonicClock c2;
  const auto s = recv_with_deadline(stop_on_third, flag, 1s, c2);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error(), RecvOutcome::stopped);
  EXPECT_EQ(empty, 3);
  // Sleeps follow the first two polls only: the stop raised during the third is noticed before
  // another sleep.
  EXPECT_EQ(c2.sleeps(), 2u);
}

}  // namespace
}  // namespace orvek::sdr
