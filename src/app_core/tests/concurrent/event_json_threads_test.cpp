// The desktop's pump and the web console's feed write events on threads of their own at the same time: each
// text is whole and belongs to its own event.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "app_core/events.h"

namespace orvek::app {
namespace {

using namespace orvek::engine;

TEST(PageEventJsonThreads, WritersOnSeveralThreadsNeverMixTheirTexts) {
  constexpr int kThreads = 4;
  constexpr int kEventsEach = 500;
  std::vector<EngineEvent> events;
  std::vector<std::string> expected;
  for (int t = 0; t < kThreads; ++t) {
    // Texts of very different lengths, so a shared buffer would show as a cut or stretched text.
    WaterfallEvent e{fmt::format("r{}", t), static_cast<std::uint64_t>(t), 0, 0,
                     std::vector<float>(static_cast<std::size_t>(1 + 300 * t), 0.5f)};
    events.push_back(e);
    expected.push_back(*write_engine_event_json(e));
  }
  std::latch start(kThreads);
  std::vector<int> wrong(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int n = 0; n < kEventsEach; ++n) {
        const auto text = write_engine_event_json(events[t]);
        if (!text || *text != expected[t]) ++wrong[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << t;
}

}  // namespace
}  // namespace orvek::app
