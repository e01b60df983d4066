#include "web/http/server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <string>
#include <thread>
#include <atomic>

#include "base/task.h"
#include "web/http/router.h"
#include "web/tests/console_test_kit.h"

namespace orvek::web {
namespace {

using testing::Client;

class Server : public ::testing::Test {
 protected:
  void start(ServeLimits limits) {
    TaskRuntime::Config cfg;
    cfg.worker_threads = 2;
    rt = std::move(*TaskRuntime::start(cfg));
    built = build_router(nullptr, {"127.0.0.1"}, nullptr, nullptr, 0, rt->blocking());
    auto listener = listen_tcp("127.0.0.1", 0);
    ASSERT_TRUE(listener) << listener.error();
    port = listener->port();
    task.emplace(spawn(*rt, run_web_server_task(std::move(*listener), built.router, built.state->stop.subscribe(),
                                                limits)));
  }
  void TearDown() override {
    if (!task) return;
    built.state->stop.send(true);
    EXPECT_TRUE(task->blocking_join().has_value());
  }
  std::unique_ptr<TaskRuntime> rt;
  BuiltRouter built;
  std::uint16_t port = 0;
  std::optional<JoinHandle<void>> task;
};

constexpr const char* kGet = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

TEST_F(Server, AHalfSentHeaderIsClosedAtTheHeaderTimeout) {
  start({.max_connections = 512, .header_timeout = std::chrono::milliseconds(200),
         .first_header_timeout = std::chrono::milliseconds(200)});
  Client slow(port);
  ASSERT_TRUE(slow.connected());
  slow.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  EXPECT_EQ(slow.read(), std::optional<std::string>("")) << "closed without an answer";
  Client quick(port);
  quick.send(kGet);
  auto reply = quick.read("</html>\n");
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->starts_with("HTTP/1.1 200 OK\r\n")) << *reply;
}

// One timer serves a connection's header time-outs: set when a request's header is awaited, moved on only when it
// fires before the deadline. A kept-alive connection whose later request stops halfway is cut at that request's
// deadline, whether the timer fired in between or not; one that keeps sending whole requests is never cut.
TEST_F(Server, AKeptAliveConnectionStoppingHalfwayIsClosedAtItsRequestsDeadline) {
  using namespace std::chrono_literals;
  start({.max_connections = 512, .header_timeout = 300ms, .first_header_timeout = 300ms});
  Client kept(port);
  ASSERT_TRUE(kept.connected());
  // Requests spread over more than two time-outs: the timer set for the first fires between them.
  for (int i = 0; i < 8; ++i) {
    if (i > 0) std::this_thread::sleep_for(100ms);
    kept.send(kGet);
    auto reply = kept.read("</html>\n");
    ASSERT_TRUE(reply && reply->starts_with("HTTP/1.1 200 OK\r\n")) << i << ": " << reply.value_or("(time-out)");
  }
  // The next header's time runs from the answer on: stopping right after it leaves the whole time-out.
  const auto stalled = std::chrono::steady_clock::now();
  kept.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  EXPECT_EQ(kept.read(), std::optional<std::string>("")) << "closed without an answer";
  EXPECT_GE(std::chrono::steady_clock::now() - stalled, 250ms) << "not before its own deadline";
}

// A pending header gets a second after its first byte and then a millisecond a byte: one trickled a byte every
// 20 ms is cut after little more than a second, long before the header's own time-out, while one sent in pieces
// over 200 ms is served.
TEST_F(Server, AHeaderThatFallsBehindTheRateIsCutAndOneInPiecesIsServed) {
  using namespace std::chrono_literals;
  start({.header_timeout = 30s, .first_header_timeout = 30s});
  Client spread(port);
  const std::string request = kGet;
  for (std::size_t i = 0; i < request.size(); i += 4) {
    spread.send(request.substr(i, 4));
    std::this_thread::sleep_for(20ms);
  }
  auto reply = spread.read("</html>\n");
  ASSERT_TRUE(reply && reply->starts_with("HTTP/1.1 200 OK\r\n")) << reply.value_or("(time-out)");

  Client slow(port);
  ASSERT_TRUE(slow.connected());
  std::atomic<bool> cut{false};
  const auto began = std::chrono::steady_clock::now();
  std::thread trickle([&] {
    const std::string head = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: ";
    for (std::size_t k = 0; !cut; ++k) {
      if (!slow.send(k < head.size() ? head.substr(k, 1) : "p")) break;
      std::this_thread::sleep_for(20ms);
    }
  });
  const auto got = slow.read();  // nothing after the client's 10 s
  const auto lasted = std::chrono::steady_clock::now() - began;
  cut = true;
  trickle.join();
  EXPECT_EQ(got, std::optional<std::string>("")) << "closed without an answer";
  EXPECT_GE(lasted, 1s) << "not within its grace";
  EXPECT_LT(lasted, 10s) << "cut for its rate, not at the header's 30 s";
}

TEST_F(Server, ConnectionsBeyondTheCapAreClosedAndSlotsComeBack) {
  start({.max_connections = 2, .header_timeout = std::chrono::seconds(30)});
  auto first = std::make_unique<Client>(port);
  Client second(port);
  first->send(kGet);
  ASSERT_TRUE(first->read("</html>\n"));
  second.send(kGet);
  ASSERT_TRUE(second.read("</html>\n"));
  Client third(port);
  EXPECT_EQ(third.read(), std::optional<std::string>("")) << "over the cap";
  first.reset();  // its slot comes back once the server has seen it close
  // The server notices the close asynchronously: a fourth connection is served once the slot is free, and the
  // cap never lets more than two be served at once in between.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    Client next(port);
    next.send(kGet);
    auto got = next.read("</html>\n");
    ASSERT_TRUE(got);
    if (!got->empty()) {
      EXPECT_TRUE(got->starts_with("HTTP/1.1 200")) << *got;
      return;
    }
  }
  FAIL() << "the slot never came back";
}

// The sockets a child process inherits, as `ls` sees its own descriptors. Asking a child rather than scanning our
// own descriptors keeps this thread off the server's sockets, which it closes on threads of its own.
int inherited_sockets() {
  FILE* ls = ::popen("ls -l /proc/self/fd", "r");
  if (ls == nullptr) return -1;
  int sockets = 0;
  char line[512];
  while (std::fgets(line, sizeof line, ls) != nullptr) {
    if (std::strstr(line, "socket:") != nullptr) ++sockets;
  }
  ::pclose(ls);
  return sockets;
}

TEST_F(Server, AcceptedSocketsAreNotInherited) {
  start({});
  Client c(port);
  c.send(kGet);
  ASSERT_TRUE(c.read("</html>\n"));  // the connection stays open: keep-alive
  EXPECT_EQ(inherited_sockets(), 0) << "listener and accepted socket are close-on-exec";
  // The check itself sees an inheritable socket.
  const int open = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(open, 0);
  EXPECT_EQ(inherited_sockets(), 1);
  ::close(open);
}

}  // namespace
}  // namespace orvek::web
