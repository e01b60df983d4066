/*
 * Calls the event feed's handshake handler directly, with no socket, and checks how it refuses.
 * SetUp starts a runtime, builds the router state and puts in a feed hub whose subscriptions come
 * from the fixture's own channels. Each test passes headers to handle(), then looks at the
 * response, the takeover flag and what the attempt left behind.
 */
#include <gtest/gtest.h>

#include "base/task.h"
#include "web/events/feed.h"
#include "web/http/router.h"

namespace orvek::web {
namespace {

// The handler on its own, for what no HTTP parser lets through to it.
class FeedHandshake : public ::testing::Test {
 protected:
  void SetUp() override {
    rt = std::move(*TaskRuntime::start({.name = "hs", .worker_threads = 1, .max_blocking_threads = 2}));
    built = build_router(nullptr, {"127.0.0.1"}, nullptr, nullptr, 0, rt->blocking());
    FeedSettings s;
    s.subscribe = [this](app::AppState&) { return app::ops::EventReceivers{events.subscribe(), notices.subscribe()}; };
    built.state->feed = std::make_shared<FeedHub>(std::move(s));
  }
  std::pair<Response, bool> handle(std::vector<HeaderField> headers) {
    Exchange ex;
    ex.request = RequestView{"GET", "/api/events", std::move(headers)};
    auto r = block_on(*rt, events_ws(built.state, ex, rt->blocking()));
    // A failed result becomes a default Response, and the flag tells whether the handler set
    // ex.takeover.
    return {r ? *r : Response{}, static_cast<bool>(ex.takeover)};
  }
  // Declared before built, so it is destroyed after the state that was made with its blocking
  // pool.
  std::unique_ptr<TaskRuntime> rt;
  BuiltRouter built;
  engine::EngineEventSender events{4};
  Broadcast<app::AppEvent> notices{4};
};

TEST_F(FeedHandshake, AConnectionValueThatIsNotUtf8IsRefused) {
  auto [r, taken] = handle({{"Connection", "\xff upgrade"}, {"Upgrade", "websocket"}, {"Sec-WebSocket-Key", "k"},
                            {"Sec-WebSocket-Version", "13"}});
  EXPECT_EQ(r, (Response{400, {{"Content-Type", "text/plain; charset=utf-8"}},
                         "Connection header did not include 'upgrade'"}));
  EXPECT_FALSE(taken);
  EXPECT_EQ(events.receiver_count(), 0u);
}

TEST_F(FeedHandshake, WithoutAnApplicationStateTheSubscriptionFailsAs500) {
  // The token list and the letter case pass the header checks, so the 500 comes from a later step.
  auto [r, taken] = handle({{"Connection", "keep-alive, Upgrade"}, {"Upgrade", "WebSocket"},
                            {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}, {"Sec-WebSocket-Version", "13"}});
  EXPECT_EQ(r, (Response{500, {}, {}}));
  EXPECT_FALSE(taken);
  EXPECT_EQ(built.state->feed->open_sessions(), 0u) << "the session place is given back";
}

}  // namespace
}  // namespace orvek::web
