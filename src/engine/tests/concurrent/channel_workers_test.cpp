// The decode thread's persistent workers: every index on its own thread at once, results in index order, a
// throwing work or an unstartable thread as that index's failure, and the threads kept while the count stays.
#include <atomic>
#include <stdexcept>

#include <gtest/gtest.h>

#include "base/watch.h"
#include "engine/channel_workers.h"

namespace orvek::engine {
namespace {

ChannelOutput with_slots(std::uint32_t n) {
  ChannelOutput out;
  out.slots_elapsed = n;
  return out;
}

TEST(ChannelWorkers, ResultsInIndexOrderWithEachFailuresText) {
  ChannelWorkers workers;
  const std::function<ChannelOutput(std::size_t)> work = [](std::size_t i) -> ChannelOutput {
    if (i == 1) throw std::runtime_error("一番が落ちた");
    if (i == 3) throw 7;
    return with_slots(static_cast<std::uint32_t>(10 * i));
  };
  for (int round = 0; round < 3; ++round) {  // a failure does not cost the thread
    auto r = workers.run(5, work);
    ASSERT_EQ(r.size(), 5u);
    EXPECT_EQ(std::get<0>(r[0]).slots_elapsed, 0u);
    EXPECT_EQ(std::get<1>(r[1]), "一番が落ちた");
    EXPECT_EQ(std::get<0>(r[2]).slots_elapsed, 20u);
    EXPECT_EQ(std::get<1>(r[3]), "不明な panic");
    EXPECT_EQ(std::get<0>(r[4]).slots_elapsed, 40u);
  }
  EXPECT_EQ(workers.threads(), 5u);
}

TEST(ChannelWorkers, AllIndicesRunAtOnceAndTheCountMayChange) {
  ChannelWorkers workers;
  for (const std::size_t n : {6u, 2u, 6u, 1u}) {
    // Every work waits until all have started: run one after another, the first would wait in vain.
    std::atomic<std::size_t> started{0};
    Watch<int> all_started(0);
    const std::function<ChannelOutput(std::size_t)> work = [&](std::size_t) {
      if (started.fetch_add(1) + 1 == n) all_started.send(1);
      const bool ok = all_started.changed_until(0, std::chrono::steady_clock::now() + std::chrono::minutes(1)).has_value();
      return with_slots(ok ? 1 : 0);
    };
    auto r = workers.run(n, work);
    ASSERT_EQ(r.size(), n);
    for (auto& x : r) EXPECT_EQ(std::get<0>(x).slots_elapsed, 1u);
    EXPECT_EQ(workers.threads(), n);
  }
  EXPECT_TRUE(workers.run(0, [](std::size_t) { return ChannelOutput{}; }).empty());
}

TEST(ChannelWorkers, AThreadThatCannotStartIsThatIndexsFailureEveryTime) {
  ChannelWorkers workers(std::size_t{1} << 50);
  std::atomic<int> ran{0};
  const std::function<ChannelOutput(std::size_t)> work = [&](std::size_t) {
    ran.fetch_add(1);
    return ChannelOutput{};
  };
  for (int round = 0; round < 2; ++round) {
    auto r = workers.run(2, work);
    ASSERT_EQ(r.size(), 2u);
    for (auto& x : r) {
      ASSERT_EQ(x.index(), 1u);
      EXPECT_FALSE(std::get<1>(x).empty());
    }
  }
  EXPECT_EQ(ran.load(), 0);
  EXPECT_EQ(workers.threads(), 0u);
}

TEST(ChannelWorkers, BeginReturnsWhileTheWorkRunsAndCollectGivesItsResults) {
  ChannelWorkers workers;
  for (int round = 0; round < 2; ++round) {
    // The work finishes only once the caller, back from begin, lets it: a begin that waited would wait in vain.
    Watch<int> go(0);
    const std::function<ChannelOutput(std::size_t)> work = [&](std::size_t i) {
      const bool ok = go.changed_until(0, std::chrono::steady_clock::now() + std::chrono::minutes(1)).has_value();
      return with_slots(ok ? static_cast<std::uint32_t>(10 * i + 1) : 0);
    };
    workers.begin(3, work);
    go.send(1);
    auto r = workers.collect();
    ASSERT_EQ(r.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(std::get<0>(r[i]).slots_elapsed, 10 * i + 1);
  }
  EXPECT_TRUE(workers.collect().empty());  // nothing begun
}

TEST(ChannelWorkers, AWorkBegunAndNotCollectedIsWaitedForWhenTheWorkersGo) {
  std::atomic<int> finished{0};
  const std::function<ChannelOutput(std::size_t)> work = [&](std::size_t) {
    finished.fetch_add(1);
    return ChannelOutput{};
  };
  {
    ChannelWorkers workers;
    workers.begin(4, work);
  }
  EXPECT_EQ(finished.load(), 4);
}

}  // namespace
}  // namespace orvek::engine
