// Remote calls over a real socket on 127.0.0.1 against the real console, with fake jobs and a fake engine where a
// job must fail, block or be counted.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app_core/app_state.h"
#include "app_core/engine_calls.h"
#include "app_core/tests/temp_folder.h"
#include "base/build_paths.h"
#include "base/log.h"
#include "base/task.h"
#include "base/testing/scoped_home.h"
#include "sdr/soapy_caps.h"
#include "web/http/router.h"
#include "web/http/server.h"
#include "web/rpc/dispatch.h"

namespace orvek::web {
namespace {

namespace fs = std::filesystem;
using commands::SavePreset;
using commands::Serial;
using commands::SoapyCaps;
using namespace std::chrono_literals;

constexpr auto kBound = 20s;  // every wait below ends by this, so a fault fails the test instead of hanging it

// A door a fake job waits at until the test opens it, counting who came and who is inside.
class Door {
 public:
  // Counts the caller in and wakes wait_arrived() before blocking. The wait gives up the mutex, so
  // other jobs can enter and the test can open the door meanwhile.
  void pass() {
    std::unique_lock lock(m_);
    ++arrived_;
    ++inside_;
    // Taken under the same lock as the increment and before the wait, so the peak includes this
    // caller: eight jobs held together leave 8 here.
    most_inside_ = std::max(most_inside_, inside_);
    cv_.notify_all();
    // The result is dropped on purpose of the bound: a door left shut lets the job go on after
    // kBound, so it cannot hold its thread for good.
    cv_.wait_for(lock, kBound, [&] { return open_; });
    --inside_;
  }
  // Nothing shuts the door again, so jobs that come later pass straight through and a test needs a
  // new Door for a second hold.
  void open() {
    std::lock_guard lock(m_);
    open_ = true;
    cv_.notify_all();
  }
  // False after kBound. Since arrived_ only grows, comparing with >= still succeeds when more than
  // n jobs came before the test looked.
  bool wait_arrived(int n) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, kBound, [&] { return arrived_ >= n; });
  }
  int arrived() const {
    std::lock_guard lock(m_);
    return arrived_;
  }
  int most_inside() const {
    std::lock_guard lock(m_);
    return most_inside_;
  }

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
  int arrived_ = 0, inside_ = 0, most_inside_ = 0;
};

// A flag a job raises when it has done its work.
class Done {
 public:
  void set() {
    std::lock_guard lock(m_);
    done_ = true;
    cv_.notify_all();
  }
  // Looks at the stored flag as well as the notification, so a set() that ran before this call is
  // not lost.
  bool wait() {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, kBound, [&] { return done_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool done_ = false;
};

// The engine calls the operations make, with apply_config and apply_patch as the test wants them.
class FakeEngineCalls : public app::EngineCalls {
 public:
  // While this is empty, apply_config and apply_patch return at once as successes. An exception
  // from it leaves through them into the job.
  std::function<void()> on_apply;  // runs inside the engine job; may block or throw
  std::expected<void, std::vector<config::ConfigError>> apply_config(engine::Engine&, config::AppConfig) override {
    if (on_apply) on_apply();
    return {};
  }
  void apply_patch(engine::Engine&, std::string_view, const app::RadioPatch&) override {
    if (on_apply) on_apply();
  }
  config::AppConfig current_config(const engine::Engine&) const override { return {}; }
  void set_presets(engine::Engine&, std::shared_ptr<const config::PresetList>) override {}
  std::expected<void, std::string> set_iq_recording(engine::Engine&, std::string_view, bool) override { return {}; }
  std::expected<void, std::string> cu8_control(engine::Engine&, std::string_view,
                                               const config::Cu8Command&) override {
    return {};
  }
};

// A status of 0 means that no usable answer was read.
struct Answer {
  int status = 0;
  std::string content_type;
  std::string body;
};

// One blocking client socket; reads are bounded.
class Client {
 public:
  explicit Client(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed connect is only recorded here; call() checks it through connected().
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Client() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    // Resetting the descriptor makes a second close harmless, which matters because the destructor
    // calls close() too.
    fd_ = -1;
  }
  bool connected() const { return connected_; }
  // Asking for "Connection: close" lets answer() read to the end of the stream without
  // interpreting a body length. It also means one Client serves one call. The body is sent as
  // given, so it must already be JSON.
  void post(const std::string& name, const std::string& body) {
    const std::string req = "POST /api/rpc/" + name +
                            " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nConnection: close\r\n"
                            "Content-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body;
    (void)!::write(fd_, req.data(), req.size());
  }
  // The answer once the server closes; status 0 when the read timed out.
  Answer answer() {
    std::string got;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // A timeout or socket error discards even the bytes already received, so half an answer is
      // not mistaken for a whole one.
      if (n < 0) return {};
      if (n == 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    Answer a;
    // "HTTP/1.1 200" has 12 characters, with the status digits at offsets 9 to 11. Anything
    // shorter keeps status 0.
    if (got.size() < 12) return a;
    a.status = std::stoi(got.substr(9, 3));
    const auto end = got.find("\r\n\r\n");
    const std::string head = got.substr(0, end);
    // The header name is matched with this exact capitalisation and 14 is its length with the
    // colon and blank. "Content-Type: application/json" gives "application/json"; without the
    // header the field stays empty.
    if (auto ct = head.find("Content-Type: "); ct != std::string::npos)
      a.content_type = head.substr(ct + 14, head.find("\r\n", ct) - ct - 14);
    a.body = got.substr(end + 4);
    return a;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// A test first replaces jobs in `tasks`, then calls start(), then talks to the console through
// call() or its own Client. The order matters: start() copies the table, so a job set afterwards
// is not served.
class RpcCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    app::AppSeams seams;
    // The app state receives ownership of the fake; the raw pointer kept here is only for setting
    // on_apply and must not be deleted or used after the app state is gone.
    seams.engine_calls = [this](std::shared_ptr<const config::PresetList>) {
      auto calls = std::make_unique<FakeEngineCalls>();
      engine_calls = calls.get();
      return calls;
    };
    home.set(dir.path());
    app = app::AppState::create(dir / "data", fs::path(build_paths::source_dir) / "data" / "presets", std::move(seams));
    // Subscribed before any request can run, so a notice sent by a job is already waiting when the
    // test asks for it.
    app_events.emplace(app->subscribe_events());
    // 32 blocking threads are more than the 12 calls of the limit test, so a limit seen there
    // comes from the gate and not from a full pool.
    rt = std::move(*TaskRuntime::start({.name = "rpc-test", .worker_threads = 2, .max_blocking_threads = 32}));
    tasks = default_rpc_tasks();
  }
  void start(std::uint8_t mode = 0) {
    built = build_router(app, {"127.0.0.1"}, nullptr, nullptr, mode, rt->blocking());
    // Swapped in before the server task is spawned, so no request can reach the default jobs
    // instead of the test's.
    built.state->rpc_tasks = std::make_shared<const RpcTasks>(tasks);
    // Port 0 has the system pick a free port, which is read back below for the clients.
    auto listener = listen_tcp("127.0.0.1", 0);
    ASSERT_TRUE(listener) << listener.error();
    port = listener->port();
    server.emplace(spawn(*rt, run_web_server_task(std::move(*listener), built.router, built.state->stop.subscribe())));
  }
  void TearDown() override {
    // Empty when the test did not get as far as spawning the server. Otherwise the server is
    // stopped and joined first, because its task runs on the runtime shut down below.
    if (server) {
      built.state->stop.send(true);
      EXPECT_TRUE(server->blocking_join().has_value());
    }
    rt->shutdown();
  }
  Answer call(const std::string& name, const std::string& body = "{}") {
    Client c(port);
    EXPECT_TRUE(c.connected());
    c.post(name, body);
    return c.answer();
  }
  std::vector<std::string> rpc_log() const { return logs.texts(kRpcLogTarget); }
  // Under the engine lock, which the engine jobs that call it hold.
  void set_on_apply(std::function<void()> f) {
    app->engine()->with([&](engine::Engine&, app::EngineCalls&) { engine_calls->on_apply = std::move(f); });
  }

  // Members are destroyed in reverse order, so the folder, being first, outlives the app state
  // that keeps its files in it.
  app::testing::TempFolder dir;
  orvek::testing::ScopedHome home;
  log::RingSink logs;
  std::shared_ptr<app::AppState> app;
  FakeEngineCalls* engine_calls = nullptr;
  std::optional<Broadcast<app::AppEvent>::Receiver> app_events;
  std::unique_ptr<TaskRuntime> rt;
  RpcTasks tasks;
  BuiltRouter built;
  std::uint16_t port = 0;
  std::optional<JoinHandle<void>> server;
};

// The one body for a broken call: the exception's own text goes to the log and not to the client.
constexpr std::string_view kAborted = R"({"error":"処理が中断しました"})";

// "task N panicked with message "…"" with any N.
bool is_task_text(std::string_view s, std::string_view tail) {
  if (!s.starts_with("task ")) return false;
  std::size_t i = 5;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  // For "task 12 panicked" the scan starts at 5, just after "task ", and stops at 7; the rest must
  // equal the tail exactly. With no digits i stays 5 and the text is rejected.
  return i > 5 && s.substr(i) == tail;
}

TEST_F(RpcCalls, AJobThatBreaksOffAnswers500AndIsLoggedOnce) {
  // The return type is spelled out because the body only throws; it would otherwise be deduced as
  // void and not fit the signature.
  tasks.set<std::vector<engine::RadioStateEntry>(app::AppState&)>(
      "states", [](app::AppState&) -> std::vector<engine::RadioStateEntry> { throw std::runtime_error("boom"); });
  // An int is not a std::exception, so this covers the path that must cope with a thrown value
  // carrying no message.
  tasks.set<std::expected<config::PresetList, std::string>(app::AppState&)>(
      "get_presets", [](app::AppState&) -> std::expected<config::PresetList, std::string> { throw 42; });
  start();
  const Answer a = call("states");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.content_type, "application/json");
  EXPECT_EQ(a.body, kAborted);
  auto texts = rpc_log();
  ASSERT_EQ(texts.size(), 1u);
  constexpr std::string_view kPrefix = "RPC の処理が中断した: ";
  ASSERT_TRUE(texts[0].starts_with(kPrefix)) << texts[0];
  EXPECT_TRUE(is_task_text(std::string_view(texts[0]).substr(kPrefix.size()), R"( panicked with message "boom")"))
      << texts[0];

  // Cleared so that the count of one below belongs to the second call alone.
  logs.clear();
  EXPECT_EQ(call("get_presets").body, kAborted) << "whatever was thrown";
  ASSERT_EQ(rpc_log().size(), 1u);
}

// These jobs throw rather than return an error value, yet the exception's text arrives where the
// method's own error would: a 422 with a JSON string for the first two, an entry in the listing
// for the third.
TEST_F(RpcCalls, FailedDeviceJobsAnswerWithTheirDescription) {
  tasks.set<std::expected<std::vector<float>, std::string>(app::AppState&, Serial)>(
      "rtl_gains", [](app::AppState&, Serial) -> std::expected<std::vector<float>, std::string> {
        throw std::runtime_error("usb gone");
      });
  tasks.set<std::expected<sdr::SoapyDeviceCaps, std::string>(app::AppState&, SoapyCaps)>(
      "soapy_caps", [](app::AppState&, SoapyCaps) -> std::expected<sdr::SoapyDeviceCaps, std::string> {
        throw std::runtime_error("driver gone");
      });
  tasks.set<sdr::DeviceListing(app::AppState&)>(
      "list_devices", [](app::AppState&) -> sdr::DeviceListing { throw std::runtime_error("bus gone"); });
  start();

  Answer gains = call("rtl_gains", R"({"serial":"00000001"})");
  EXPECT_EQ(gains.status, 422);
  ASSERT_TRUE(gains.body.size() > 2 && gains.body.front() == '"') << gains.body;
  // substr(1) skips the quote that opens the JSON string. The message's own quotes arrive escaped,
  // and the last quote of the tail closes the string.
  EXPECT_TRUE(is_task_text(gains.body.substr(1), R"( panicked with message \"usb gone\"")")) << gains.body;

  Answer caps = call("soapy_caps", R"({"driver":"rtlsdr","serial":"1","args":{}})");
  EXPECT_EQ(caps.status, 422);
  EXPECT_TRUE(is_task_text(caps.body.substr(1), R"( panicked with message \"driver gone\"")")) << caps.body;

  // Never a failure: no devices, and why.
  Answer devices = call("list_devices");
  EXPECT_EQ(devices.status, 200);
  ASSERT_TRUE(devices.body.starts_with(R"({"devices":[],"errors":["処理が中断しました: task )")) << devices.body;
  EXPECT_TRUE(devices.body.ends_with(R"( panicked with message \"bus gone\""]})")) << devices.body;
  EXPECT_EQ(rpc_log().size(), 0u) << "failure values, not broken calls";
}

TEST_F(RpcCalls, ParametersAreReadBeforeAnyJobStarts) {
  // Atomic because the jobs count on pool threads while the test thread reads.
  std::atomic<int> started{0};
  tasks.set<std::expected<std::vector<float>, std::string>(app::AppState&, Serial)>(
      "rtl_gains", [&](app::AppState&, Serial) -> std::expected<std::vector<float>, std::string> {
        ++started;
        return std::vector<float>{0.0f, 49.6f};
      });
  tasks.set<std::vector<engine::RadioStateEntry>(app::AppState&)>("states", [&](app::AppState&) {
    ++started;
    return std::vector<engine::RadioStateEntry>{{"r1", engine::RadioState{}}};
  });
  start();
  // The default body "{}" has no serial, so the call must end with a 400 and leave the counter at
  // 0.
  Answer bad = call("rtl_gains");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, R"({"error":"引数が合いません: missing field `serial`"})");
  EXPECT_EQ(started.load(), 0);
  EXPECT_EQ(call("rtl_gains", R"({"serial":"1","extra":[1,2]})").body, "[0.0,49.6]");
  // A method without a record ignores whatever the object holds.
  Answer st = call("states", R"({"unexpected":true,"radio_id":7})");
  EXPECT_EQ(st.status, 200);
  EXPECT_EQ(st.body, R"([{"radio_id":"r1","state":{"state":"idle"}}])");
  // One for the accepted rtl_gains and one for states; the refused call added nothing.
  EXPECT_EQ(started.load(), 2);
}

TEST_F(RpcCalls, MethodsAnsweredInPlace) {
  // Mode 1 is what server_info reports as "headless" below.
  start(1);
  EXPECT_EQ(call("server_info").body, R"({"version":"1.1.0","mode":"headless","selfUpdate":false})");
  EXPECT_EQ(call("app_version", R"({"x":null})").body, R"("1.1.0")");
  for (const char* m : {"update_check", "update_install"}) {
    Answer a = call(m);
    EXPECT_EQ(a.status, 422) << m;
    EXPECT_EQ(a.body, R"("この環境では、web console からの更新は使えません")") << m;
  }
  // Zero beforehand, so a later value above zero can only come from the call in between.
  EXPECT_EQ(app->constellation_watch()->last_watch_ms(), 0u);
  Answer w = call("watch_constellation");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "null");
  EXPECT_GT(app->constellation_watch()->last_watch_ms(), 0u) << "the lease was renewed";
}

TEST_F(RpcCalls, TheEngineInvariantAnswersLikeABrokenJob) {
  start();
  // The hook throws inside the engine job. Running two methods in turn also shows that the first
  // throw leaves the engine usable for the second.
  set_on_apply([] { throw std::runtime_error("engine lock poisoned"); });
  for (const char* m : {"apply_config", "apply_patch"}) {
    logs.clear();
    Answer a = call(m, std::string(m) == "apply_config" ? R"({"config":{}})" : R"({"radioId":"r1"})");
    EXPECT_EQ(a.status, 500) << m;
    EXPECT_EQ(a.body, kAborted) << m;
    auto texts = rpc_log();
    ASSERT_EQ(texts.size(), 1u) << m;
    EXPECT_NE(texts[0].find("engine lock poisoned"), std::string::npos) << texts[0];
  }
  // The console goes on answering.
  EXPECT_EQ(call("app_version").status, 200);
}

TEST_F(RpcCalls, ACallWhoseClientLeftKeepsItsEffects) {
  Door door;
  Done saved;
  tasks.set<std::expected<app::SavedPreset, std::vector<config::PresetError>>(app::AppState&, SavePreset)>(
      "save_preset",
      [&](app::AppState&, SavePreset p) -> std::expected<app::SavedPreset, std::vector<config::PresetError>> {
        door.pass();
        saved.set();
        return app::SavedPreset{p.id.value_or("new"), {}};
      });
  start();
  {
    Client c(port);
    c.post("save_preset", R"({"id":"user-a","body":{"label":"A","center_hz":158000000,"tables":"orv-std",)"
                          R"("channels":[]}})");
    // Leaving the scope closes the socket with the answer unread. Waiting for the job first
    // ensures that it is running, not still queued, when the client goes.
    ASSERT_TRUE(door.wait_arrived(1));
  }  // the browser goes away while the job runs
  door.open();
  EXPECT_TRUE(saved.wait());

  // apply_config: the engine call, the file write and the notice are one job that outlives the request.
  Door engine;
  set_on_apply([&] { engine.pass(); });
  const fs::path config_file = app->config_path();
  // The file must be absent now, or finding it at the end would not prove that this job wrote it.
  ASSERT_FALSE(fs::exists(config_file));
  // Empties the channel of earlier notices, so the one received below belongs to this
  // apply_config.
  while (app_events->try_recv()) {
  }
  {
    Client c(port);
    c.post("apply_config", R"({"config":{}})");
    ASSERT_TRUE(engine.wait_arrived(1));
  }
  engine.open();
  auto notice = app_events->recv_until(std::chrono::steady_clock::now() + kBound);
  ASSERT_TRUE(notice);
  EXPECT_EQ(**notice, app::AppEvent::ConfigChanged);
  EXPECT_TRUE(fs::exists(config_file)) << "written before the notice";
}

TEST_F(RpcCalls, AtMostEightJobsOfAConsoleRunAndTheRestWait) {
  Door door;
  tasks.set<std::vector<engine::RadioStateEntry>(app::AppState&)>("states", [&](app::AppState&) {
    door.pass();
    return std::vector<engine::RadioStateEntry>{};
  });
  start();
  constexpr int kCalls = 12;
  // Held by pointer because a growing vector would copy Client objects, and a destroyed copy would
  // close the descriptor its twin still uses.
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kCalls; ++i) {
    clients.push_back(std::make_unique<Client>(port));
    clients.back()->post("states", "{}");
  }
  ASSERT_TRUE(door.wait_arrived(static_cast<int>(kRpcTaskLimit)));
  // The four others queue at the gate, none refused; polled, since their arrival shows in no event.
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  // The count is read before the door opens, when no job can finish and free a place: 12 calls
  // less the 8 running leaves 4 waiting.
  while (built.state->rpc_gate.waiting() < kCalls - kRpcTaskLimit && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  EXPECT_EQ(built.state->rpc_gate.waiting(), kCalls - kRpcTaskLimit);
  EXPECT_EQ(door.arrived(), static_cast<int>(kRpcTaskLimit));
  door.open();
  for (auto& c : clients) {
    Answer a = c->answer();
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "[]");
  }
  // All 12 ran in the end, so the waiting calls were delayed and not dropped.
  EXPECT_EQ(door.arrived(), kCalls);
  // Checked after the door opened too, when waiting jobs take over the places of finished ones and
  // could briefly overlap with them.
  EXPECT_LE(door.most_inside(), static_cast<int>(kRpcTaskLimit));
}

}  // namespace
}  // namespace orvek::web
