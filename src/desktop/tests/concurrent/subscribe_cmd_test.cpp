// The page's event subscription: one slot, whichever page subscribed last receives the engine's events in order,
// an earlier page stops receiving, a page that went away ends its pump, unreadable arguments leave the running
// pump alone. Every wait is on a message, a reply or the end of a pump, never on time.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app_core/events.h"
#include "app_core/tests/app_fixture.h"
#include "base/log.h"
#include "base/testing/log_lines.h"
#include "desktop/app_events.h"
#include "desktop/commands/command_bodies.h"
#include "desktop/commands/dispatcher.h"
#include "desktop/commands/subscription.h"
#include "desktop/tests/command_harness.h"

namespace orvek::desktop::commands {
namespace {

using namespace std::chrono_literals;
using engine::EngineEvent;
using testing::PageAnswer;
using testing::rejected_text;
using testing::resolved;

// One page's reply channel: keeps the messages; once gone, refuses every send.
class PageChannel : public shell::Channel {
 public:
  bool send(std::string json_text) override {
    std::lock_guard lock(mutex_);
    ++sends_;
    changed_.notify_all();
    if (gone_) return false;
    messages_.push_back(std::move(json_text));
    return true;
  }
  bool alive() const override {
    std::lock_guard lock(mutex_);
    return !gone_;
  }
  void go_away() {
    std::lock_guard lock(mutex_);
    gone_ = true;
  }
  std::vector<std::string> wait_for(std::size_t n) {
    std::unique_lock lock(mutex_);
    EXPECT_TRUE(changed_.wait_for(lock, 60s, [&] { return messages_.size() >= n; }))
        << "only " << messages_.size() << " of " << n;
    return messages_;
  }
  void wait_for_sends(std::size_t n) {
    std::unique_lock lock(mutex_);
    EXPECT_TRUE(changed_.wait_for(lock, 60s, [&] { return sends_ >= n; }));
  }
  std::vector<std::string> messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  std::size_t sends() const {
    std::lock_guard lock(mutex_);
    return sends_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> messages_;
  std::size_t sends_ = 0;
  bool gone_ = false;
};

std::unique_ptr<TaskRuntime> runtime() {
  auto rt = TaskRuntime::start({.name = "sub", .worker_threads = 2});
  EXPECT_TRUE(rt) << rt.error();
  return std::move(*rt);
}

EngineEvent numbered(std::uint32_t i) { return engine::ProcessStatsEvent{1.5f, i}; }
std::string text(std::uint32_t i) { return app::write_engine_event_json(numbered(i)).value(); }
std::vector<std::string> texts(std::uint32_t from, std::uint32_t to) {
  std::vector<std::string> out;
  for (std::uint32_t i = from; i < to; ++i) out.push_back(text(i));
  return out;
}

// The two broadcasts a subscription takes its receivers from, owned by the test.
struct Channels {
  engine::EngineEventSender engine{engine::kEngineEventCapacity};
  Broadcast<app::AppEvent> app{app::kAppEventSlots};
  app::ops::EventReceivers subscribe() { return {engine.subscribe(), app.subscribe()}; }
  void publish(std::uint32_t from, std::uint32_t to) {
    for (std::uint32_t i = from; i < to; ++i) ASSERT_TRUE(engine.send(numbered(i)));
  }
};

std::shared_ptr<app::EventChannel> to_page(const std::shared_ptr<PageChannel>& page) {
  return page_event_channel(page);
}

TEST(Subscription, AfterASecondSubscriptionOnlyTheNewPageReceivesAndInOrder) {
  auto rt = runtime();
  Channels ch;
  Subscription sub;
  auto first = std::make_shared<PageChannel>();
  auto second = std::make_shared<PageChannel>();

  sub.replace(*rt, ch.subscribe(), to_page(first));
  ch.publish(0, 3);
  EXPECT_EQ(first->wait_for(3), texts(0, 3));

  sub.replace(*rt, ch.subscribe(), to_page(second));
  ch.publish(3, 503);
  EXPECT_EQ(second->wait_for(500), texts(3, 503));
  // The old pump was asked to stop before the new one started; what it still had in hand came before the swap.
  EXPECT_EQ(first->messages(), texts(0, 3));
  sub.with_slot([](std::optional<app::EventPumpHandle>& slot) {
    ASSERT_TRUE(slot);
    slot->cancel();
    EXPECT_TRUE(slot->ended.blocking_join());
  });
  sub.stop();
  rt->shutdown();
}

TEST(Subscription, ApplicationEventsNeverReachThePage) {
  auto rt = runtime();
  Channels ch;
  Subscription sub;
  auto page = std::make_shared<PageChannel>();
  sub.replace(*rt, ch.subscribe(), to_page(page));
  ASSERT_TRUE(ch.app.send(app::AppEvent::ConfigChanged));
  ASSERT_TRUE(ch.app.send(app::AppEvent::PresetsChanged));
  ch.publish(7, 8);
  ch.engine.close();
  ch.app.close();
  // Both closed: the pump ends once it has read everything, so what the page has is all it will ever get.
  sub.with_slot([](std::optional<app::EventPumpHandle>& slot) { EXPECT_TRUE(slot->ended.blocking_join()); });
  EXPECT_EQ(page->messages(), texts(7, 8));
  sub.stop();
  rt->shutdown();
}

TEST(Subscription, APageThatWentAwayEndsItsPumpAtTheNextEventAndTheFinishedHandleStays) {
  auto rt = runtime();
  Channels ch;
  Subscription sub;
  auto page = std::make_shared<PageChannel>();
  sub.replace(*rt, ch.subscribe(), to_page(page));
  ch.publish(0, 1);
  page->wait_for(1);
  page->go_away();
  ch.publish(1, 2);
  sub.with_slot([](std::optional<app::EventPumpHandle>& slot) {
    ASSERT_TRUE(slot) << "the finished pump's handle stays in the slot";
    EXPECT_TRUE(slot->ended.blocking_join());
  });
  for (std::uint32_t i = 2; i < 10; ++i) (void)ch.engine.send(numbered(i));  // nobody left to hear them
  EXPECT_EQ(page->sends(), 2u) << "no send after the refused one";
  sub.with_slot([](std::optional<app::EventPumpHandle>& slot) { EXPECT_TRUE(slot); });

  // The next subscription replaces the finished handle; cancelling it is harmless.
  auto next = std::make_shared<PageChannel>();
  CancellationToken old = sub.with_slot([](std::optional<app::EventPumpHandle>& slot) { return slot->token; });
  sub.replace(*rt, ch.subscribe(), to_page(next));
  EXPECT_TRUE(old.is_cancelled());
  ch.publish(10, 12);
  EXPECT_EQ(next->wait_for(2), texts(10, 12));
  sub.stop();
  rt->shutdown();
}

TEST(Subscription, ALaggingReceiverLogsHowManyItLostAndGoesOnWithTheOldestKept) {
  auto rt = runtime();
  log::RingSink logs;
  Channels ch;
  Subscription sub;
  const std::uint32_t cap = engine::kEngineEventCapacity;
  auto receivers = ch.subscribe();
  ch.publish(0, cap + 7);  // 7 more than the channel keeps, before the pump reads anything
  auto page = std::make_shared<PageChannel>();
  orvek::testing::LogLines lines;
  sub.replace(*rt, std::move(receivers), to_page(page), "main");
  EXPECT_EQ(page->wait_for(cap), texts(7, cap + 7));
  EXPECT_EQ(logs.texts(app::kEventsLogTarget),
            std::vector<std::string>{
                "フロントが追いつかず 7 件のイベントを捨てた（種別を問わず古い順。JSONL には記録済み）"});
  // The window it feeds is in the line, beside the text: a web page's session logs the same text.
  EXPECT_THAT(lines.lines(), ::testing::Contains("orvek_app_core::events [window main]: フロントが追いつかず 7 "
                                                 "件のイベントを捨てた（種別を問わず古い順。JSONL には記録済み）"));
  sub.stop();
  rt->shutdown();
}

// ---- the command as the page calls it ----

// Calls "subscribe" with channels of one page, made by id as the shell makes them.
struct Page {
  std::map<std::uint64_t, std::shared_ptr<PageChannel>> channels;
  std::shared_ptr<PageChannel> channel(std::uint64_t id) {
    auto& c = channels[id];
    if (!c) c = std::make_shared<PageChannel>();
    return c;
  }
};

PageAnswer call_subscribe(const shell::InvokeHandler& handler, Page& page, std::string_view args_json) {
  auto promise = std::make_shared<std::promise<PageAnswer>>();
  auto answer = promise->get_future();
  shell::Invocation inv(
      "subscribe", testing::args_of(args_json), "main",
      [promise](shell::Answer a) {
        const auto& j = std::get<shell::JsonAnswer>(a);
        promise->set_value(PageAnswer{j.ok, j.json, false, {}});
      },
      [&page](std::uint64_t id) -> std::shared_ptr<shell::Channel> { return page.channel(id); });
  EXPECT_TRUE(handler(inv));
  return answer.get();
}

struct SubscribeCommand : ::testing::Test {
  app::testing::AppFixture app;
  std::shared_ptr<Subscription> sub = std::make_shared<Subscription>();
  shell::InvokeHandler handler = [this] {
    CommandContext ctx;
    ctx.state = app.state;
    ctx.subscription = sub;
    ctx.runtime = app.runtime.get();
    return make_invoke_handler(std::move(ctx));
  }();
  ~SubscribeCommand() override { sub->stop(); }
  CancellationToken token() {
    return sub->with_slot([](std::optional<app::EventPumpHandle>& slot) {
      EXPECT_TRUE(slot);
      return slot ? slot->token : CancellationToken{};
    });
  }
};

TEST_F(SubscribeCommand, EachCallRepliesNullAndCancelsThePumpBeforeIt) {
  Page page;
  sub->with_slot([](std::optional<app::EventPumpHandle>& slot) { EXPECT_FALSE(slot) << "empty until a call"; });
  EXPECT_EQ(call_subscribe(handler, page, R"({"onEvent":{"__orvek_channel":1}})"), resolved("null"));
  const CancellationToken first = token();
  EXPECT_EQ(call_subscribe(handler, page, R"({"onEvent":{"__orvek_channel":2}})"), resolved("null"));
  EXPECT_TRUE(first.is_cancelled());
  EXPECT_FALSE(token().is_cancelled());
  EXPECT_NE(token(), first);
}

TEST_F(SubscribeCommand, AnUnreadableChannelIsRejectedAndTheRunningPumpKeepsGoing) {
  Page page;
  ASSERT_EQ(call_subscribe(handler, page, R"({"onEvent":{"__orvek_channel":1}})"), resolved("null"));
  const CancellationToken running = token();
  const struct {
    const char* args;
    const char* error;
  } cases[] = {
      {R"({"onEvent":5})", "invalid args `onEvent` for command `subscribe`: invalid type: integer `5`, expected a channel"},
      {R"({"onEvent":"__CHANNEL__:x"})",
       "invalid args `onEvent` for command `subscribe`: invalid type: string \"__CHANNEL__:x\", expected a channel"},
      {R"({"onEvent":{"__orvek_channel":-1}})",
       "invalid args `onEvent` for command `subscribe`: invalid type: map, expected a channel"},
      {R"({})", "command subscribe missing required key onEvent"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call_subscribe(handler, page, c.args), rejected_text(c.error)) << c.args;
    EXPECT_FALSE(running.is_cancelled()) << c.args;
    EXPECT_EQ(token(), running) << c.args;
  }
}

}  // namespace
}  // namespace orvek::desktop::commands
