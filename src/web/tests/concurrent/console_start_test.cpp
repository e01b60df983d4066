/*
 * Exercises the layer beneath the settings command: resolving host entries, binding listeners,
 * stopping them, and starting from a settings file. Hosts, port and an optional credential go to
 * web_console_start together with seams whose resolver answers from a table, so names never depend
 * on the machine's DNS, while the sockets are real. A test either stops its console itself or
 * leaves it in the fixture's list, which is emptied before the runtime shuts down. The Autostart
 * tests reuse that fixture and go through a WebConsole with a file on disk.
 */
#include "web/console/console.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app_core/app_state.h"
#include "base/log.h"
#include "base/task.h"
#include "web/auth/password.h"
#include "web/tests/console_test_kit.h"

namespace orvek::web {
namespace {

using testing::accepts;
using testing::Client;
using testing::free_port;
using testing::PortHolder;
using testing::ScratchDir;

// The text must be an IP literal, since the result is dereferenced unchecked; names go through the
// resolver.
SocketAddress addr(const std::string& ip, std::uint16_t port) { return *SocketAddress::from_ip(ip, port); }

// Answers names from a table and counts the lookups; a name marked `hang` is answered only at the end.
class FakeResolver {
 public:
  // Three kinds of failure can be set up: a name not in the table is unknown, an error value is a
  // failed lookup, and an empty list is a name without addresses. Tests fill the table before the
  // first lookup, because the lookup reads it without the lock.
  std::map<std::string, std::expected<std::vector<std::string>, std::string>> answers;
  std::string hang;

  Resolver resolver() {
    // The function captures this object, so the resolver must outlive the seams' use of it and a
    // lookup still waiting.
    return [this](const std::string& name, std::uint16_t port) -> std::expected<std::vector<SocketAddress>, std::string> {
      {
        std::unique_lock lock(mutex_);
        looked_up_.push_back(name);
        // Waiting gives up the mutex, so other lookups and looked_up() go on meanwhile. The
        // predicate covers spurious wakeups and a release that came before the wait.
        if (name == hang) released_.wait(lock, [&] { return released; });
      }
      auto it = answers.find(name);
      if (it == answers.end()) return std::unexpected(std::string("Name or service not known"));
      if (!it->second) return std::unexpected(it->second.error());
      std::vector<SocketAddress> out;
      for (const auto& ip : *it->second) out.push_back(addr(ip, port));
      return out;
    };
  }
  std::vector<std::string> looked_up() {
    // Copies the list under the lock, as lookups may run on the runtime's threads.
    std::lock_guard lock(mutex_);
    return looked_up_;
  }
  void release() {
    std::lock_guard lock(mutex_);
    // Stays true, so a lookup of the hanging name that arrives later does not wait either.
    released = true;
    released_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  bool released = false;
  std::vector<std::string> looked_up_;
};

class ConsoleStart : public ::testing::Test {
 protected:
  // Password hashing is slow by design, so it is done once for the suite and shared. Autostart
  // inherits both functions, so the hash is made anew for that suite after this one has freed it.
  static void SetUpTestSuite() { hash_ = new std::string(*hash_console_password("secret")); }
  static void TearDownTestSuite() { delete hash_; }

  void SetUp() override {
    rt = std::move(*TaskRuntime::start({.name = "console-test", .worker_threads = 2, .max_blocking_threads = 8}));
    seams.resolver = resolver.resolver();
  }
  void TearDown() override {
    // A lookup that has timed out for its caller is still blocked on its thread; it must be let go
    // before the runtime shuts down. The kept consoles are stopped before that too, as stopping
    // needs the runtime.
    resolver.release();
    for (auto& c : consoles) stop(std::move(c));
    rt->shutdown();
  }

  // Goes with the hosts beyond loopback, which are refused without a credential before any bind is
  // tried.
  std::optional<WebAuth> user() const { return WebAuth{"admin", *hash_}; }

  std::expected<RunningConsole, std::string> start(std::vector<std::string> hosts, std::uint16_t port,
                                                   std::optional<WebAuth> auth = std::nullopt) {
    // There is no app state behind these consoles, which is enough for fetching the page; the test
    // that posts a remote call passes a real one.
    auto r = block_on(*rt, web_console_start(nullptr, std::move(hosts), std::move(auth), port, *rt, seams));
    EXPECT_TRUE(r.has_value()) << "the start task broke off";
    return std::move(*r);
  }
  // Starts and keeps the console until the test ends; the bound addresses.
  std::vector<SocketAddress> start_kept(std::vector<std::string> hosts, std::uint16_t port,
                                        std::optional<WebAuth> auth = std::nullopt) {
    auto r = start(std::move(hosts), port, std::move(auth));
    if (!r) {
      ADD_FAILURE() << r.error();
      return {};
    }
    // Copied first, since the console is moved into the list on the next line.
    auto a = r->addresses;
    consoles.push_back(std::move(*r));
    return a;
  }
  void stop(RunningConsole c) { ASSERT_TRUE(block_on(*rt, stop_web_console(std::move(c), *rt))); }
  // Stops after the lookup step and opens no socket, so the port given need not be free.
  std::expected<ResolvedAddresses, std::string> resolve(std::vector<std::string> hosts, std::uint16_t port) {
    return *block_on(*rt, resolve_listen_addresses(std::move(hosts), port, *rt, seams));
  }

  std::unique_ptr<TaskRuntime> rt;
  FakeResolver resolver;
  ConsoleSeams seams;
  std::vector<RunningConsole> consoles;
  static std::string* hash_;
};
std::string* ConsoleStart::hash_ = nullptr;

TEST_F(ConsoleStart, ALiteralAndLocalhostGiveTwoListenersAndOneName) {
  if (!testing::ipv6_loopback_available()) GTEST_SKIP() << "no IPv6 loopback here";
  resolver.answers["localhost"] = std::vector<std::string>{"::1", "127.0.0.1"};
  const std::uint16_t port = free_port();
  auto r = start({"127.0.0.1", "localhost"}, port);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->addresses, (std::vector<SocketAddress>{addr("127.0.0.1", port), addr("::1", port)}));
  EXPECT_EQ(r->console_state->host_entries, (std::vector<std::string>{"localhost"}));
  EXPECT_EQ(r->server_tasks.size(), 2u);
  EXPECT_EQ(r->port(), port);
  EXPECT_TRUE(accepts("127.0.0.1", port));
  EXPECT_TRUE(accepts("::1", port));
  stop(std::move(*r));
  // The listeners close with the stop.
  EXPECT_FALSE(accepts("127.0.0.1", port));
  EXPECT_FALSE(accepts("::1", port));
}

TEST_F(ConsoleStart, ResolvesEntriesByTheRules) {
  resolver.answers["localhost"] = std::vector<std::string>{"127.0.0.1", "::1"};
  resolver.answers["mapped.test"] = std::vector<std::string>{"::ffff:127.0.0.1", "127.0.0.1"};
  struct Case {
    const char* what;
    std::vector<std::string> hosts;
    std::vector<std::string> addresses;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"the IPv4 wildcard covers IPv4", {"0.0.0.0", "127.0.0.1", "::1"}, {"0.0.0.0", "::1"}, {}},
      {"the IPv6 wildcard covers IPv6", {"::1", "::", "127.0.0.1"}, {"::", "127.0.0.1"}, {}},
      {"both wildcards", {"::", "0.0.0.0"}, {"::", "0.0.0.0"}, {}},
      {"mapped literal folds into IPv4", {"::ffff:127.0.0.1", "127.0.0.1"}, {"127.0.0.1"}, {}},
      {"mapped answers fold too", {"mapped.test"}, {"127.0.0.1"}, {"mapped.test"}},
      {"one name written twice", {"localhost", "LocalHost."}, {"127.0.0.1", "::1"}, {"localhost"}},
      {"empty list", {}, {}, {}},
  };
  for (const auto& c : cases) {
    auto r = resolve(c.hosts, 4000);
    ASSERT_TRUE(r) << c.what << ": " << r.error();
    std::vector<std::string> got;
    for (const auto& a : r->addresses) got.push_back(a.address.ip_text());
    EXPECT_EQ(got, c.addresses) << c.what;
    EXPECT_EQ(r->listener_names, c.names) << c.what;
    for (const auto& a : r->addresses) EXPECT_EQ(a.address.port, 4000) << c.what;
  }
  // "localhost" and "LocalHost." are both looked up, one after the other.
  auto looked = resolver.looked_up();
  // Both spellings are recorded as "localhost", so the name is normalised before the lookup, while
  // duplicates are dropped only after it.
  EXPECT_EQ(std::count(looked.begin(), looked.end(), "localhost"), 2);
}

TEST_F(ConsoleStart, FailuresSayWhyAndLeaveNothingBound) {
  resolver.answers["broken.test"] = std::unexpected(std::string("Temporary failure in name resolution"));
  resolver.answers["empty.test"] = std::vector<std::string>{};
  resolver.hang = "slow.test";
  // Short, so that the hanging name soon reaches its timeout; the lookup itself goes on waiting
  // until TearDown releases it.
  seams.lookup_timeout = std::chrono::milliseconds(50);
  const std::uint16_t port = free_port();
  struct Case {
    std::vector<std::string> hosts;
    std::optional<WebAuth> auth;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{"127.0.0.1", "bad host!"}, std::nullopt, "IP アドレスかホスト名を指定してください: bad host!"},
      {{"127.0.0.1", "slow.test"}, std::nullopt, "slow.test の名前解決がタイムアウトしました"},
      {{"broken.test"}, std::nullopt, "broken.test を名前解決できません: Temporary failure in name resolution"},
      {{"empty.test"}, std::nullopt, "empty.test の待ち受け先がありません"},
      {{}, std::nullopt, fmt::format("ポート {} で待ち受けられません: 待ち受け先がありません", port)},
      {{"127.0.0.1"}, WebAuth{"admin", "not a hash"}, "パスワードのハッシュを読めません（"},
      {{"127.0.0.1"}, WebAuth{"", *hash_}, "ユーザー名が空です"},
      {{"127.0.0.1", "0.0.0.0"}, std::nullopt,
       fmt::format("ループバック以外（0.0.0.0:{}）で待ち受けるには、ユーザーとパスワードを設定してください", port)},
      {{"::"}, std::nullopt,
       fmt::format("ループバック以外（[::]:{}）で待ち受けるには、ユーザーとパスワードを設定してください", port)},
  };
  for (const auto& c : cases) {
    auto r = start(c.hosts, port, c.auth);
    ASSERT_FALSE(r) << c.text;
    // Compares only the beginning, because the text for an unreadable hash goes on with a reason
    // after the bracket.
    EXPECT_TRUE(r.error().starts_with(c.text)) << r.error();
    EXPECT_FALSE(accepts("127.0.0.1", port)) << c.text;
  }
}

TEST_F(ConsoleStart, APortHeldByAnotherProgramIsNamedAndTheOtherListenersClose) {
  PortHolder other("127.0.0.2");
  ASSERT_NE(other.port(), 0) << "python could not hold a port";
  // 127.0.0.1 binds first, then 127.0.0.2 meets the other program.
  auto r = start({"127.0.0.1", "127.0.0.2"}, other.port());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), fmt::format("ポート {} は、ほかのプログラムが使っています。別の番号にしてください", other.port()));
  EXPECT_FALSE(accepts("127.0.0.1", other.port()));
  // Binding the address again is the stronger proof: it would fail if the first listener's socket
  // were still open.
  EXPECT_TRUE(listen_tcp("127.0.0.1", other.port())) << "the first listener was left open";
}

TEST_F(ConsoleStart, ASecondLiveListenerOnThePortIsRefused) {
  const std::uint16_t port = free_port();
  ASSERT_FALSE(start_kept({"127.0.0.1"}, port).empty());
  // The counterpart of rebinding right after a stop: whatever allows that must not let two live
  // listeners share the port.
  auto again = start({"127.0.0.1"}, port);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), fmt::format("ポート {} は、ほかのプログラムが使っています。別の番号にしてください", port));
}

TEST_F(ConsoleStart, AnAddressANameGivesThatCannotBeBoundIsPassedOverWhenAnotherBinds) {
  // 192.0.2.1 belongs to no interface here (EADDRNOTAVAIL), as ::1 does where IPv6 is off.
  resolver.answers["twofold.test"] = std::vector<std::string>{"192.0.2.1", "127.0.0.1"};
  resolver.answers["nowhere.test"] = std::vector<std::string>{"192.0.2.1"};
  const std::uint16_t port = free_port();
  EXPECT_EQ(start_kept({"twofold.test"}, port, user()), (std::vector<SocketAddress>{addr("127.0.0.1", port)}));
  EXPECT_TRUE(accepts("127.0.0.1", port));

  const std::uint16_t other = free_port();
  // The only address of the name fails, so there is no other listener to carry the console and the
  // bind error is reported.
  auto lone = start({"nowhere.test"}, other, user());
  ASSERT_FALSE(lone);
  EXPECT_TRUE(lone.error().starts_with(fmt::format("ポート {} で待ち受けられません: ", other))) << lone.error();
  // Written as a literal it is the user's own choice: no passing over.
  auto literal = start({"192.0.2.1", "127.0.0.1"}, other, user());
  ASSERT_FALSE(literal);
  EXPECT_NE(literal.error().find("(os error 99)"), std::string::npos) << literal.error();
  EXPECT_FALSE(accepts("127.0.0.1", other));
}

TEST_F(ConsoleStart, TheWildcardsListenWithACredential) {
  if (!testing::ipv6_loopback_available()) GTEST_SKIP() << "no IPv6 loopback here";
  const std::uint16_t port = free_port();
  // Both can hold one port only if the IPv6 socket takes no IPv4 traffic; a dual-stack socket on
  // :: would collide with 0.0.0.0.
  auto bound = start_kept({"::", "0.0.0.0"}, port, user());
  EXPECT_EQ(bound, (std::vector<SocketAddress>{addr("::", port), addr("0.0.0.0", port)}));
  EXPECT_TRUE(accepts("127.0.0.1", port));
  EXPECT_TRUE(accepts("::1", port));
  ASSERT_EQ(consoles.size(), 1u);
  EXPECT_TRUE(consoles[0].beyond_loopback());
  EXPECT_TRUE(consoles[0].console_state->credentials);
}

TEST_F(ConsoleStart, TheSamePortBindsAgainRightAfterAStopWithClosedConnections) {
  const std::uint16_t port = free_port();
  auto first = start({"127.0.0.1"}, port);
  ASSERT_TRUE(first) << first.error();
  {
    // A keep-alive connection the server closes at the stop leaves the server's side in TIME_WAIT.
    Client c(port);
    ASSERT_TRUE(c.connected());
    c.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    auto got = c.read("</html>");
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->starts_with("HTTP/1.1 200")) << *got;
    // Stopped while the client is still connected, so that the server is the side that closes
    // first.
    stop(std::move(*first));
    EXPECT_TRUE(c.read().has_value()) << "the server did not close the idle connection";
  }
  // Has to succeed at once, without waiting for the old connection's TIME_WAIT to run out.
  auto second = start({"127.0.0.1"}, port);
  ASSERT_TRUE(second) << second.error();
  consoles.push_back(std::move(*second));
  EXPECT_TRUE(accepts("127.0.0.1", port));
}

TEST_F(ConsoleStart, AStopGivesUpAfterFiveSecondsOnARequestStillInProgress) {
  log::RingSink sink;
  const std::uint16_t port = free_port();
  ScratchDir dir;
  // The request below goes to a remote-call handler, so this console gets a real app state, with
  // its config in the scratch directory.
  auto app = std::make_shared<app::AppState>(dir.path() / "config.json", app::PresetSlot(config::PresetList{}));
  auto started = block_on(*rt, web_console_start(app, {"127.0.0.1"}, std::nullopt, port, *rt, seams));
  ASSERT_TRUE(started && *started);
  auto r = std::move(*started);
  Client c(port);
  ASSERT_TRUE(c.connected());
  // With every remote-call slot taken, a whole request waits inside its handler: a request in progress, which
  // the stop must let finish (idle connections would close at once).
  std::vector<Permit> slots;
  while (auto p = r->console_state->rpc_gate.try_acquire()) slots.push_back(std::move(*p));
  // Content-Length matches the two bytes of {}, so the server has the whole request and is not
  // waiting for more input.
  c.send("POST /api/rpc/states HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
         "Content-Length: 2\r\n\r\n{}");
  // Wait until the request is queued at the gate; stopping earlier could meet a connection with no
  // request in progress. The 20 seconds only bound a failing run.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (r->console_state->rpc_gate.waiting() == 0 && std::chrono::steady_clock::now() < give_up)
    std::this_thread::yield();
  ASSERT_EQ(r->console_state->rpc_gate.waiting(), 1u) << c.read().value_or("no answer");
  // The stop consumes the console, but the gate is needed afterwards, so a share of the state is
  // kept here.
  auto state = r->console_state;
  stop(std::move(*r));
  EXPECT_FALSE(accepts("127.0.0.1", port)) << "the listener stays open after the stop";
  EXPECT_EQ(sink.texts("orvek_app::web"),
            (std::vector<std::string>{"web console に終わらない接続が残っているので、待たずに進む"}));
  // The abandoned request still gets its answer once it can go on.
  state->rpc_gate.close();
  auto answer = c.read();
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->starts_with("HTTP/1.1 500")) << *answer;
}

TEST_F(ConsoleStart, AStopWithIdleConnectionsEndsWithoutAWarning) {
  log::RingSink sink;
  const std::uint16_t port = free_port();
  auto r = start({"127.0.0.1"}, port);
  ASSERT_TRUE(r) << r.error();
  Client c(port);
  c.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  // With the page read to its end, the connection is open but idle, the opposite of the request
  // held in the test above.
  ASSERT_TRUE(c.read("</html>"));
  stop(std::move(*r));
  EXPECT_TRUE(sink.texts("orvek_app::web").empty());
}

// Adds a settings file to the inherited runtime, resolver and hash.
class Autostart : public ConsoleStart {
 protected:
  std::filesystem::path web_json() const { return dir.path() / "web.json"; }
  ScratchDir dir;
};

TEST_F(Autostart, StartsAnEnabledConsoleOnceAndKeepsFailuresAsTheLastError) {
  log::RingSink sink;
  const std::uint16_t port = free_port();
  struct Case {
    const char* what;
    std::optional<std::string> file;  // none: no file
    bool runs;
    std::optional<std::string> last_error;
  };
  // The rejected files name port 4000 or 80, never the free port, so the final check on the free
  // port can succeed only for the last case.
  const Case cases[] = {
      {"no file", std::nullopt, false, std::nullopt},
      {"disabled", R"({"enabled":false,"port":4000})", false, std::nullopt},
      {"port 80", R"({"enabled":true,"port":80,"hosts":["127.0.0.1"]})", false,
       "ポートは 1024〜65535 の範囲で指定してください"},
      {"no hosts", R"({"enabled":true,"port":4000,"hosts":[]})", false,
       "ポート 4000 で待ち受けられません: 待ち受け先がありません"},
      {"off loopback without a user", R"({"enabled":true,"port":4000,"hosts":["0.0.0.0"]})", false,
       "ループバック以外（0.0.0.0:4000）で待ち受けるには、ユーザーとパスワードを設定してください"},
      {"enabled", fmt::format(R"({{"enabled":true,"port":{},"hosts":["127.0.0.1"]}})", port), true, std::nullopt},
  };
  for (const auto& c : cases) {
    ScratchDir d;
    const auto path = d.path() / "web.json";
    if (c.file) testing::write_text(path, *c.file);
    WebConsole console(path, nullptr, *rt, seams);
    // This succeeds even when the console cannot start; that failure is found in last_error
    // instead.
    ASSERT_TRUE(block_on(*rt, web_console_autostart(console))) << c.what;
    // Reads both values under one lock and returns copies. The lambda object lives until block_on
    // returns, which the coroutine needs for its captured reference.
    auto [running, error] = *block_on(*rt, [&]() -> Task<std::pair<bool, std::optional<std::string>>> {
      auto locked = co_await console.lock();
      co_return std::pair{locked.running_console().has_value(), locked.last_error()};
    });
    EXPECT_EQ(running, c.runs) << c.what;
    EXPECT_EQ(error, c.last_error) << c.what;
    EXPECT_EQ(accepts("127.0.0.1", port), c.runs) << c.what;
    // These consoles are not in the fixture's list, so TearDown would miss them; each is stopped
    // before its WebConsole is destroyed.
    if (running) {
      auto locked = *block_on(*rt, console.lock());
      stop(std::move(*locked.running_console()));
      locked.running_console().reset();
    }
  }
  auto texts = sink.texts("orvek_app::web");
  // A failed start is logged as well as kept, with the same reason text after the prefix.
  EXPECT_NE(std::find(texts.begin(), texts.end(), "web console を始められない: ポートは 1024〜65535 の範囲で指定してください"),
            texts.end());
  EXPECT_NE(std::find(texts.begin(), texts.end(), fmt::format("web console を [127.0.0.1:{}] で待ち受けている", port)),
            texts.end());
}

TEST_F(Autostart, ADamagedFileIsNamedInAWarningAndNothingStarts) {
  log::RingSink sink;
  // The file asks for an enabled console, but its auth lacks the hash, so its settings are not
  // used.
  testing::write_text(web_json(), R"({"enabled":true,"port":4000,"auth":{"user":"admin"}})");
  WebConsole console(web_json(), nullptr, *rt, seams);
  ASSERT_TRUE(block_on(*rt, web_console_autostart(console)));
  auto texts = sink.texts("orvek_app::web");
  // The single message is the warning itself: there is neither a report of listening nor one of a
  // failed start.
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_TRUE(texts[0].starts_with(web_json().string() + " を読めないので")) << texts[0];
  EXPECT_NE(texts[0].find("missing field `password_hash`"), std::string::npos) << texts[0];
}

}  // namespace
}  // namespace orvek::web
