// Engine events through the desktop's pump into a page channel that only counts, on the real task runtime: the
// engine's side sends a batch of 4,096 events (fewer than the channel keeps, so none is lost to lag), then waits
// until the last one was delivered. Events per second include the pump's wake-ups, the broadcast receive, the
// JSON text and the delivery. Goal: >= 200 k frame events/s (50 monitored channels make about 1,250 a second).
//
// Arg 0: frame events, 1: waterfall rows of 4,096 bins.

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "app_core/events.h"
#include "../common/frame_event.h"

namespace {

using namespace orvek;
using namespace orvek::engine;

constexpr std::size_t kBatch = 4096;

std::shared_ptr<const EngineEvent> waterfall_event() {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> db(-120.0f, -20.0f);
  WaterfallEvent e{"radio-1", 123'456, 280'000'000, 2'048'000, std::vector<float>(4096)};
  for (auto& b : e.bins) b = db(rng);
  return std::make_shared<const EngineEvent>(std::move(e));
}

class CountingChannel : public app::EventChannel {
 public:
  bool deliver(std::string json_text) override {
    std::lock_guard lock(mutex_);
    bytes_ += json_text.size();
    if (++delivered_ == target_) reached_.notify_one();
    return true;
  }
  void wait_for(std::uint64_t target) {
    std::unique_lock lock(mutex_);
    target_ = target;
    reached_.wait(lock, [&] { return delivered_ >= target_; });
  }
  std::uint64_t bytes() {
    std::lock_guard lock(mutex_);
    return bytes_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable reached_;
  std::uint64_t delivered_ = 0;
  std::uint64_t target_ = 0;
  std::uint64_t bytes_ = 0;
};

void BM_EventPump(benchmark::State& state) {
  auto rt = TaskRuntime::start({.name = "bench", .worker_threads = 2});
  if (!rt) {
    state.SkipWithError(rt.error().c_str());
    return;
  }
  // The engine makes each event once and shares it with every receiver, so one made event serves every send.
  const std::shared_ptr<const EngineEvent> event =
      state.range(0) == 0 ? std::make_shared<const EngineEvent>(bench::frame_event()) : waterfall_event();
  EngineEventSender engine_events(kEngineEventCapacity);
  Broadcast<app::AppEvent> app_events(app::kAppEventSlots);
  auto channel = std::make_shared<CountingChannel>();
  app::EventPumpHandle pump =
      app::spawn_engine_event_pump(**rt, {engine_events.subscribe(), app_events.subscribe()}, channel);
  std::uint64_t sent = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < kBatch; ++i) (void)engine_events.send(event);
    sent += kBatch;
    channel->wait_for(sent);
  }
  pump.cancel();
  (void)pump.ended.blocking_join();
  state.SetItemsProcessed(static_cast<std::int64_t>(sent));
  state.SetBytesProcessed(static_cast<std::int64_t>(channel->bytes()));
  state.counters["events_per_s"] = benchmark::Counter(static_cast<double>(sent), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EventPump)->Arg(0)->Arg(1)->ArgName("waterfall")->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
