#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "base/log.h"
#include "engine/constellation_watch.h"
#include "engine/session_shared.h"

namespace orvek::engine {
namespace {

// Two reports racing: the stored state is that of the later lock holder, and since each report publishes while
// it holds the lock, the last radio_status event shows that same state. (Publishing after the unlock let the
// interface end on Running after the session had gone Idle.)
TEST(RadioStateRace, TheLastEventShowsTheStoredState) {
  const auto saved = log::level();
  log::set_level(log::Level::Off);
  for (int round = 0; round < 500; ++round) {
    EngineEventSender events(16);
    auto rx = events.subscribe();
    SessionShared shared("r1", events);
    std::latch go(2);
    std::thread a([&] {
      go.arrive_and_wait();
      set_radio_state(shared, RadioState{RadioState::Running{}}, 0.0f, false);
    });
    std::thread b([&] {
      go.arrive_and_wait();
      set_radio_state(shared, RadioState{RadioState::Idle{}}, 0.0f, false);
    });
    a.join();
    b.join();
    std::optional<RadioState> last;
    int received = 0;
    while (auto e = rx.try_recv()) {
      last = std::get<RadioStatusEvent>(**e).state;
      ++received;
    }
    ASSERT_EQ(received, 2);
    ASSERT_EQ(*last, read_radio_state(*shared.state)) << "round " << round;
  }
  log::set_level(saved);
}

TEST(ConstellationWatchRace, RenewalsKeepTheLatestStamp) {
  const auto epoch = std::chrono::steady_clock::time_point{};
  ConstellationWatch watch(epoch);
  std::vector<std::thread> threads;
  std::latch go(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      go.arrive_and_wait();
      for (int i = 0; i < 2000; ++i) watch.renew(epoch + std::chrono::milliseconds((i * 4 + t) % 5000));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(watch.last_watch_ms(), 5000u);  // 4999 ms elapsed, plus 1
}

}  // namespace
}  // namespace orvek::engine
