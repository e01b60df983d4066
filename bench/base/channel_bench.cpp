// Hand-off speed of the kit's channels between threads.
//
// - Queue: one producer thread to one consumer through `Bounded` (capacity 37, the block queue of a 2.4 MS/s
//   receiver) with the blocking calls the reader and the decode thread use, moving owned buffers as the IQ blocks
//   move; beside it boost::lockfree::spsc_queue (busy polling, the fastest a single-producer queue gets).
// - Broadcast: one producer to 2 subscribers of a 16,384-event channel, each receiving with `recv`; then with one
//   of them lagging (it works 20 µs per event and so keeps losing the oldest), timing every send for p99.9.

#include <benchmark/benchmark.h>

#include <boost/lockfree/spsc_queue.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "base/broadcast.h"
#include "base/channel.h"
#include "base/thread.h"

namespace {

using namespace orvek;

constexpr std::size_t kQueueCapacity = 37;
constexpr std::int64_t kMessages = 200'000;

using Buffer = std::unique_ptr<std::array<float, 4>>;

void BM_Bounded_handoff(benchmark::State& state) {
  for (auto _ : state) {
    auto [tx, rx] = Bounded<Buffer>(kQueueCapacity);
    auto producer = spawn_named("bench-tx", [tx = std::move(tx)]() mutable {
      for (std::int64_t i = 0; i < kMessages; ++i)
        if (!tx.send(std::make_unique<std::array<float, 4>>())) return;
    });
    std::int64_t got = 0;
    while (auto m = rx.recv()) {
      benchmark::DoNotOptimize(m->get());
      ++got;
    }
    if (got != kMessages) state.SkipWithError("lost messages");
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_Bounded_handoff)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_spsc_queue_peer(benchmark::State& state) {
  for (auto _ : state) {
    boost::lockfree::spsc_queue<std::array<float, 4>*> q(kQueueCapacity);
    std::thread producer([&q] {
      for (std::int64_t i = 0; i < kMessages; ++i) {
        auto* b = new std::array<float, 4>();
        while (!q.push(b)) {
        }
      }
    });
    std::int64_t got = 0;
    std::array<float, 4>* b = nullptr;
    while (got < kMessages)
      if (q.pop(b)) {
        delete b;
        ++got;
      }
    producer.join();
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_spsc_queue_peer)->UseRealTime()->Unit(benchmark::kMillisecond);

struct Event {
  std::uint64_t seq;
  std::array<float, 8> payload;
};

void spin_for(std::chrono::nanoseconds d) {
  const auto until = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < until) {
  }
}

// state.range(0): 1 = the second subscriber lags (20 µs of work per event).
void BM_Broadcast_two_subscribers(benchmark::State& state) {
  const bool lagging = state.range(0) == 1;
  constexpr std::int64_t kEvents = 200'000;
  std::vector<std::int64_t> send_ns;
  send_ns.reserve(kEvents);
  std::uint64_t lost = 0;
  for (auto _ : state) {
    std::vector<std::int64_t> sends(kEvents);
    Broadcast<Event> tx(16384);
    Bounded<std::uint64_t> done(2);
    std::vector<Joinable> subs;
    for (int s = 0; s < 2; ++s) {
      const bool slow = lagging && s == 1;
      subs.push_back(*spawn_named("bench-rx", [rx = tx.subscribe(), slow, out = done.sender]() mutable {
        std::uint64_t missed = 0;
        for (;;) {
          auto e = rx.recv();
          if (!e) {
            if (e.error().error == BroadcastError::Lagged) {
              missed += e.error().missed;
              continue;
            }
            break;
          }
          benchmark::DoNotOptimize((*e)->seq);
          if (slow) spin_for(std::chrono::microseconds(20));
        }
        (void)out.try_send(missed);
      }));
    }
    for (std::int64_t i = 0; i < kEvents; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      (void)tx.send(Event{std::uint64_t(i), {}});
      sends[i] = (std::chrono::steady_clock::now() - t0).count();
    }
    tx.close();
    for (int s = 0; s < 2; ++s) lost += done.receiver.recv().value_or(0);
    for (auto& j : subs) (void)j.join();
    send_ns.insert(send_ns.end(), sends.begin(), sends.end());
  }
  std::sort(send_ns.begin(), send_ns.end());
  state.SetItemsProcessed(state.iterations() * kEvents);
  state.counters["send_p50_us"] = double(send_ns[send_ns.size() / 2]) / 1000.0;
  state.counters["send_p999_us"] = double(send_ns[send_ns.size() * 999 / 1000]) / 1000.0;
  state.counters["send_max_us"] = double(send_ns.back()) / 1000.0;
  state.counters["lost_per_run"] = double(lost) / double(state.iterations());
}
BENCHMARK(BM_Broadcast_two_subscribers)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
