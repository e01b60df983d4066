// The connection with a deadline (resolver and connector seams, real sockets on 127.0.0.1), the socket layer's
// arithmetic and short sends, and the reconnect status reporter.

#include "sdr/net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <mutex>
#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/log.h"

namespace {

using namespace orvek;
using namespace orvek::sdr;
using namespace std::chrono_literals;

// A listening socket on 127.0.0.1 with an ephemeral port.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // sin_port stays 0 from the zero initialisation, so bind lets the kernel pick a free port and
    // parallel test runs do not collide on a fixed one.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0)
      throw std::runtime_error("listen");
    // The chosen port is known only after bind, so the address is read back into the same
    // structure before port_ is taken from it.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd_); }
  std::uint16_t port() const { return port_; }
  // Blocks until a connection is queued. The caller owns the returned descriptor and must close
  // it; a failure shows as a negative value, which the tests check.
  int accept() const { return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }

 private:
  int fd_;
  std::uint16_t port_;
};

// A port on 127.0.0.1 where nothing listens: bound once, then closed.
std::uint16_t closed_port() {
  Listener l;
  // The port is copied into the return value before l's destructor closes the socket, so the
  // caller receives a number whose listener has already gone.
  return l.port();
}

SocketAddress address(std::uint8_t last) {
  SocketAddress s;
  auto* a = reinterpret_cast<sockaddr_in*>(&s.storage);
  a->sin_family = AF_INET;
  a->sin_port = htons(1234);
  a->sin_addr.s_addr = htonl(0x0a000000u | last);
  s.length = sizeof(sockaddr_in);
  return s;
}

// Small enough to keep the time-out tests quick: a caller that waits out the deadline and one more
// poll is held for about 210 ms.
ConnectTimeouts short_timeouts() {
  ConnectTimeouts t;
  t.connect_timeout = 200ms;
  t.poll_interval = 10ms;
  return t;
}

const std::function<bool()> never = [] { return false; };

// Works on a copy of the system seams, so the shared original is untouched; only name resolution
// is replaced, while connecting and the clock stay real.
std::shared_ptr<const NetSeams> real_with_resolver(
    std::function<IoResult<std::vector<SocketAddress>>(const std::string&, std::uint16_t)> resolve) {
  auto s = std::make_shared<NetSeams>(*system_net());
  s->resolve = std::move(resolve);
  return s;
}

// ---- the socket layer ----

TEST(SocketLayer, TimeoutsAreWholeMillisecondsRoundedUpAndNeverZero) {
  // A fraction of a millisecond rounds up, so 1ms + 1ns gives 2. Zero and negative inputs give 1,
  // because a socket time-out of zero means waiting for ever, the opposite of a deadline that has
  // run out.
  struct Case {
    std::chrono::nanoseconds in;
    std::int64_t ms;
  } cases[] = {{0ns, 1}, {1ns, 1}, {1ms, 1}, {1ms + 1ns, 2}, {100ms, 100}, {999'999ns, 1}, {5s, 5000}, {-3ms, 1}};
  for (const Case& c : cases) EXPECT_EQ(timeout_millis(c.in), c.ms) << c.in.count();
}

TEST(SocketLayer, ResolvesLiteralsAndNamesAndReportsTheResolversText) {
  auto v4 = resolve_tcp("127.0.0.1", 1234);
  ASSERT_TRUE(v4);
  ASSERT_EQ(v4->size(), 1u);
  EXPECT_EQ((*v4)[0].text(), "127.0.0.1:1234");
  auto v6 = resolve_tcp("::1", 80);
  ASSERT_TRUE(v6);
  // An IPv6 address is put in brackets, since its own colons would otherwise run into the one
  // before the port.
  EXPECT_EQ((*v6)[0].text(), "[::1]:80");
  // The .invalid domain is reserved and never resolves, so this lookup fails with or without a
  // network. The wording differs between systems, hence only a non-empty message is required.
  auto bad = resolve_tcp("no such host.invalid", 1);
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().message.empty());
}

TEST(SocketLayer, ARealConnectionCarriesBytesAndAClosingPeerIsAnErrorNotASignal) {
  Listener server;
  auto addresses = resolve_tcp("127.0.0.1", server.port());
  ASSERT_TRUE(addresses);
  // One thread can connect first and accept afterwards, because the kernel completes the handshake
  // for a listening socket and queues the connection until accept takes it.
  auto socket = connect_tcp((*addresses)[0], 1s);
  ASSERT_TRUE(socket) << socket.error().message;
  const int peer = server.accept();
  ASSERT_GE(peer, 0);
  ASSERT_TRUE((*socket)->set_nodelay());
  const std::uint8_t hello[] = {'h', 'i'};
  ASSERT_TRUE(send_all(**socket, hello));
  char got[2];
  // MSG_WAITALL holds the call until both bytes are in, so the check does not depend on how TCP
  // splits the stream.
  ASSERT_EQ(::recv(peer, got, 2, MSG_WAITALL), 2);
  EXPECT_EQ(std::string(got, 2), "hi");

  // A receive time-out is would-block; the peer's close reads as 0 bytes.
  ASSERT_TRUE((*socket)->set_recv_timeout(1ms));
  std::uint8_t buf[4];
  // The peer has sent nothing since the greeting was consumed, so this receive can only run into
  // the 1 ms limit.
  auto quiet = (*socket)->recv(buf);
  ASSERT_FALSE(quiet);
  EXPECT_EQ(quiet.error().kind, IoErrorKind::would_block);
  ::close(peer);
  EXPECT_EQ((*socket)->recv(buf).value(), 0u);
  // Sends into the closed connection fail (the second at the latest) and the test process lives on.
  std::vector<std::uint8_t> big(1 << 16, 0);
  // A default-constructed result counts as success, which lets the loop below make its first pass.
  IoResult<void> sent;
  // The first send may still succeed, because the kernel buffers it before the peer's reset comes
  // back. The loop therefore tries up to four times and stops at the first failure, leaving that
  // result in sent.
  for (int i = 0; i < 4 && sent; ++i) sent = send_all(**socket, big);
  EXPECT_FALSE(sent);
}

TEST(SocketLayer, ARefusedConnectIsTheSystemsText) {
  auto addresses = resolve_tcp("127.0.0.1", closed_port());
  auto socket = connect_tcp((*addresses)[0], 1s);
  ASSERT_FALSE(socket);
  EXPECT_EQ(socket.error().message, "Connection refused");
}

// A socket that takes at most `limit` bytes per send.
class ShortSends final : public TcpSocket {
 public:
  explicit ShortSends(std::size_t limit) : limit_(limit) {}
  IoResult<std::size_t> recv(std::span<std::uint8_t>) override { return std::size_t{0}; }
  IoResult<std::size_t> send(std::span<const std::uint8_t> bytes) override {
    // Interruptions alternate with successful sends, starting with a success, and an interrupted
    // call takes no bytes. A caller that gave up on an interruption, or moved its position forward
    // for one, would be caught.
    if (interrupt_next_) {
      interrupt_next_ = false;
      return std::unexpected(IoError{IoErrorKind::interrupted, "Interrupted system call"});
    }
    interrupt_next_ = true;
    // The final piece may be smaller than the limit, and the returned count tells the caller how
    // far to advance.
    const std::size_t n = std::min(limit_, bytes.size());
    sent.insert(sent.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }
  IoResult<void> set_recv_timeout(std::chrono::nanoseconds) override { return {}; }
  IoResult<void> set_send_timeout(std::chrono::nanoseconds) override { return {}; }
  IoResult<void> set_nodelay() override { return {}; }
  void shutdown_both() override {}
  std::vector<std::uint8_t> sent;

 private:
  std::size_t limit_;
  bool interrupt_next_ = false;
};

TEST(SocketLayer, SendAllContinuesShortAndInterruptedSends) {
  // With a limit of 3, the ten bytes go out as 3, 3, 3 and 1 with an interruption between each
  // pair: seven calls to send. Comparing the contents shows that no byte was lost, repeated or
  // reordered.
  ShortSends s(3);
  std::vector<std::uint8_t> bytes = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  ASSERT_TRUE(send_all(s, bytes));
  EXPECT_EQ(s.sent, bytes);
}

// ---- connect_with_deadline: the helper's work, on a fake clock ----

struct Attempt {
  SocketAddress address;
  std::chrono::nanoseconds budget;
};

// The fake clock moves only when the connector advances it, which makes the shares exact. With 5 s
// and two addresses the first gets 2.5 s and uses it all; the remaining 2.5 s then go undivided to
// the second.
TEST(ConnectWithDeadline, EachAddressGetsAnEqualShareOfTheTimeLeft) {
  auto clock = std::make_shared<FakeMonotonicClock>();
  std::vector<Attempt> attempts;
  NetSeams seams{[](const std::string&, std::uint16_t) { return IoResult<std::vector<SocketAddress>>({address(1), address(2)}); },
                 [&](const SocketAddress& a, std::chrono::nanoseconds budget) -> SocketResult {
                   attempts.push_back({a, budget});
                   // The attempt has already been recorded, so a size of 1 means this is the first
                   // address.
                   if (attempts.size() == 1) {
                     clock->advance(budget);  // the first address hangs for all of its share
                     return std::unexpected(IoError{IoErrorKind::timed_out, "Connection timed out"});
                   }
                   clock->advance(1s);
                   return std::unexpected(IoError{IoErrorKind::other, "Connection refused"});
                 },
                 clock};
  auto r = connect_with_deadline("two.example", 1234, clock->now() + 5s, seams);
  ASSERT_EQ(attempts.size(), 2u);
  EXPECT_EQ(attempts[0].budget, 2500ms);
  EXPECT_EQ(attempts[1].budget, 2500ms);
  EXPECT_EQ(attempts[0].address.text(), "10.0.0.1:1234");
  EXPECT_EQ(attempts[1].address.text(), "10.0.0.2:1234");
  ASSERT_FALSE(r);
  // The last address's error.
  EXPECT_EQ(r.error(), (IoError{IoErrorKind::other, "接続: Connection refused"}));
}

// Failures of the resolver and of the connector carry different prefixes, so a message tells which
// stage went wrong. An empty address list and a deadline already past share one text, as neither
// leads to a connection attempt.
TEST(ConnectWithDeadline, TheFailureTexts) {
  using Addresses = IoResult<std::vector<SocketAddress>>;
  struct Case {
    const char* what;
    Addresses resolved;
    std::chrono::nanoseconds spent_before;  // time gone before the helper starts
    IoError want;
  } cases[] = {
      {"resolution fails", std::unexpected(IoError{IoErrorKind::other, "Name or service not known"}), 0s,
       {IoErrorKind::other, "名前解決: Name or service not known"}},
      {"no address", Addresses(std::vector<SocketAddress>{}), 0s, {IoErrorKind::other, "接続: アドレスが見つからない"}},
      {"no time left for the first", Addresses(std::vector<SocketAddress>{address(1)}), 6s,
       {IoErrorKind::other, "接続: アドレスが見つからない"}},
      {"every address refused", Addresses(std::vector<SocketAddress>{address(1), address(2)}), 0s,
       {IoErrorKind::other, "接続: Connection refused"}},
  };
  for (const Case& c : cases) {
    auto clock = std::make_shared<FakeMonotonicClock>();
    int connects = 0;
    NetSeams seams{[&](const std::string&, std::uint16_t) { return c.resolved; },
                   [&](const SocketAddress&, std::chrono::nanoseconds) -> SocketResult {
                     ++connects;
                     return std::unexpected(IoError{IoErrorKind::other, "Connection refused"});
                   },
                   clock};
    // The deadline is fixed before the clock moves, so time spent beforehand counts against it:
    // with 6 s gone, the 5 s deadline already lies 1 s in the past.
    const auto deadline = clock->now() + 5s;
    clock->advance(c.spent_before);
    auto r = connect_with_deadline("h", 1, deadline, seams);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.want) << c.what;
    // Only the case with 6 s spent enters here. The error text alone would not prove that the
    // connector was left alone, so the calls are counted.
    if (c.spent_before > 5s) { EXPECT_EQ(connects, 0) << c.what; }
  }
}

// ---- connect_in_background: real helper threads and sockets ----

TEST(ConnectInBackground, ConnectsToAListeningServerAndReportsARefusalAtOnce) {
  Listener server;
  auto ok = connect_in_background("127.0.0.1", server.port(), ConnectTimeouts{}, never, system_net());
  ASSERT_TRUE(ok) << ok.error().message;
  const int peer = server.accept();
  EXPECT_GE(peer, 0);
  ::close(peer);

  auto refused = connect_in_background("127.0.0.1", closed_port(), ConnectTimeouts{}, never, system_net());
  // The refusal must come through with its own text, not as a time-out, which shows that the
  // caller takes the helper's answer instead of waiting for the deadline.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (IoError{IoErrorKind::other, "接続: Connection refused"}));
}

TEST(ConnectInBackground, ALateResolverGivesTheTimedOutErrorAfterDeadlinePlusOnePoll) {
  auto release = std::make_shared<std::promise<void>>();
  auto released = release->get_future().share();
  // The shared future is captured by value, so the helper thread can go on waiting on it after the
  // caller has returned.
  auto seams = real_with_resolver([released](const std::string&, std::uint16_t) {
    released.wait();
    return resolve_tcp("127.0.0.1", 1);
  });
  const ConnectTimeouts t = short_timeouts();
  const auto start = std::chrono::steady_clock::now();
  auto r = connect_in_background("slow.example", 1, t, never, seams);
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (IoError{IoErrorKind::timed_out, "接続: 接続が時間内に終わらない"}));
  // The lower bound is 200 ms + 10 ms = 210 ms. No upper bound is checked, since a loaded machine
  // can delay the wake-up by any amount.
  EXPECT_GE(waited, t.connect_timeout + t.poll_interval);
  // The helper, answered now, finds no time left and no one listening.
  release->set_value();
}

TEST(ConnectInBackground, ASocketConnectedAfterTheCallerLeftIsClosed) {
  Listener server;
  auto release = std::make_shared<std::promise<void>>();
  auto released = release->get_future().share();
  auto seams = std::make_shared<NetSeams>(*system_net());
  seams->resolve = [port = server.port()](const std::string&, std::uint16_t) { return resolve_tcp("127.0.0.1", port); };
  seams->connect = [released](const SocketAddress& a, std::chrono::nanoseconds budget) {
    // The real connection is made before the wait, so it already sits in the server's queue while
    // the caller times out. The helper is then left holding an open socket that nobody is waiting
    // for.
    auto r = connect_tcp(a, budget);
    released.wait();  // a connect that completes only after the caller's deadline
    return r;
  };
  auto r = connect_in_background("127.0.0.1", server.port(), short_timeouts(), never, seams);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoErrorKind::timed_out);
  // This has to come before the receive below: until the helper is released it keeps the socket
  // open, and the server would wait without end.
  release->set_value();
  // Its send refused, the helper closed the socket: the server reads the end of the stream.
  const int peer = server.accept();
  ASSERT_GE(peer, 0);
  char byte;
  // The receive blocks until the helper has closed its end, so it also serves as the wait for that
  // thread; no sleep is needed.
  EXPECT_EQ(::recv(peer, &byte, 1, 0), 0);
  ::close(peer);
}

TEST(ConnectInBackground, AStopIsSeenWhileTheResolverStillBlocks) {
  auto release = std::make_shared<std::promise<void>>();
  auto released = release->get_future().share();
  auto seams = real_with_resolver([released](const std::string&, std::uint16_t) {
    released.wait();
    return IoResult<std::vector<SocketAddress>>(std::vector<SocketAddress>{});
  });
  int checks = 0;
  ConnectTimeouts t;  // the full 5 s: only the stop can end this early
  // The predicate answers false twice and true on the third call. It changes a local variable
  // through a reference, so it must not be called once this function has returned.
  auto r = connect_in_background("h", 1, t, [&] { return ++checks == 3; }, seams);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), stop_requested());
  // Two slices of poll_interval passed between the checks: the stop was seen at the next slice.
  EXPECT_EQ(checks, 3);
  // Lets the blocked helper thread finish; the empty address list it then receives gives it
  // nothing to connect to.
  release->set_value();
}

TEST(ConnectInBackground, AHelperThatEndsWithoutAResultIsReported) {
  auto seams = real_with_resolver([](const std::string&, std::uint16_t) -> IoResult<std::vector<SocketAddress>> {
    // The exception leaves the resolver on the helper's side. The caller must see it as a failure
    // of kind other, distinct from a time-out, and the test process must survive it.
    throw std::runtime_error("resolver broke");
  });
  auto r = connect_in_background("h", 1, short_timeouts(), never, seams);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (IoError{IoErrorKind::other, "接続: 接続の処理が止まった"}));
}

// ---- the reconnect status reporter ----

class Reporter : public testing::Test {
 protected:
  Reporter() { reporter.set_callback([this](std::optional<std::string> s) { calls.push_back(std::move(s)); }); }
  // Keeps only warnings sent to the network target, in the order logged, so messages of other
  // levels or targets cannot upset the exact list comparison.
  std::vector<std::string> warnings() const {
    std::vector<std::string> out;
    for (const auto& r : ring.records())
      if (r.target == kNetTarget && r.level == log::Level::Warn) out.push_back(r.text);
    return out;
  }
  log::RingSink ring{4096};
  ReconnectReporter reporter{"rtl_tcp", 1234};
  std::vector<std::optional<std::string>> calls;
};

TEST_F(Reporter, TheCallbackSeesEachDistinctTextOnceAndEmptyWhenRunningAgain) {
  reporter.report_disconnected("サーバーが接続を閉じた");
  reporter.report_reconnect_failed("接続: Connection refused");
  reporter.report_reconnect_failed("接続: Connection refused");
  reporter.report_reconnect_failed("接続: 接続が時間内に終わらない");
  // Data without a reconnection before it: nothing.
  reporter.report_reconnected();
  // Repeated texts are held back from the callback but still counted: three failed attempts, two
  // distinct messages.
  EXPECT_EQ(reporter.failures(), 3u);
  // The flag is shared with whoever makes the connection. Setting it arms the next
  // report_reconnected, and the second call below finds nothing left to report, so the callback
  // gets a single empty value.
  reporter.reconnected()->store(true);
  reporter.report_reconnected();
  reporter.report_reconnected();
  EXPECT_THAT(calls, testing::ElementsAre(std::optional<std::string>("サーバーが接続を閉じた"),
                                          std::optional<std::string>("接続: Connection refused"),
                                          std::optional<std::string>("接続: 接続が時間内に終わらない"),
                                          std::optional<std::string>()));
  EXPECT_FALSE(reporter.status());
  // The count is back to zero, yet the log line below still names 3 failures, so the message has
  // to be built before the reset.
  EXPECT_EQ(reporter.failures(), 0u);
  EXPECT_THAT(ring.texts(kNetTarget),
              testing::Contains("rtl_tcp: サーバー（port=1234）につなぎ直した（3 回の失敗のあと）"));
}

TEST_F(Reporter, FailureWarningsAtOneAndEveryTwentiethAndAgainAfterEachLoss) {
  reporter.report_disconnected("切れた");
  // Numbering the texts makes each one distinct and shows which attempt produced a warning: of 41
  // failures only numbers 1, 20 and 40 are logged.
  for (int i = 1; i <= 41; ++i) reporter.report_reconnect_failed(fmt::format("失敗 {}", i));
  // A new loss restarts the count even though no reconnection came between, so the next failure is
  // again number 1 and is logged, instead of passing silently as number 42.
  reporter.report_disconnected("また切れた");
  reporter.report_reconnect_failed("失敗 A");
  EXPECT_THAT(warnings(),
              testing::ElementsAre("rtl_tcp: サーバー（port=1234）との接続が切れた: 切れた。つなぎ直す",
                                   "rtl_tcp: サーバー（port=1234）につなぎ直せない（1 回目）: 失敗 1",
                                   "rtl_tcp: サーバー（port=1234）につなぎ直せない（20 回目）: 失敗 20",
                                   "rtl_tcp: サーバー（port=1234）につなぎ直せない（40 回目）: 失敗 40",
                                   "rtl_tcp: サーバー（port=1234）との接続が切れた: また切れた。つなぎ直す",
                                   "rtl_tcp: サーバー（port=1234）につなぎ直せない（1 回目）: 失敗 A"));
}

TEST(ReporterWithoutCallback, TracksTheStatusSoALaterCallbackIsNotToldTheCurrentText) {
  ReconnectReporter reporter("SpyServer", 5555);
  reporter.report_disconnected("切れた");
  std::vector<std::optional<std::string>> calls;
  reporter.set_callback([&](std::optional<std::string> s) { calls.push_back(std::move(s)); });
  // The same text was stored while no callback was set, so it counts as unchanged and the new
  // callback stays silent. The different text further down is the first it hears.
  reporter.set_status("切れた");
  EXPECT_TRUE(calls.empty());
  reporter.set_status("別の理由");
  EXPECT_THAT(calls, testing::ElementsAre(std::optional<std::string>("別の理由")));
  // A new callback replaces the old one, which is destroyed.
  auto alive = std::make_shared<int>(0);
  reporter.set_callback([alive](std::optional<std::string>) {});
  // One reference is the local variable and the other is the capture in the stored callback, so a
  // count of 2 shows that no further copy was kept.
  EXPECT_EQ(alive.use_count(), 2);
  // Null is accepted and removes the callback. Its captures are released at once, which matters to
  // owners whose objects the callback refers to.
  reporter.set_callback(nullptr);
  EXPECT_EQ(alive.use_count(), 1);
}

}  // namespace
