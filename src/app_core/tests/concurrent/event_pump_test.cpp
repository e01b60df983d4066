// The desktop's event pump on the real task runtime: what reaches the page's channel and in which order, lag
// reports, closed channels, failed deliveries and cancellation. Every wait is on a delivery, a latch or the end of
// the pump, never on time.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <latch>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "app_core/events.h"
#include "app_core/tests/app_fixture.h"
#include "base/json/parse.h"
#include "base/log.h"

namespace orvek::app {
namespace {

using namespace std::chrono_literals;
using engine::EngineEvent;
using engine::EngineEventSender;

constexpr std::size_t kNever = std::numeric_limits<std::size_t>::max();
constexpr const char* kEngineLag = "フロントが追いつかず {} 件のイベントを捨てた（種別を問わず古い順。JSONL には記録済み）";

std::string engine_lag(std::uint64_t n) { return fmt::format(fmt::runtime(kEngineLag), n); }

// The page's channel: keeps what it is given; can refuse from one delivery on, and can hold one delivery until the
// test lets it go.
class FakeChannel : public EventChannel {
 public:
  explicit FakeChannel(std::size_t fail_from = kNever, std::size_t hold_at = kNever)
      : fail_from_(fail_from), hold_at_(hold_at) {}

  bool deliver(std::string json_text) override {
    std::unique_lock lock(mutex_);
    const std::size_t index = attempts_++;
    if (index == hold_at_) {
      holding_ = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_; });
      holding_ = false;
    }
    if (index >= fail_from_) {
      changed_.notify_all();
      return false;
    }
    messages_.push_back(std::move(json_text));
    changed_.notify_all();
    return true;
  }

  // The messages once there are at least n of them.
  std::vector<std::string> wait_for(std::size_t n) {
    std::unique_lock lock(mutex_);
    EXPECT_TRUE(changed_.wait_for(lock, 60s, [&] { return messages_.size() >= n; }))
        << "only " << messages_.size() << " of " << n << " messages";
    return messages_;
  }
  void wait_until_holding() {
    std::unique_lock lock(mutex_);
    EXPECT_TRUE(changed_.wait_for(lock, 60s, [&] { return holding_; }));
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  std::vector<std::string> messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  std::size_t attempts() {
    std::lock_guard lock(mutex_);
    return attempts_;
  }

 private:
  const std::size_t fail_from_;
  const std::size_t hold_at_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> messages_;
  std::size_t attempts_ = 0;
  bool holding_ = false;
  bool released_ = false;
};

std::unique_ptr<TaskRuntime> runtime() {
  auto rt = TaskRuntime::start({.name = "pump", .worker_threads = 2});
  EXPECT_TRUE(rt) << rt.error();
  return std::move(*rt);
}

// An event that says which one it is.
EngineEvent numbered(std::uint32_t i) { return engine::ProcessStatsEvent{12.5f, i}; }
std::string text(const EngineEvent& e) { return write_engine_event_json(e).value(); }
std::vector<std::string> numbered_texts(std::uint32_t from, std::uint32_t to) {
  std::vector<std::string> out;
  for (std::uint32_t i = from; i < to; ++i) out.push_back(text(numbered(i)));
  return out;
}

// Both channels of a subscription, owned by the test.
struct Channels {
  EngineEventSender engine{engine::kEngineEventCapacity};
  Broadcast<AppEvent> app{kAppEventSlots};
  ops::EventReceivers subscribe() { return {engine.subscribe(), app.subscribe()}; }
};

void expect_ended(EventPumpHandle& pump) { EXPECT_TRUE(pump.ended.blocking_join()); }

TEST(EventPump, EachEngineEventIsOneCompleteObjectInPublicationOrderAndAppEventsNeverAppear) {
  auto rt = runtime();
  Channels ch;
  auto channel = std::make_shared<FakeChannel>();
  EventPumpHandle pump = spawn_engine_event_pump(*rt, ch.subscribe(), channel);

  std::vector<EngineEvent> published;
  engine::FrameEvent frame{"r1", "d1", {}};
  frame.rec.ts = "2026-12-15T22:01:02.345+09:00";
  frame.rec.radio = "r1";
  frame.rec.ch = "d1";
  published.push_back(frame);
  published.push_back(engine::WaterfallEvent{"r1", 7, 158'000'000, 1'024'000, std::vector<float>(4096, -71.25f)});
  published.push_back(engine::WriterErrorEvent{"frames.jsonl", "書けない \"引用\"\n改行"});
  published.push_back(numbered(3));
  published.push_back(engine::TcpSinkStatusEvent{"127.0.0.1:7355", false, "refused", 2});
  for (std::size_t i = 0; i < published.size(); ++i) {
    ASSERT_TRUE(ch.engine.send(published[i]));
    ASSERT_TRUE(ch.app.send(i % 2 ? AppEvent::PresetsChanged : AppEvent::ConfigChanged));
  }

  const auto got = channel->wait_for(published.size());
  ASSERT_EQ(got.size(), published.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i], text(published[i])) << i;
    auto parsed = json::parse(got[i]);
    ASSERT_TRUE(parsed) << got[i];
    EXPECT_TRUE(parsed->is_object());
    EXPECT_TRUE(got[i].starts_with(fmt::format(R"({{"type":"{}",)", engine::event_type(published[i])))) << got[i];
  }
  ch.engine.close();
  ch.app.close();
  expect_ended(pump);
  EXPECT_EQ(channel->attempts(), published.size());  // the application events sent nothing
}

TEST(EventPump, ARealSubscriptionGetsWhatTheEngineSendsAfterItAndNothingBefore) {
  testing::AppFixture app;
  log::RingSink logs;
  auto fail_start = [&] {
    app.state->engine()->with([](engine::Engine& e, EngineCalls&) {
      config::RadioConfig r;
      r.id = "r1";
      r.preset = "no-such-preset";
      e.put_radio(r);
      e.start_session("r1");  // refused: its radio_status goes out on the engine's channel
    });
  };
  fail_start();  // before the subscription: never delivered

  auto channel = std::make_shared<FakeChannel>();
  EventPumpHandle pump = spawn_engine_event_pump(*app.runtime, ops::subscribe(*app.state), channel);
  fail_start();
  ASSERT_TRUE(ops::save_config(*app.state, config::AppConfig{}));  // a config_changed the pump drops
  fail_start();

  const auto got = channel->wait_for(2);
  ASSERT_EQ(got.size(), 2u);
  for (const auto& m : got) {
    EXPECT_TRUE(m.starts_with(R"({"type":"radio_status","radio_id":"r1",)")) << m;
    EXPECT_TRUE(json::parse(m)) << m;
  }
  pump.cancel();
  expect_ended(pump);
  EXPECT_EQ(channel->attempts(), 2u);
  EXPECT_TRUE(logs.texts(kEventsLogTarget).empty());
}

TEST(EventPump, AnEngineLagIsOneWarningPerReportAndTheStreamResumesAtTheOldestKept) {
  auto rt = runtime();
  log::RingSink logs;
  Channels ch;
  const std::uint32_t cap = engine::kEngineEventCapacity;
  auto rx = ch.subscribe();
  // 5 beyond what the channel keeps before the pump starts; then, while the pump is held in delivering the first
  // event it took, 3 more beyond a full channel.
  for (std::uint32_t i = 0; i < cap + 5; ++i) ASSERT_TRUE(ch.engine.send(numbered(i)));
  auto channel = std::make_shared<FakeChannel>(kNever, /*hold_at=*/0);
  EventPumpHandle pump = spawn_engine_event_pump(*rt, std::move(rx), channel);
  channel->wait_until_holding();  // delivering event 5
  for (std::uint32_t i = cap + 5; i < 2 * cap + 9; ++i) ASSERT_TRUE(ch.engine.send(numbered(i)));
  channel->release();

  // Held: 6 .. 2cap+8 is 2cap+3 events, of which the last cap are kept; cap+3 are lost.
  const auto got = channel->wait_for(1 + cap);
  ASSERT_EQ(got.size(), 1 + cap);
  EXPECT_EQ(got.front(), text(numbered(5)));
  const auto rest = numbered_texts(cap + 9, 2 * cap + 9);
  EXPECT_TRUE(std::equal(rest.begin(), rest.end(), got.begin() + 1)) << "not the oldest kept, in order";
  EXPECT_EQ(logs.texts(kEventsLogTarget), (std::vector<std::string>{engine_lag(5), engine_lag(cap + 3)}));

  pump.cancel();
  expect_ended(pump);
}

// A page that has not read what it was given takes no more: the engine's channel overflows meanwhile and the
// pump resumes, once told there is room, with the lag reported and the oldest events kept.
TEST(EventPump, AChannelWithoutRoomTakesNoEventUntilItSaysItHasRoomAgain) {
  auto rt = runtime();
  log::RingSink logs;
  Channels ch;
  struct Gated : FakeChannel {
    bool has_room() const override { return room.load(); }
    void on_room(std::function<void()> fn) override {
      std::lock_guard lock(mutex);
      told = std::move(fn);
      listening.notify_all();
    }
    // Once the pump listens: room, and the pump told so.
    void open() {
      std::function<void()> fn;
      {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(listening.wait_for(lock, 60s, [&] { return bool(told); })) << "the pump never listened for room";
        fn = told;
      }
      room.store(true);
      fn();
    }
    std::atomic<bool> room{false};
    std::mutex mutex;
    std::condition_variable listening;
    std::function<void()> told;
  };
  auto channel = std::make_shared<Gated>();
  const std::uint32_t cap = engine::kEngineEventCapacity;
  auto rx = ch.subscribe();
  EventPumpHandle pump = spawn_engine_event_pump(*rt, std::move(rx), channel);
  for (std::uint32_t i = 0; i < cap + 3; ++i) ASSERT_TRUE(ch.engine.send(numbered(i)));
  // Each send woke the pump, which found no room: had it taken one, fewer than 3 would be lost.
  channel->open();
  const auto got = channel->wait_for(cap);
  EXPECT_EQ(got, numbered_texts(3, cap + 3));
  EXPECT_EQ(logs.texts(kEventsLogTarget), (std::vector<std::string>{engine_lag(3)}));
  pump.cancel();
  expect_ended(pump);
  std::lock_guard lock(channel->mutex);
  EXPECT_FALSE(channel->told) << "the pump stops listening when it ends";
}

TEST(EventPump, AnAppLagIsAWarningAndTheEngineStreamGoesOn) {
  auto rt = runtime();
  log::RingSink logs;
  Channels ch;
  auto rx = ch.subscribe();
  for (int i = 0; i < 65; ++i) ASSERT_TRUE(ch.app.send(AppEvent::ConfigChanged));
  auto channel = std::make_shared<FakeChannel>();
  EventPumpHandle pump = spawn_engine_event_pump(*rt, std::move(rx), channel);
  // Closing lets the pump read what is left first, so its end means both channels were read to the end.
  ASSERT_TRUE(ch.engine.send(numbered(1)));
  ch.app.close();
  ch.engine.close();
  expect_ended(pump);
  EXPECT_EQ(channel->messages(), numbered_texts(1, 2));
  EXPECT_EQ(logs.texts(kEventsLogTarget), (std::vector<std::string>{"通知を 1 件取りこぼした"}));
}

TEST(EventPump, AFloodOfEngineEventsDoesNotStarveTheAppChannel) {
  // 10,000 engine events and 65 application events are ready together: a pump that always looked at the engine
  // first would report the lost application event only after delivering all of the engine's.
  auto rt = runtime();
  log::RingSink logs;
  Channels ch;
  auto rx = ch.subscribe();
  for (std::uint32_t i = 0; i < 10'000; ++i) ASSERT_TRUE(ch.engine.send(numbered(i)));
  for (int i = 0; i < 65; ++i) ASSERT_TRUE(ch.app.send(AppEvent::PresetsChanged));

  struct Watching : FakeChannel {
    explicit Watching(log::RingSink& l) : logs(l) {}
    bool deliver(std::string t) override {
      if (!seen_lag && !logs.texts(kEventsLogTarget).empty()) seen_lag = deliveries;
      ++deliveries;
      return FakeChannel::deliver(std::move(t));
    }
    log::RingSink& logs;
    std::size_t deliveries = 0;  // only the pump touches these, one delivery at a time
    std::optional<std::size_t> seen_lag;  // deliveries made before the lag was reported
  };
  auto channel = std::make_shared<Watching>(logs);
  EventPumpHandle pump = spawn_engine_event_pump(*rt, std::move(rx), channel);
  channel->wait_for(10'000);
  pump.cancel();
  expect_ended(pump);
  ASSERT_TRUE(channel->seen_lag);
  EXPECT_LT(*channel->seen_lag, 200u) << "the application channel waited for the engine's flood";
}

TEST(EventPump, AFailedDeliveryEndsThePumpSilentlyAndReleasesItsReceivers) {
  auto rt = runtime();
  log::RingSink logs;
  Channels ch;
  auto channel = std::make_shared<FakeChannel>(/*fail_from=*/1);
  EventPumpHandle pump = spawn_engine_event_pump(*rt, ch.subscribe(), channel);
  ASSERT_TRUE(ch.engine.send(numbered(0)));
  ASSERT_TRUE(ch.engine.send(numbered(1)));  // refused by the page: the pump ends here
  // Sent after the refusal: never delivered. The pump may already have let its receiver go, and then nobody
  // takes the event, so whether the send is taken depends on how fast the pump was.
  (void)ch.engine.send(numbered(2));
  expect_ended(pump);
  EXPECT_EQ(channel->messages(), numbered_texts(0, 1));
  EXPECT_EQ(channel->attempts(), 2u);
  EXPECT_EQ(ch.engine.receiver_count(), 0u);
  EXPECT_EQ(ch.app.receiver_count(), 0u);
  EXPECT_TRUE(logs.texts(kEventsLogTarget).empty());
}

TEST(EventPump, WithTheAppChannelClosedItServesTheEngineUntilThatClosesToo) {
  auto rt = runtime();
  Channels ch;
  auto channel = std::make_shared<FakeChannel>();
  EventPumpHandle pump = spawn_engine_event_pump(*rt, ch.subscribe(), channel);
  ch.app.close();
  for (std::uint32_t i = 0; i < 3; ++i) ASSERT_TRUE(ch.engine.send(numbered(i)));
  EXPECT_EQ(channel->wait_for(3), numbered_texts(0, 3));
  ch.engine.close();
  expect_ended(pump);
}

TEST(EventPump, WithTheEngineChannelClosedItKeepsTheAppReceiverUntilThatClosesToo) {
  auto rt = runtime();
  Channels ch;
  auto channel = std::make_shared<FakeChannel>();
  EventPumpHandle pump = spawn_engine_event_pump(*rt, ch.subscribe(), channel);
  // The last event the engine sends stays in its ring until its last receiver, the pump's, is dropped: its
  // deleter tells when the pump let go of the closed engine channel.
  std::latch engine_dropped(1);
  std::shared_ptr<const EngineEvent> last(new EngineEvent(numbered(0)), [&](const EngineEvent* e) {
    delete e;
    engine_dropped.count_down();
  });
  ASSERT_TRUE(ch.engine.send(std::move(last)));
  ch.engine.close();
  engine_dropped.wait();
  EXPECT_EQ(ch.app.receiver_count(), 1u) << "the pump ended with only the engine channel closed";
  ch.app.close();
  expect_ended(pump);
  EXPECT_EQ(channel->messages(), numbered_texts(0, 1));
}

TEST(EventPump, CancelReturnsAtOnceAndTheDeliveryInProgressCompletes) {
  auto rt = runtime();
  Channels ch;
  auto channel = std::make_shared<FakeChannel>(kNever, /*hold_at=*/0);
  EventPumpHandle pump = spawn_engine_event_pump(*rt, ch.subscribe(), channel);
  for (std::uint32_t i = 0; i < 3; ++i) ASSERT_TRUE(ch.engine.send(numbered(i)));
  channel->wait_until_holding();
  pump.cancel();  // the pump is inside a delivery: this must not wait for it
  channel->release();
  expect_ended(pump);
  EXPECT_EQ(channel->messages(), numbered_texts(0, 1));  // whole, and nothing after it
}

TEST(EventPump, AfterANewSubscriptionCancelsTheOldPumpEventsGoOnlyToTheNewChannel) {
  // As "subscribe" does it while the engine keeps publishing: new receivers first, then the old pump is
  // cancelled and the new one started. Fewer events than the channel keeps, so nothing is lost to lag.
  auto rt = runtime();
  Channels ch;
  constexpr std::uint32_t kTotal = 12'000;
  std::atomic<std::uint32_t> sent{0};
  // The second half waits for the new subscription, so the switch happens while events still come (a fast
  // publisher could otherwise be done before it).
  std::latch subscribed(1);
  auto first = std::make_shared<FakeChannel>();
  EventPumpHandle old_pump = spawn_engine_event_pump(*rt, ch.subscribe(), first);
  std::thread publisher([&] {
    for (std::uint32_t i = 0; i < kTotal; ++i) {
      if (i == kTotal / 2) subscribed.wait();
      (void)ch.engine.send(numbered(i));
      sent.store(i + 1);
    }
  });
  first->wait_for(100);
  const std::uint32_t sent_before = sent.load();
  ops::EventReceivers fresh = ch.subscribe();
  subscribed.count_down();
  old_pump.cancel();
  auto second = std::make_shared<FakeChannel>();
  EventPumpHandle new_pump = spawn_engine_event_pump(*rt, std::move(fresh), second);
  expect_ended(old_pump);
  const std::size_t old_count = first->messages().size();
  publisher.join();
  ch.engine.close();
  ch.app.close();
  expect_ended(new_pump);

  const auto old_msgs = first->messages();
  EXPECT_EQ(old_msgs.size(), old_count) << "the cancelled pump delivered after it ended";
  EXPECT_EQ(old_msgs, numbered_texts(0, std::uint32_t(old_msgs.size())));  // a run from the start, none cut

  // The new channel starts where its subscription was taken and runs to the last event without a gap.
  const auto new_msgs = second->messages();
  ASSERT_FALSE(new_msgs.empty());
  const auto all = numbered_texts(0, kTotal);
  auto start = std::find(all.begin(), all.end(), new_msgs.front());
  ASSERT_NE(start, all.end());
  EXPECT_GE(std::uint32_t(start - all.begin()), sent_before);
  EXPECT_TRUE(std::equal(new_msgs.begin(), new_msgs.end(), start, all.end()));
}

TEST(EventPump, AnIdlePumpEndsWhenCancelled) {
  auto rt = runtime();
  Channels ch;
  auto channel = std::make_shared<FakeChannel>();
  EventPumpHandle pump = spawn_engine_event_pump(*rt, ch.subscribe(), channel);
  pump.cancel();
  pump.cancel();  // a second request changes nothing
  expect_ended(pump);
  EXPECT_EQ(ch.engine.receiver_count(), 0u);
  EXPECT_FALSE(ch.engine.send(numbered(0)));  // nobody listens any more
  EXPECT_EQ(channel->attempts(), 0u);
}

}  // namespace
}  // namespace orvek::app
