// Passes taking turns for the cores: tickets start in their order, no more than the slots at once, a ticket
// given up (or a turn that ends without its pass) lets the later ones go, the round's order by cost, and a pass
// held on its slot's processor.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sched.h>

#include <gtest/gtest.h>

#include "engine/decode_turns.h"
#include "engine/platform/thread_cpu.h"

namespace orvek::engine {
namespace {

// Runs one thread per ticket, started in the reverse of ticket order; each starts its turn, notes the order and
// how many run at once, and finishes.
struct Round {
  std::mutex mutex;
  std::vector<std::size_t> started;
  std::atomic<int> running{0}, most{0};

  void run(DecodeTurns& turns, std::size_t tickets, const std::vector<std::size_t>& given_up = {}) {
    std::vector<std::thread> threads;
    for (std::size_t t = tickets; t-- > 0;) {
      const bool gives_up = std::find(given_up.begin(), given_up.end(), t) != given_up.end();
      threads.emplace_back([this, &turns, t, gives_up] {
        DecodeTurn turn(&turns, t);
        if (gives_up) return;  // the work ended without its pass
        turn.start();
        const int now = running.fetch_add(1) + 1;
        for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        {
          std::lock_guard lock(mutex);
          started.push_back(t);
        }
        running.fetch_sub(1);
        turn.finish();
      });
    }
    for (std::thread& th : threads) th.join();
  }
};

TEST(DecodeTurns, TicketsStartInTheirOrderAtMostSlotsAtOnce) {
  for (const std::size_t slots : {1u, 2u, 3u}) {
    DecodeTurns turns;
    turns.arm(6, slots);
    Round r;
    r.run(turns, 6);
    // With one slot the order the passes noted is the order they started; with more, those running side by side
    // note theirs in any order.
    if (slots == 1) {
      EXPECT_EQ(r.started, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5}));
    }
    std::sort(r.started.begin(), r.started.end());
    EXPECT_EQ(r.started, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5})) << slots << " slots";
    EXPECT_LE(r.most.load(), static_cast<int>(slots));
  }
}

TEST(DecodeTurns, AGivenUpTicketOrATurnThatEndsWithoutItsPassLetsTheLaterOnesGo) {
  DecodeTurns turns;
  turns.arm(5, 1);
  Round r;
  r.run(turns, 5, {0, 3});
  EXPECT_EQ(r.started, (std::vector<std::size_t>{1, 2, 4}));
  // A pass that throws frees its slot as its turn goes.
  turns.arm(2, 1);
  std::thread first([&] {
    try {
      DecodeTurn turn(&turns, 0);
      turn.start();
      throw std::runtime_error("壊れた");
    } catch (const std::runtime_error&) {
    }
  });
  std::thread second([&] {
    DecodeTurn turn(&turns, 1);
    turn.start();
    turn.finish();
  });
  first.join();
  second.join();
}

// The slots of the passes running side by side are distinct; with processors, each pass runs on its slot's and
// gets its own processors back when it finishes.
TEST(DecodeTurns, APassRunsOnItsSlotsProcessorAndGetsItsOwnBack) {
  const std::vector<int> mine = platform::cpus_of_this_thread();
  ASSERT_FALSE(mine.empty());
  // Two slots on the first processor this thread may use and, where there is one, on the last.
  const std::vector<int> cpus{mine.front(), mine.back()};
  DecodeTurns turns;
  turns.arm(6, 2, cpus);
  std::mutex mutex;
  std::vector<bool> busy(2, false);
  std::vector<std::string> faults;
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      DecodeTurn turn(&turns, t);
      turn.start();
      const int on = sched_getcpu();
      const std::vector<int> held = platform::cpus_of_this_thread();
      {
        std::lock_guard lock(mutex);
        const std::size_t slot = held.size() == 1 && held[0] == cpus[0] ? 0 : 1;
        if (held.size() != 1 || (held[0] != cpus[0] && held[0] != cpus[1])) faults.push_back("not held on a slot's processor");
        else if (on != held[0]) faults.push_back("running elsewhere than its processor");
        if (cpus[0] != cpus[1]) {
          if (busy[slot]) faults.push_back("two passes in one slot");
          busy[slot] = true;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      {
        std::lock_guard lock(mutex);
        if (cpus[0] != cpus[1]) busy[held[0] == cpus[0] ? 0 : 1] = false;
      }
      turn.finish();
      if (platform::cpus_of_this_thread() != mine) {
        std::lock_guard lock(mutex);
        faults.push_back("processors not given back");
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_TRUE(faults.empty()) << faults.front();
}

TEST(DecodeTurns, HoldingOnAProcessorTheThreadMayNotUseLeavesItAsItWas) {
  const std::vector<int> mine = platform::cpus_of_this_thread();
  for (const int cpu : {-1, CPU_SETSIZE}) {
    platform::HoldOnCpu hold(cpu);
    EXPECT_FALSE(hold.held());
    EXPECT_EQ(platform::cpus_of_this_thread(), mine);
  }
  if (mine.size() > 1) {
    // Held on one, a second hold elsewhere is refused, and the first one's end gives back all of them.
    platform::HoldOnCpu first(mine[0]);
    ASSERT_TRUE(first.held());
    platform::HoldOnCpu second(mine[1]);
    EXPECT_FALSE(second.held());
    EXPECT_EQ(platform::cpus_of_this_thread(), std::vector<int>{mine[0]});
  }
  EXPECT_EQ(platform::cpus_of_this_thread(), mine);
  // A round without processors (or with the wrong number) holds nothing.
  DecodeTurns turns;
  turns.arm(1, 2, std::vector<int>{mine.front()});
  EXPECT_FALSE(turns.cpu_of(0).has_value());
}

TEST(DecodeTurns, WithoutTurnsAPassNeverWaits) {
  DecodeTurn turn(nullptr, 7);
  turn.start();
  turn.finish();
}

TEST(DecodeTurns, TheOrderIsTheDuePassesCostliestFirstTiesInChannelOrder) {
  const std::vector<double> costs{0.010, 0.030, 0.0, 0.030, 0.020};
  EXPECT_EQ(turn_order(costs, {true, true, true, true, true}), (std::vector<std::size_t>{1, 3, 4, 0, 2}));
  EXPECT_EQ(turn_order(costs, {true, false, true, true, false}), (std::vector<std::size_t>{3, 0, 2}));
  EXPECT_TRUE(turn_order(costs, {false, false, false, false, false}).empty());
}

}  // namespace
}  // namespace orvek::engine
