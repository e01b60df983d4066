// The event feed on a real socket: a console served on 127.0.0.1, with clients in Python (raw RFC 6455 on the
// standard socket module, and Debian's python3-websockets) and curl.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "app_core/app_state.h"
#include "app_core/state.h"
#include "base/build_paths.h"
#include "base/log.h"
#include "base/testing/log_lines.h"
#include "base/task.h"
#include "web/events/feed.h"
#include "web/http/router.h"
#include "web/http/server.h"

extern char** environ;

namespace orvek::web {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kClient = std::string(build_paths::source_dir) + "/src/web/tests/feed_client.py";
const std::string kSlowText = "秒たっても送れない接続を切った（相手が読んでいない）";

// A child process with its standard input and output on pipes; every read is bounded so a fault fails the test
// instead of hanging it.
class Peer {
 public:
  // `quiet`: its standard error goes nowhere (a browser's start-up chatter).
  explicit Peer(const std::vector<std::string>& argv, bool quiet = false) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    if (quiet) posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~Peer() {
    if (to_ >= 0) ::close(to_);
    if (from_ >= 0) ::close(from_);
    if (pid_ > 0) {
      // A client still waiting for messages when the test is over is ended.
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
      }
    }
  }
  // The next line, without its line break; nothing at the end or after `limit`.
  std::optional<std::string> line(std::chrono::milliseconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string l = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return l;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return std::nullopt;
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char buf[65536];
      const ssize_t n = ::read(from_, buf, sizeof buf);
      if (n <= 0) {
        if (buffer_.empty()) return std::nullopt;
        return std::exchange(buffer_, {});
      }
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }
  void say(const std::string& text) { (void)!::write(to_, (text + "\n").data(), text.size() + 1); }
  // Every line up to the end of the output.
  std::vector<std::string> rest() {
    std::vector<std::string> out;
    while (auto l = line()) out.push_back(*l);
    return out;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buffer_;
};

std::string run_curl(std::vector<std::string> args) {
  std::vector<std::string> argv{"/usr/bin/curl", "-s", "-i", "--max-time", "20"};
  argv.insert(argv.end(), args.begin(), args.end());
  Peer curl(argv);
  std::string out;
  for (auto& l : curl.rest()) {
    if (l.ends_with('\r')) l.pop_back();
    out += l + "\n";
  }
  return out;
}

// Waits for a condition another thread brings about, within a bound (the test fails rather than hangs).
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

class Feed : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("orvek-feed-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir);
    ASSERT_TRUE(app::write_config_file(dir / "config.json", config::AppConfig{}));
    app = std::make_shared<app::AppState>(dir / "config.json", app::PresetSlot(config::PresetList{}));
    rt = std::move(*TaskRuntime::start({.name = "feed", .worker_threads = 2, .max_blocking_threads = 8}));
  }
  void TearDown() override {
    stop();
    rt.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // Serves a console whose feed takes its receivers from this test's channels (unless `real_subscription`).
  void serve(FeedSettings settings, bool real_subscription = false) {
    if (!real_subscription && !settings.subscribe) {
      settings.subscribe = [this](app::AppState&) {
        return app::ops::EventReceivers{engine_events.subscribe(), app_events.subscribe()};
      };
    }
    built = build_router(app, {"127.0.0.1"}, nullptr, nullptr, 0, rt->blocking());
    hub = std::make_shared<FeedHub>(std::move(settings));
    built.state->feed = hub;
    auto listener = listen_tcp("127.0.0.1", 0);
    ASSERT_TRUE(listener) << listener.error();
    port = listener->port();
    task.emplace(spawn(*rt, run_web_server_task(std::move(*listener), built.router, built.state->stop.subscribe())));
  }
  void stop() {
    if (!task) return;
    built.state->stop.send(true);
    EXPECT_TRUE(task->blocking_join().has_value());
    task.reset();
  }
  Peer client(const std::string& scenario) { return Peer({"/usr/bin/python3", kClient, scenario, std::to_string(port)}); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/api/events"; }
  bool sessions_gone() {
    return eventually([&] { return hub->open_sessions() == 0; });
  }
  // One event large enough that a client which reads nothing blocks its send.
  void publish_large_rows(int n) {
    for (int i = 0; i < n; ++i)
      (void)engine_events.send(engine::EngineEvent{engine::WaterfallEvent{"r1", std::uint64_t(i), 0, 0,
                                                                          std::vector<float>(4 << 20, -1.0f)}});
  }

  fs::path dir;
  std::shared_ptr<app::AppState> app;
  std::unique_ptr<TaskRuntime> rt;
  engine::EngineEventSender engine_events{256};
  Broadcast<app::AppEvent> app_events{64};
  BuiltRouter built;
  std::shared_ptr<FeedHub> hub;
  std::uint16_t port = 0;
  std::optional<JoinHandle<void>> task;
};

const std::string kUpgrade[] = {"-H", "Connection: keep-alive, Upgrade", "-H", "Upgrade: WebSocket",
                                "-H", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==", "-H",
                                "Sec-WebSocket-Version: 13"};

std::string status_line(const std::string& response) { return response.substr(0, response.find('\n')); }
std::string body_of(const std::string& response) {
  auto at = response.find("\n\n");
  return at == std::string::npos ? "" : response.substr(at + 2, response.size() - at - 3);
}

TEST_F(Feed, HandshakeRefusalsInTheOrderOfTheChecks) {
  log::RingSink sink;
  serve({});
  const struct {
    const char* name;
    std::vector<std::string> headers;
    int status;
    std::string body;
  } cases[] = {
      {"neither Connection nor Upgrade", {}, 400, "Connection header did not include 'upgrade'"},
      {"Connection without upgrade", {"-H", "Connection: keep-alive", "-H", "Upgrade: websocket"}, 400,
       "Connection header did not include 'upgrade'"},
      {"bad Upgrade and no key", {"-H", "Connection: upgrade", "-H", "Upgrade: h2c"}, 400,
       "`Upgrade` header did not include 'websocket'"},
      {"Upgrade naming a second protocol", {"-H", "Connection: upgrade", "-H", "Upgrade: websocket, h2c"}, 400,
       "`Upgrade` header did not include 'websocket'"},
      {"no key and version 8",
       {"-H", "Connection: upgrade", "-H", "Upgrade: websocket", "-H", "Sec-WebSocket-Version: 8"}, 400,
       "`Sec-WebSocket-Key` header missing"},
      {"a key and version 8",
       {"-H", "Connection: upgrade", "-H", "Upgrade: websocket", "-H", "Sec-WebSocket-Key: x", "-H",
        "Sec-WebSocket-Version: 8"},
       400, "`Sec-WebSocket-Version` header did not include '13'"},
      {"a key and version 13 with a blank",
       {"-H", "Connection: upgrade", "-H", "Upgrade: websocket", "-H", "Sec-WebSocket-Key: x", "-H",
        "Sec-WebSocket-Version: 13,8"},
       400, "`Sec-WebSocket-Version` header did not include '13'"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.headers;
    args.push_back(url());
    const std::string got = run_curl(args);
    EXPECT_EQ(status_line(got), "HTTP/1.1 " + std::to_string(c.status) + " Bad Request") << c.name;
    EXPECT_NE(got.find("Content-Type: text/plain; charset=utf-8"), std::string::npos) << c.name;
    EXPECT_EQ(body_of(got), c.body) << c.name << "\n" << got;
  }
  // HEAD reaches the handler (GET's route) and is refused before any header is looked at.
  const std::string head = run_curl({"-I", url()});
  EXPECT_EQ(status_line(head), "HTTP/1.1 405 Method Not Allowed");
  EXPECT_NE(head.find("Content-Type: text/plain; charset=utf-8"), std::string::npos);
  EXPECT_EQ(hub->open_sessions(), 0u);
  EXPECT_EQ(app_events.receiver_count(), 0u) << "a refused handshake subscribes nothing";
  EXPECT_TRUE(sink.texts("orvek_web::events").empty());
}

TEST_F(Feed, AFailedSubscriptionIs500WithAnEmptyBodyAndNoSession) {
  log::RingSink sink;
  FeedSettings s;
  s.subscribe = [](app::AppState&) -> app::ops::EventReceivers { throw std::runtime_error("engine lock broken"); };
  serve(std::move(s));
  std::vector<std::string> args(std::begin(kUpgrade), std::end(kUpgrade));
  args.push_back(url());
  const std::string got = run_curl(args);
  EXPECT_EQ(status_line(got), "HTTP/1.1 500 Internal Server Error");
  EXPECT_NE(got.find("Content-Length: 0"), std::string::npos) << got;
  EXPECT_EQ(hub->open_sessions(), 0u);
  EXPECT_TRUE(sink.texts("orvek_web::events").empty());
  EXPECT_TRUE(sink.texts("orvek_web").empty());
}

TEST_F(Feed, TheAnswerCarriesTheRfcAcceptAndExactlyItsHeaders) {
  serve({});
  Peer c = client("handshake");
  const auto lines = c.rest();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "status HTTP/1.1 101 Switching Protocols");
  std::vector<std::string> headers(lines.begin() + 1, lines.end());
  // Beast adds its Server header after ours.
  ASSERT_GE(headers.size(), 3u);
  EXPECT_EQ(headers[0], "header Connection: upgrade");
  EXPECT_EQ(headers[1], "header Upgrade: websocket");
  EXPECT_EQ(headers[2], "header Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  for (const auto& h : headers) EXPECT_EQ(h.find("Sec-WebSocket-Protocol"), std::string::npos) << h;
  for (const auto& h : headers) EXPECT_EQ(h.find("Sec-WebSocket-Extensions"), std::string::npos) << h;
}

TEST_F(Feed, PingsFallOnTheGridAndNothingComesBeforeTheFirst) {
  FeedSettings s;
  s.ping_period = 150ms;
  serve(std::move(s));
  Peer c = client("pings");
  ASSERT_EQ(c.line(), "status HTTP/1.1 101 Switching Protocols");
  for (int i = 1; i <= 2; ++i) {
    auto l = c.line();
    ASSERT_TRUE(l);
    int opcode = 0, size = 0, after = 0;
    ASSERT_EQ(std::sscanf(l->c_str(), "frame %d %d after_ms %d", &opcode, &size, &after), 3) << *l;
    EXPECT_EQ(opcode, 9) << "the first thing sent to an idle browser is a ping";
    EXPECT_EQ(size, 0);
    // Never before its grid point (the client's clock starts after the session's).
    EXPECT_GE(after, 150 * i - 20) << i;
  }
}

// While one row's send is held up by a client that reads nothing, grid points pass; once the client reads, one
// ping per missed point follows the row at once. The client counts pings until the first gap of half a period,
// so pings on the grid's own pace end the count while a busy machine's short pauses between back-to-back pings
// do not; the send is held for eight periods, measured from the moment the client sees the row's first bytes.
TEST_F(Feed, PingsMissedDuringALongSendFollowOneAnother) {
  constexpr auto kPeriod = 500ms;
  FeedSettings s;
  s.ping_period = kPeriod;
  serve(std::move(s));
  Peer c = client("missed_pings");
  ASSERT_EQ(c.line(), "status HTTP/1.1 101 Switching Protocols");
  publish_large_rows(1);
  ASSERT_EQ(c.line(), "sending");
  const auto held_from = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - held_from < 8 * kPeriod) std::this_thread::sleep_for(10ms);
  c.say("read");
  ASSERT_EQ(c.line(), "frame 2 " + std::to_string(23 + 2 + 4 * (4 << 20)));
  c.say(std::to_string(kPeriod.count()));
  auto burst = c.line();
  ASSERT_TRUE(burst);
  int n = 0;
  ASSERT_EQ(std::sscanf(burst->c_str(), "pings_at_once %d", &n), 1) << *burst;
  EXPECT_GE(n, 5) << "one ping per grid point missed while sending";
}

TEST_F(Feed, WhatTheBrowserSendsIsDroppedUnlessItBreaksTheLimits) {
  serve({});
  Peer c = client("refused_input");
  const struct {
    const char* name;
    bool ends;
  } cases[] = {{"unmasked_text", true}, {"oversized_frame", true}, {"oversized_message", true},
               {"largest_message", false}, {"text_binary_ping_pong", false}};
  for (const auto& k : cases) {
    ASSERT_EQ(c.line(), std::string("sent ") + k.name);
    if (!k.ends) {
      ASSERT_TRUE(eventually([&] { return engine_events.receiver_count() == 1; })) << k.name;
    }
    (void)engine_events.send(engine::EngineEvent{engine::ProcessStatsEvent{1.0f, 1}});
    c.say("published");
    auto got = c.line();
    ASSERT_TRUE(got) << k.name;
    if (k.ends) {
      // The WebSocket layer's own close with its status may come first; the event never does.
      EXPECT_TRUE(got->ends_with(" end")) << *got;
      EXPECT_EQ(got->find(" 1 "), std::string::npos) << *got;
    } else {
      EXPECT_TRUE(got->ends_with(" 1")) << *got;
    }
    EXPECT_TRUE(sessions_gone()) << k.name;
    c.say("next");
  }
}

TEST_F(Feed, ABrowserThatStopsReadingIsCutAfterTheBoundWithoutACloseFrame) {
  log::RingSink sink;
  serve({});  // the program's own bound of ten seconds
  Peer c = client("stalled");
  ASSERT_EQ(c.line(), "status HTTP/1.1 101 Switching Protocols");
  publish_large_rows(3);
  ASSERT_EQ(c.line(), "sending");
  ASSERT_TRUE(eventually([&] { return !sink.texts("orvek_web::events").empty(); }, 30s));
  EXPECT_EQ(sink.texts("orvek_web::events"), std::vector<std::string>{"10 " + kSlowText});
  EXPECT_TRUE(sessions_gone());
  c.say("read");
  EXPECT_EQ(c.line(), "ended no_close_frame");
}

TEST_F(Feed, AStopDuringABlockedSendAbandonsItWithoutACloseFrame) {
  log::RingSink sink;
  serve({});
  Peer c = client("stalled");
  ASSERT_EQ(c.line(), "status HTTP/1.1 101 Switching Protocols");
  publish_large_rows(3);
  ASSERT_EQ(c.line(), "sending");
  stop();
  EXPECT_TRUE(sessions_gone());
  c.say("read");
  EXPECT_EQ(c.line(), "ended no_close_frame");
  EXPECT_TRUE(sink.texts("orvek_web::events").empty());
}

TEST_F(Feed, AClientGoneBeforeTheHandOverLeavesNoSessionAndNoLog) {
  log::RingSink sink;
  std::promise<void> gone;
  auto gone_seen = gone.get_future().share();
  std::promise<void> subscribing;
  FeedSettings s;
  s.subscribe = [&, gone_seen](app::AppState&) {
    subscribing.set_value();
    gone_seen.wait();
    return app::ops::EventReceivers{engine_events.subscribe(), app_events.subscribe()};
  };
  serve(std::move(s));
  Peer c = client("gone_early");
  ASSERT_EQ(c.line(), "sent");
  subscribing.get_future().wait();
  c.say("go");
  ASSERT_EQ(c.line(), "gone");
  gone.set_value();
  EXPECT_TRUE(sessions_gone());
  EXPECT_TRUE(eventually([&] { return engine_events.receiver_count() == 0; }));
  for (const auto& r : sink.records()) EXPECT_FALSE(r.target.starts_with("orvek_web")) << r.target << ": " << r.text;
}

TEST_F(Feed, AtMostTheConfiguredSessionsThenA503) {
  FeedSettings s;
  s.max_sessions = 2;
  serve(std::move(s));
  Peer c = client("limit");
  EXPECT_EQ(c.line(), "status HTTP/1.1 101 Switching Protocols");
  EXPECT_EQ(c.line(), "status HTTP/1.1 101 Switching Protocols");
  EXPECT_EQ(c.line(), "status HTTP/1.1 503 Service Unavailable Too many event feed connections");
  ASSERT_TRUE(eventually([&] { return hub->open_sessions() == 1; }));
  c.say("again");
  EXPECT_EQ(c.line(), "status HTTP/1.1 101 Switching Protocols");
}

TEST_F(Feed, EventsReachTheBrowserInTheirTwoForms) {
  const std::vector<engine::EngineEvent> events = {
      engine::AudioEvent{"r1", "ch", {1, -2, 32767, -32768}, 7},
      engine::WaterfallEvent{"無線機", 1, 280'000'000, 2'048'000,
                             {0.0f, -90.5f, std::numeric_limits<float>::quiet_NaN(), 100.25f}},
      engine::ProcessStatsEvent{12.5f, 8},
      engine::AudioEvent{"r1", std::string(70'000, 'c'), {5}, 8},
  };
  FeedSettings s;
  // One event is published while the handshake is still being answered: it must not be missed.
  s.subscribe = [&](app::AppState&) {
    app::ops::EventReceivers r{engine_events.subscribe(), app_events.subscribe()};
    (void)engine_events.send(events[0]);
    return r;
  };
  serve(std::move(s));
  Peer c = client("ws_messages");
  ASSERT_EQ(c.line(), "open");
  for (std::size_t i = 1; i < events.size(); ++i) (void)engine_events.send(events[i]);
  (void)app_events.send(app::AppEvent::ConfigChanged);
  const std::vector<std::string> expected = {
      "binary " + engine::event_json(events[0]), "binary " + engine::event_json(events[1]),
      "text " + engine::event_json(events[2]), "text " + engine::event_json(events[3])};
  // The notice's channel is taken in a random order with the engine's: it may come anywhere.
  std::vector<std::string> engine_lines;
  bool notice = false;
  while (engine_lines.size() < expected.size() || !notice) {
    auto got = c.line();
    ASSERT_TRUE(got);
    if (*got == R"(text {"type":"config_changed"})")
      notice = true;
    else
      engine_lines.push_back(*got);
  }
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(engine_lines[i].substr(0, 200), expected[i].substr(0, 200)) << i;
    EXPECT_EQ(engine_lines[i], expected[i]) << i;
  }
  stop();
  EXPECT_EQ(c.line(), "closed 1005") << "a close frame without a status code";
}

// Every page's session and the desktop's own pump log the same lag text: the line names the page's peer.
TEST_F(Feed, ALagWarningNamesThePeerOfTheSessionThatLagged) {
  orvek::testing::LogLines lines;
  FeedSettings s;
  s.subscribe = [&](app::AppState&) {
    app::ops::EventReceivers r{engine_events.subscribe(), app_events.subscribe()};
    for (int i = 0; i < 256 + 5; ++i) (void)engine_events.send(engine::ProcessStatsEvent{1.0f, 1});
    return r;
  };
  serve(std::move(s));
  Peer c = client("ws_messages");
  ASSERT_EQ(c.line(), "open");
  const std::string text = "フロントが追いつかず 5 件のイベントを捨てた（種別を問わず古い順。JSONL には記録済み）";
  std::string found;
  ASSERT_TRUE(eventually([&] {
    for (const auto& l : lines.lines())
      if (l.find("フロントが追いつかず") != std::string::npos) found = l;
    return !found.empty();
  }));
  const std::string head = "orvek_app_core::events [web 127.0.0.1:";
  EXPECT_TRUE(found.starts_with(head) && found.ends_with("]: " + text)) << found;
  const std::string port_text = found.substr(head.size(), found.size() - head.size() - text.size() - 3);
  EXPECT_FALSE(port_text.empty());
  EXPECT_EQ(port_text.find_first_not_of("0123456789"), std::string::npos) << found;
  stop();
}

TEST_F(Feed, TheRealSubscriptionCarriesEngineEventsAndNotices) {
  serve({}, true);
  Peer c = client("ws_messages");
  ASSERT_EQ(c.line(), "open");
  // A receiver whose recording is missing: its session fails to start and the engine says so.
  config::RadioConfig radio;
  radio.id = "r1";
  radio.sample_rate = 2'048'000;
  radio.device.kind = config::DeviceSelector::Cu8{dir / "missing.cu8"};
  app->engine()->with([&](engine::Engine& e, app::EngineCalls&) {
    e.put_radio(radio);
    e.start_session("r1");
  });
  app->send_event(app::AppEvent::ConfigChanged);
  app->send_event(app::AppEvent::PresetsChanged);
  // The two channels are taken in a random order: each arrives, in its own channel's order.
  bool error_state = false, config_changed = false, presets_changed = false;
  while (!(error_state && config_changed && presets_changed)) {
    auto l = c.line();
    ASSERT_TRUE(l);
    error_state = error_state || l->starts_with(R"(text {"type":"radio_status","radio_id":"r1","state":{"state":"error")");
    if (*l == R"(text {"type":"config_changed"})") config_changed = true;
    if (*l == R"(text {"type":"presets_changed"})") {
      EXPECT_TRUE(config_changed) << "notices keep their order";
      presets_changed = true;
    }
  }
}

TEST_F(Feed, TheBrowsersCloseEndsTheSessionCleanly) {
  serve({});
  Peer c = client("ws_client_close");
  ASSERT_EQ(c.line(), "open");
  ASSERT_EQ(hub->open_sessions(), 1u);
  c.say("close");
  EXPECT_EQ(c.line(), "closed 1000 clean");
  EXPECT_TRUE(sessions_gone());
}

TEST_F(Feed, APageOfAnotherOriginIsRefusedInTheBrowser) {
  log::RingSink sink;
  serve({});
  // The page comes from another origin: a plain file server on another port.
  const fs::path site = dir / "site";
  fs::create_directories(site);
  {
    std::FILE* f = std::fopen((site / "page.html").c_str(), "wb");
    ASSERT_TRUE(f);
    const std::string page = "<html><body><script>\nconst ws = new WebSocket('ws://127.0.0.1:" + std::to_string(port) +
                             "/api/events');\nws.onopen = () => { document.title = 'open'; };\n"
                             "ws.onclose = (e) => { fetch('/closed?code=' + e.code); };\n</script></body></html>";
    std::fwrite(page.data(), 1, page.size(), f);
    std::fclose(f);
  }
  // It prints what the page reports of its socket's close, so the test waits on that rather than on the browser's
  // clock.
  Peer files({"/usr/bin/python3", "-u", "-c",
              "import http.server, functools, sys\n"
              "class H(http.server.SimpleHTTPRequestHandler):\n"
              "  def do_GET(self):\n"
              "    if self.path.startswith('/closed'):\n"
              "      print(self.path, flush=True); self.send_response(204); self.end_headers(); return\n"
              "    super().do_GET()\n"
              "  def log_message(self, *a): pass\n"
              "h = functools.partial(H, directory=sys.argv[1])\n"
              "s = http.server.HTTPServer(('127.0.0.1', 0), h)\n"
              "print(s.server_address[1], flush=True)\n"
              "s.serve_forever()\n",
              site.string()},
             true);
  auto files_port = files.line();
  ASSERT_TRUE(files_port);
  const std::string page_url = "http://127.0.0.1:" + *files_port + "/page.html";
  Peer browser({"/usr/bin/chromium", "--headless", "--no-sandbox", "--disable-gpu",
                "--user-data-dir=" + (dir / "chromium").string(), page_url},
               true);
  // The browser reports the handshake's refusal as an abnormal close.
  EXPECT_EQ(files.line(120s), "/closed?code=1006");
  EXPECT_EQ(hub->open_sessions(), 0u);
  // The console's guard refused it for its origin, before the feed saw it; the same request is a 403.
  bool refused = false;
  for (const auto& t : sink.texts("orvek_web::guard"))
    refused = refused || t.starts_with("Origin が Some(\"http://127.0.0.1:" + *files_port + "\")");
  EXPECT_TRUE(refused);
  std::vector<std::string> args(std::begin(kUpgrade), std::end(kUpgrade));
  args.insert(args.end(), {"-H", "Origin: http://127.0.0.1:" + *files_port, url()});
  const std::string got = run_curl(args);
  EXPECT_EQ(status_line(got), "HTTP/1.1 403 Forbidden");
}

}  // namespace
}  // namespace orvek::web
