// The one FIFO from every thread to the main thread.

#include <glib.h>

#include <gtest/gtest.h>

#include <atomic>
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
