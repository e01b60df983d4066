// The one FIFO from every thread to the main thread.

#include <glib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "desktop/shell/main_queue.h"

namespace orvek::desktop::shell {
namespace {

TEST(MainQueueTest, WorkFromManyThreadsRunsOnTheMainThreadInPostOrder) {
  MainQueue q;
  constexpr int kThreads = 4, kEach = 2000;
  std::vector<std::vector<int>> seen(kThreads);
  std::atomic<int> done{0};
  std::atomic<bool> off_main{false};
  const auto main_id = std::this_thread::get_id();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        q.post([&, t, i] {
          if (std::this_thread::get_id() != main_id) off_main = true;
          seen[t].push_back(i);
          ++done;
        });
    });
  for (auto& th : threads) th.join();
  while (done.load() < kThreads * kEach) g_main_context_iteration(nullptr, TRUE);
  EXPECT_FALSE(off_main);
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), std::size_t(kEach));
    for (int i = 0; i < kEach; ++i) ASSERT_EQ(seen[t][i], i);
  }
}

// Work that keeps posting more (as a stream of channel messages does) must leave the loop its other sources: one
// wake-up runs only what was queued when it began.
TEST(MainQueueTest, AnEndlessStreamOfPostsLeavesTheLoopItsOtherSources) {
  MainQueue q;
  constexpr int kBound = 100'000;  // where the stream stops by itself, so a queue that starves the loop fails
  int ran = 0;
  std::function<void()> again = [&] {
    if (++ran < kBound) q.post([&] { again(); });
  };
  q.post([&] { again(); });
  struct Idle {
    const int* ran;
    int ran_then = -1;
  } idle{&ran};
  g_idle_add_full(G_PRIORITY_DEFAULT, +[](gpointer p) -> gboolean {
    auto* i = static_cast<Idle*>(p);
    i->ran_then = *i->ran;
    return G_SOURCE_REMOVE;
  }, &idle, nullptr);
  while (idle.ran_then < 0) g_main_context_iteration(nullptr, TRUE);
  EXPECT_LT(idle.ran_then, 10) << "the other source waited for the whole stream";
  while (ran < kBound) g_main_context_iteration(nullptr, TRUE);
}

TEST(MainQueueTest, PostsAreCountedSoACallerSeesWhetherAnythingCameBehindIt) {
  MainQueue q;
  const std::uint64_t mine = q.post([] {});
  EXPECT_EQ(q.posts(), mine);
  std::thread([&] { (void)q.post([] {}); }).join();
  EXPECT_EQ(q.posts(), mine + 1);
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

TEST(MainQueueTest, WorkPostedAfterCloseIsDropped) {
  MainQueue q;
  int ran = 0;
  q.post([&] { ++ran; });
  q.close();
  q.post([&] { ++ran; });
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_EQ(ran, 0);
}

}  // namespace
}  // namespace orvek::desktop::shell
