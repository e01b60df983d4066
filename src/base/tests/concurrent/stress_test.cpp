// Many threads on one channel at once, with fixed bounds; every count must add up. Run under ThreadSanitizer
// by the test command as well.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <random>
#include <vector>

#include "base/broadcast.h"
#include "base/channel.h"
#include "base/thread.h"

namespace orvek {
namespace {

using namespace std::chrono_literals;

// Deadline for waits that should end much sooner. Each call counts 120 s afresh, so in a receive
// loop it bounds the single wait, not the whole test.
SteadyTime far() { return std::chrono::steady_clock::now() + 120s; }

struct Event {
  int producer;
  // Counts up from 0 within one producer; between producers no order is promised, so order is
  // checked per producer.
  std::uint64_t seq;
};

struct Tally {
  std::uint64_t received = 0;
  // Events lost, summed over the Lagged errors; lag_reports counts the errors themselves, and one
  // error can stand for many events.
  std::uint64_t missed = 0;
  std::uint64_t lag_reports = 0;
  bool in_order = true;
  bool closed = false;
};

// Reads until an error other than Lagged. A timeout also ends the loop but leaves closed false, so
// a stuck channel shows up as a failed check.
Tally subscribe_until_closed(Broadcast<Event>::Receiver rx, int producers, Receiver<int>* gate) {
  Tally t;
  // -1 lies below the first seq, 0, so each producer's first event passes the order check.
  std::vector<std::int64_t> last(producers, -1);
  // The result is dropped because a value and a gate whose senders are gone both mean the same:
  // start reading.
  if (gate) (void)gate->recv();  // the lagging one starts late
  for (;;) {
    auto e = rx.recv_until(far());
    if (!e) {
      if (e.error().error == BroadcastError::Lagged) {
        t.missed += e.error().missed;
        ++t.lag_reports;
        continue;
      }
      t.closed = e.error().error == BroadcastError::Closed;
      return t;
    }
    auto& prev = last[(*e)->producer];
    // Only a repeat or a step back breaks the order. A jump forward is legal, since lost events
    // leave gaps.
    if (std::int64_t((*e)->seq) <= prev) t.in_order = false;
    prev = std::int64_t((*e)->seq);
    ++t.received;
  }
}

TEST(Stress, BroadcastFourProducersTwoSubscribersOneLagging) {
  constexpr int kProducers = 4;
  constexpr std::uint64_t kPerProducer = 20'000;
  Broadcast<Event> tx(64);
  Bounded<int> gate(1);
  // One place for each subscriber's single tally, so their try_send cannot find it full.
  Bounded<Tally> tallies(2);

  // The capture subscribes on the test's thread, before a producer exists. Subscribing inside the
  // thread could miss early events without counting them, and received + missed would fall short.
  auto fast = spawn_named("sub-fast", [rx = tx.subscribe(), out = tallies.sender]() mutable {
    (void)out.try_send(subscribe_until_closed(std::move(rx), kProducers, nullptr));
  });
  auto slow = spawn_named("sub-lagging", [rx = tx.subscribe(), g = std::move(gate.receiver),
                                          out = tallies.sender]() mutable {
    (void)out.try_send(subscribe_until_closed(std::move(rx), kProducers, &g));
  });
  ASSERT_TRUE(fast && slow);

  std::vector<Joinable> producers;
  for (int p = 0; p < kProducers; ++p) {
    auto t = spawn_named("producer", [p, tx, g = gate.sender]() mutable {
      for (std::uint64_t i = 0; i < kPerProducer; ++i) {
        EXPECT_TRUE(tx.send(Event{p, i}));  // both receivers live throughout
        // Let the lagging subscriber in only when it is certainly far behind.
        if (p == 0 && i == kPerProducer / 2) (void)g.try_send(1);
      }
    });
    ASSERT_TRUE(t);
    producers.push_back(std::move(*t));
  }
  // Closes only the test's own handle; the producers' copies still work. Once those are gone too,
  // the lagging subscriber cannot wait on the gate for ever.
  gate.sender.close();
  for (auto& t : producers) EXPECT_TRUE(t.join());
  tx.close();  // the last sender: both subscribers drain and see Closed

  std::uint64_t most_missed = 0;
  for (int i = 0; i < 2; ++i) {
    auto t = tallies.receiver.recv_until(far());
    ASSERT_TRUE(t);
    // The tallies arrive in either order, so the larger loss is taken instead of asking which
    // subscriber sent it.
    most_missed = std::max(most_missed, t->missed);
    EXPECT_TRUE(t->closed);
    EXPECT_TRUE(t->in_order);
    EXPECT_EQ(t->received + t->missed, kProducers * kPerProducer);
  }
  // The gate opens after producer 0 has sent i = 10,000, its 10,001st event. The ring keeps 64, so
  // at least 9,937 are gone, just above the bound of 9,936.
  EXPECT_GE(most_missed, 10'000u - 64u);  // the late one lost at least what went before its start
  EXPECT_TRUE(fast->join());
  EXPECT_TRUE(slow->join());
}

TEST(Stress, BroadcastLaggingSubscriberIsToldOfItsLoss) {
  // The lagging subscriber of the test above starts after half of one producer's events: more than the ring.
  Broadcast<Event> tx(64);
  auto rx = tx.subscribe();
  // Nothing reads while these are sent, so the ring ends up holding seq 936 to 999 and the first
  // receive reports 936 lost.
  for (std::uint64_t i = 0; i < 1000; ++i) (void)tx.send(Event{0, i});
  tx.close();
  Tally t = subscribe_until_closed(std::move(rx), 1, nullptr);
  EXPECT_EQ(t.lag_reports, 1u);
  EXPECT_EQ(t.missed, 1000u - 64u);
  EXPECT_EQ(t.received, 64u);
}

TEST(Stress, QueueUnderRandomTryTimedAndBlockingCalls) {
  constexpr int kProducers = 4;
  constexpr std::uint64_t kPerProducer = 20'000;
  Bounded<Event> q(19);

  struct Sent {
    std::uint64_t full = 0, timeouts = 0;
  };
  Bounded<Sent> reports(kProducers);
  std::vector<Joinable> producers;
  for (int p = 0; p < kProducers; ++p) {
    auto t = spawn_named("q-producer", [p, tx = q.sender, out = reports.sender]() mutable {
      // Fixed seeds repeat each thread's draws from run to run; how the threads interleave still
      // varies.
      std::mt19937 rng(1234 + p);
      Sent s;
      for (std::uint64_t i = 0; i < kPerProducer; ++i) {
        Event e{p, i};
        for (;;) {
          // 0 tries once, 1 waits up to 199 µs, 2 blocks. A refused event is offered again under a
          // new draw before i moves on, which keeps each producer's events in order.
          const auto how = rng() % 3;
          auto r = how == 0   ? tx.try_send(e)
                   : how == 1 ? tx.send_until(e, std::chrono::steady_clock::now() + std::chrono::microseconds(rng() % 200))
                              : tx.send(e);
          if (r) break;
          // A fatal failure returns from this thread's body only; its report is then not sent,
          // which the last loop of the test notices.
          ASSERT_NE(r.error().error, SendError::Disconnected);
          (r.error().error == SendError::Full ? s.full : s.timeouts)++;
          EXPECT_EQ(r.error().value.seq, i);  // handed back intact
        }
      }
      (void)out.try_send(s);
    });
    ASSERT_TRUE(t);
    producers.push_back(std::move(*t));
  }
  // The loop below ends only at Disconnected, which cannot come while the test still holds a
  // sender.
  q.sender.close();

  std::mt19937 rng(99);
  std::array<std::int64_t, kProducers> last;
  last.fill(-1);
  std::uint64_t received = 0, sum = 0, empty = 0, timeouts = 0;
  bool in_order = true;
  for (;;) {
    const auto how = rng() % 3;
    auto r = how == 0   ? q.receiver.try_recv()
             : how == 1 ? q.receiver.recv_until(std::chrono::steady_clock::now() + std::chrono::microseconds(rng() % 200))
                        : q.receiver.recv();
    if (!r) {
      if (r.error() == RecvError::Disconnected) break;
      (r.error() == RecvError::Empty ? empty : timeouts)++;
      continue;
    }
    EXPECT_LE(q.receiver.size(), 19u);
    if (std::int64_t(r->seq) <= last[r->producer]) in_order = false;
    last[r->producer] = std::int64_t(r->seq);
    ++received;
    sum += r->seq;
  }
  // Joined only after draining: producers blocked on a full queue would otherwise never end.
  for (auto& t : producers) EXPECT_TRUE(t.join());
  EXPECT_TRUE(in_order);
  EXPECT_EQ(received, kProducers * kPerProducer);
  // 0 to 19,999 add up to 199,990,000 for each producer, 799,960,000 in all.
  EXPECT_EQ(sum, kProducers * (kPerProducer * (kPerProducer - 1) / 2));
  for (int p = 0; p < kProducers; ++p) EXPECT_TRUE(reports.receiver.try_recv().has_value());
}

}  // namespace
}  // namespace orvek
