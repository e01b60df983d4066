// The TCP sink's sender thread against real peers on 127.0.0.1 (Python's socket module and listeners of the
// test's own), and against scripted sockets where the operating system cannot be made to fail on cue. Time runs
// on a clock the test moves; nothing here sleeps.

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "base/build_paths.h"
#include "base/log.h"
#include "engine/jsonl.h"
#include "engine/tcp_sink.h"
#include "engine/tests/tcp_sink_fixture.h"

namespace orvek::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::is_connected;
using testing::is_not_connected;
using testing::LoopbackPort;
using testing::read_lines;
using testing::seams_on;
using testing::sink_config;
using testing::StatusWatch;
using testing::TestClock;
using testing::wrap_net;

// Fake times (since the clock's start) of the sender's attempts, as the wrapped resolver or connect saw them.
struct Attempts {
  Unbounded<std::chrono::nanoseconds> times;
  std::chrono::nanoseconds next() {
    auto t = times.receiver.recv_until(std::chrono::steady_clock::now() + 60s);
    return t ? *t : std::chrono::nanoseconds(-1);
  }
};

FrameRecord frame(std::uint64_t si) {
  FrameRecord r;
  r.ts = "2024-05-01T12:34:56.789+09:00";
  r.radio = "r1";
  r.ch = "下り1";
  r.dir = config::Direction::Down;
  r.freq_hz = 280'012'500;
  r.si = si;
  r.kind = FrameKind::Data;
  r.slot = 5;
  r.subframes = {0, 0, 1};
  r.midamble = 0.95f;
  r.gridlock = 0.5f;
  r.amp_ratio = 1.0f;
  r.timing_off = -3;
  r.code_ok = true;
  r.corrected = 1;
  r.fec_bits = 2;
  r.raw_hex = std::string(84, '0');
  r.payload_hex = std::string(84, 'a');
  return r;
}

DataRecord message(std::uint64_t si) {
  DataRecord r;
  r.ts = "2024-05-01T12:34:56.789+09:00";
  r.radio = "r1";
  r.ch = "c";
  r.dir = RecordDir::Common;
  r.si = si;
  r.kind = "call_setup";
  r.summary = "呼出";
  r.detail = json::Value(json::Object{{"a", json::Value(std::uint64_t{1})}});
  return r;
}

std::vector<std::string> log_texts(const log::RingSink& logs) { return logs.texts(kTcpSinkLog); }

// ---- what reaches the peer ----

TEST(TcpSinkPeer, APythonReaderGetsOnlyTheFrameLinesByteForByteAsTheFramesFileHoldsThem) {
  log::RingSink logs;
  char pattern[] = "/tmp/orvek-tcp-sink-XXXXXX";
  const fs::path dir = ::mkdtemp(pattern);
  const std::string script = std::string(build_paths::source_dir) + "/src/engine/tests/tcp_line_reader.py";
  FILE* reader = ::popen(("/usr/bin/python3 " + script + " lines 3").c_str(), "r");
  ASSERT_NE(reader, nullptr);
  char port_text[32] = {};
  ASSERT_NE(std::fgets(port_text, sizeof port_text, reader), nullptr);
  const auto port = static_cast<std::uint16_t>(std::stoi(port_text));

  auto slot = std::make_shared<TcpSinkSlot>();
  EngineEventSender events(1024);
  StatusWatch watch(events);
  std::optional<TcpSinkHandle> sink =
      start_tcp_sink(sink_config("127.0.0.1", port, /*frames=*/true, /*events=*/false), slot, events);
  auto up = watch.next();
  ASSERT_TRUE(up);
  EXPECT_EQ(*up, (TcpSinkStatusEvent{fmt::format("127.0.0.1:{}", port), true, std::nullopt, 0}));

  // What the recorder does per record: the file line, then the same text to the sink.
  JsonlWriter files(dir, 3, std::make_shared<ManualClock>(ZonedTime::at(1'714'534'496, 0, TimeZone::fixed(9 * 3600))));
  for (std::uint64_t i = 0; i < 3; ++i) {
    const std::string f = frames_line(frame(100 + i));
    ASSERT_FALSE(files.append_line("down1", JsonlKind::Frames, f));
    forward_to_tcp_sink(*slot, "frames", f);
    const std::string e = events_line(message(200 + i));
    ASSERT_FALSE(files.append_line("down1", JsonlKind::Events, e));
    forward_to_tcp_sink(*slot, "events", e);
    forward_to_tcp_sink(*slot, "stats", "{\"ts\":\"2024-05-01T12:34:56.789+09:00\",\"frames\":1}");
  }
  std::string got;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, reader)) got.append(buf, n);
  EXPECT_EQ(::pclose(reader), 0);

  std::string frames_file;
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.path().string().ends_with(".frames.jsonl")) {
      std::ifstream in(entry.path(), std::ios::binary);
      frames_file.assign(std::istreambuf_iterator<char>(in), {});
    }
  ASSERT_FALSE(frames_file.empty());
  EXPECT_EQ(got, frames_file);

  stop_tcp_sink(sink);
  EXPECT_EQ(watch.next(), (TcpSinkStatusEvent{fmt::format("127.0.0.1:{}", port), false, "止めた", 0}));
  EXPECT_EQ(log_texts(logs), std::vector<std::string>{fmt::format("TCP の送り先 127.0.0.1:{} につないだ", port)});
  fs::remove_all(dir);
}

TEST(TcpSinkPeer, LinesOfManyProducersArriveWholeInEachProducersOrderOrAreCountedAsDropped) {
  LoopbackPort port;
  port.listen();
  auto slot = std::make_shared<TcpSinkSlot>();
  EngineEventSender events(1024);
  StatusWatch watch(events);
  std::optional<TcpSinkHandle> sink = start_tcp_sink(sink_config("127.0.0.1", port.port()), slot, events);
  const int peer = port.accept();
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(watch.next(is_connected));

  constexpr int kProducers = 4, kLines = 400;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([&slot, p] {
      for (int i = 0; i < kLines; ++i)
        forward_to_tcp_sink(*slot, p % 2 ? "events" : "frames",
                            fmt::format("{{\"p\":{},\"i\":{},\"pad\":\"{}\"}}", p, i, std::string(200, 'x')));
    });
  for (auto& t : producers) t.join();
  const std::uint64_t dropped = tcp_sink_dropped(*slot, sink->generation);
  // An end mark, offered until the queue has room for it.
  std::uint64_t extra = 0;
  for (;; ++extra) {
    forward_to_tcp_sink(*slot, "frames", "end");
    if (tcp_sink_dropped(*slot, sink->generation) == dropped + extra) break;
  }

  std::string got;
  char buf[65536];
  while (!got.ends_with("end\n")) {
    const ssize_t n = ::recv(peer, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<std::size_t>(n));
  }
  std::map<int, int> last;
  std::size_t count = 0;
  std::istringstream in(got);
  for (std::string line; std::getline(in, line) && line != "end";) {
    int p = -1, i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "{\"p\":%d,\"i\":%d,", &p, &i), 2) << line;
    ASSERT_EQ(line, fmt::format("{{\"p\":{},\"i\":{},\"pad\":\"{}\"}}", p, i, std::string(200, 'x')));
    auto [it, fresh] = last.try_emplace(p, i);
    if (!fresh) {
      EXPECT_GT(i, it->second) << "producer " << p;
      it->second = i;
    }
    ++count;
  }
  EXPECT_EQ(count + dropped, static_cast<std::size_t>(kProducers * kLines));
  stop_tcp_sink(sink);
  ::close(peer);
}

// ---- connecting, failing and reconnecting ----

TEST(TcpSinkReconnect, LinesQueuedBeforeAConnectionAreNotSentAndAfterALossTheDelayStartsAgainAtOneSecond) {
  log::RingSink logs;
  auto clock = std::make_shared<TestClock>();
  auto seams = seams_on(clock);
  auto port = std::make_shared<LoopbackPort>();
  auto slot = std::make_shared<TcpSinkSlot>();
  auto attempts = std::make_shared<Attempts>();
  auto count = std::make_shared<std::atomic<int>>(0);
  wrap_net(*seams, [=](sdr::NetSeams& net) {
    net.connect = [=, real = net.connect](const sdr::SocketAddress& a, std::chrono::nanoseconds budget) {
      (void)attempts->times.sender.try_send(clock->elapsed());
      if (count->fetch_add(1) == 3) {
        // The last line before the connection is made: queued, then never sent.
        forward_to_tcp_sink(*slot, "frames", "during the attempt");
        port->listen();
      }
      return real(a, budget);
    };
  });
  EngineEventSender events(16384);
  StatusWatch watch(events);
  const std::string target = fmt::format("127.0.0.1:{}", port->port());
  std::optional<TcpSinkHandle> sink = start_tcp_sink(sink_config("127.0.0.1", port->port()), slot, events, seams);

  EXPECT_EQ(watch.next(), (TcpSinkStatusEvent{target, false, "Connection refused", 0}));
  for (int i = 0; i < 5; ++i) forward_to_tcp_sink(*slot, "frames", "while refused");
  auto up = watch.next(is_connected);
  ASSERT_TRUE(up);
  EXPECT_EQ(*up, (TcpSinkStatusEvent{target, true, std::nullopt, 0}));
  for (auto want : {0s, 1s, 3s, 7s}) EXPECT_EQ(attempts->next(), want);

  const int peer = port->accept();
  ASSERT_GE(peer, 0);
  for (int i = 0; i < 5; ++i) forward_to_tcp_sink(*slot, "events", fmt::format("late-{}", i));
  EXPECT_EQ(read_lines(peer, 5), "late-0\nlate-1\nlate-2\nlate-3\nlate-4\n");

  // The peer goes and nobody listens any more: the sender notices at a send, then retries 1, 2, 4 s apart.
  port->close();
  ::close(peer);
  std::optional<TcpSinkStatusEvent> down;
  for (int i = 0; i < 2000 && !down; ++i) {
    forward_to_tcp_sink(*slot, "frames", "into the void");
    down = watch.within(20ms);
    if (down && down->connected) down.reset();
  }
  ASSERT_TRUE(down);
  ASSERT_TRUE(down->last_error);
  EXPECT_TRUE(*down->last_error == "Broken pipe" || *down->last_error == "Connection reset by peer")
      << *down->last_error;
  const auto t1 = attempts->next(), t2 = attempts->next(), t3 = attempts->next();
  EXPECT_EQ(t2 - t1, 2s);
  EXPECT_EQ(t3 - t2, 4s);
  stop_tcp_sink(sink);

  // One warning per outage; the refused retries after the loss add none.
  EXPECT_EQ(log_texts(logs), (std::vector<std::string>{
                                 fmt::format("TCP の送り先 {} につながらない: Connection refused", target),
                                 fmt::format("TCP の送り先 {} につないだ", target),
                                 fmt::format("TCP の送り先 {} につながらない: {}", target, *down->last_error),
                             }));
}

TEST(TcpSinkReconnect, AHostThatDoesNotResolveGivesTheResolversTextAndRetriesAfterGrowingDelays) {
  log::RingSink logs;
  const std::string host = "no-such-host.invalid";
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), "35263", &hints, &found);
  ASSERT_NE(rc, 0);
  const std::string resolver_text = rc == EAI_SYSTEM ? std::string(std::strerror(errno)) : ::gai_strerror(rc);

  auto clock = std::make_shared<TestClock>();
  auto seams = seams_on(clock);
  auto attempts = std::make_shared<Attempts>();
  wrap_net(*seams, [=](sdr::NetSeams& net) {
    net.resolve = [=, real = net.resolve](const std::string& h, std::uint16_t p) {
      (void)attempts->times.sender.try_send(clock->elapsed());
      return real(h, p);
    };
  });
  auto slot = std::make_shared<TcpSinkSlot>();
  EngineEventSender events(16384);
  StatusWatch watch(events);
  std::optional<TcpSinkHandle> sink = start_tcp_sink(sink_config(host, 35263), slot, events, seams);
  EXPECT_EQ(watch.next(), (TcpSinkStatusEvent{host + ":35263", false, resolver_text, 0}));

  std::vector<std::chrono::nanoseconds> gaps;
  auto previous = attempts->next();
  EXPECT_EQ(previous, 0s);
  for (int i = 0; i < 7; ++i) {
    const auto t = attempts->next();
    gaps.push_back(t - previous);
    previous = t;
  }
  EXPECT_EQ(gaps, (std::vector<std::chrono::nanoseconds>{1s, 2s, 4s, 8s, 16s, 30s, 30s}));
  // While it waits, a status at least every 10 s, all alike.
  auto later = watch.next();
  ASSERT_TRUE(later);
  EXPECT_EQ(*later, (TcpSinkStatusEvent{host + ":35263", false, resolver_text, 0}));
  stop_tcp_sink(sink);
  EXPECT_EQ(log_texts(logs), std::vector<std::string>{
                                 fmt::format("TCP の送り先 {}:35263 につながらない: {}", host, resolver_text)});
}

TEST(TcpSinkReconnect, APeerThatReadsTenLinesAndClosesIsLeftAndTheSinkConnectsAgain) {
  log::RingSink logs;
  auto clock = std::make_shared<TestClock>();
  LoopbackPort port;
  port.listen();
  const std::string target = fmt::format("127.0.0.1:{}", port.port());
  auto slot = std::make_shared<TcpSinkSlot>();
  EngineEventSender events(16384);
  StatusWatch watch(events);
  std::optional<TcpSinkHandle> sink =
      start_tcp_sink(sink_config("127.0.0.1", port.port()), slot, events, seams_on(clock));
  const int first = port.accept();
  ASSERT_GE(first, 0);
  ASSERT_TRUE(watch.next(is_connected));
  std::string sent;
  for (int i = 0; i < 10; ++i) {
    forward_to_tcp_sink(*slot, "frames", fmt::format("line-{}", i));
    sent += fmt::format("line-{}\n", i);
  }
  EXPECT_EQ(read_lines(first, 10), sent);
  ::close(first);

  std::optional<TcpSinkStatusEvent> down;
  for (int i = 0; i < 2000 && !down; ++i) {
    forward_to_tcp_sink(*slot, "frames", "after the close");
    down = watch.within(20ms);
    if (down && down->connected) down.reset();
  }
  ASSERT_TRUE(down);
  EXPECT_FALSE(down->connected);
  ASSERT_TRUE(down->last_error);
  EXPECT_EQ(log_texts(logs).back(), fmt::format("TCP の送り先 {} につながらない: {}", target, *down->last_error));

  const int second = port.accept();
  ASSERT_GE(second, 0);
  auto up = watch.next(is_connected);
  ASSERT_TRUE(up);
  EXPECT_EQ(*up, (TcpSinkStatusEvent{target, true, std::nullopt, 0}));
  forward_to_tcp_sink(*slot, "events", "again");
  EXPECT_EQ(read_lines(second, 1), "again\n");
  stop_tcp_sink(sink);
  ::close(second);
  EXPECT_EQ(log_texts(logs).size(), 3u);  // connected, lost, connected
}

TEST(TcpSinkReconnect, APeerThatNeverReadsKeepsTheSinkConnectedWhileLinesAreCountedAsDropped) {
  auto clock = std::make_shared<TestClock>();
  LoopbackPort port;
  port.listen();
  auto slot = std::make_shared<TcpSinkSlot>();
  EngineEventSender events(16384);
  StatusWatch watch(events);
  std::optional<TcpSinkHandle> sink =
      start_tcp_sink(sink_config("127.0.0.1", port.port()), slot, events, seams_on(clock));
  const int peer = port.accept();
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(watch.next(is_connected));

  // Far more than the socket buffers and the queue hold together: the sender ends up stuck in a send, the queue
  // full behind it.
  const std::string big(64 * 1024, 'x');
  for (int i = 0; i < 2000; ++i) forward_to_tcp_sink(*slot, "frames", big);
  const std::uint64_t dropped = tcp_sink_dropped(*slot, sink->generation);
  EXPECT_GT(dropped, 1000u);
  for (int i = 0; i < 5; ++i) forward_to_tcp_sink(*slot, "frames", big);
  EXPECT_EQ(tcp_sink_dropped(*slot, sink->generation), dropped + 5);

  // Every 10 s a status: still connected, the count as it stands.
  for (int round = 0; round < 2; ++round) {
    while (watch.poll()) {
    }
    clock->advance(10s);
    auto s = watch.next();
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->connected);
    EXPECT_EQ(s->last_error, std::nullopt);
    EXPECT_EQ(s->dropped, dropped + 5);
  }
  stop_tcp_sink(sink);
  // The stop cut off what the queue held behind the line stuck in its send (the buffers, growing, may have taken
  // a few more meanwhile).
  const auto last = watch.next(is_not_connected);
  ASSERT_TRUE(last);
  EXPECT_GT(last->dropped, dropped + 5 + kTcpSinkQueueLines / 2);
  EXPECT_LE(last->dropped, dropped + 5 + kTcpSinkQueueLines + 1);
  ::close(peer);
}

// ---- failures the operating system does not give on cue ----

// A connected socket that answers sends from a script and records what it was given.
struct Script {
  std::mutex mutex;
  std::condition_variable offered_more;
  std::deque<sdr::IoResult<std::size_t>> sends;  // an empty script takes everything
  std::vector<std::string> offered;
  std::optional<sdr::IoError> timeout_failure;
  std::atomic<int> closed{0};
};

class ScriptedSocket final : public sdr::TcpSocket {
 public:
  explicit ScriptedSocket(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  ~ScriptedSocket() override { s_->closed.fetch_add(1); }
  sdr::IoResult<std::size_t> recv(std::span<std::uint8_t>) override { return std::size_t{0}; }
  sdr::IoResult<std::size_t> send(std::span<const std::uint8_t> bytes) override {
    std::lock_guard lock(s_->mutex);
    s_->offered.emplace_back(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    s_->offered_more.notify_all();
    if (s_->sends.empty()) return bytes.size();
    auto r = std::move(s_->sends.front());
    s_->sends.pop_front();
    return r;
  }
  sdr::IoResult<void> set_recv_timeout(std::chrono::nanoseconds) override { return {}; }
  sdr::IoResult<void> set_send_timeout(std::chrono::nanoseconds) override {
    if (s_->timeout_failure) return std::unexpected(*s_->timeout_failure);
    return {};
  }
  sdr::IoResult<void> set_nodelay() override { return std::unexpected(sdr::os_error(EOPNOTSUPP)); }
  void shutdown_both() override {}

 private:
  std::shared_ptr<Script> s_;
};

// A resolver that gives `addresses` addresses and a connect that always gives a scripted socket; it notes in
// which attempt each connect came.
struct ScriptedNet {
  std::shared_ptr<Script> script = std::make_shared<Script>();
  std::shared_ptr<std::atomic<int>> attempts = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> connects = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> first_attempt_connects = std::make_shared<std::atomic<int>>(0);

  std::shared_ptr<TcpSinkSeams> seams(std::shared_ptr<TestClock> clock, std::size_t addresses) {
    auto s = seams_on(clock);
    wrap_net(*s, [&](sdr::NetSeams& net) {
      net.resolve = [addresses, attempts = attempts](const std::string&, std::uint16_t) {
        attempts->fetch_add(1);
        return sdr::IoResult<std::vector<sdr::SocketAddress>>(std::vector<sdr::SocketAddress>(addresses));
      };
      net.connect = [script = script, attempts = attempts, connects = connects,
                     first = first_attempt_connects](const sdr::SocketAddress&, std::chrono::nanoseconds) {
        connects->fetch_add(1);
        if (attempts->load() == 1) first->fetch_add(1);
        return sdr::IoResult<std::unique_ptr<sdr::TcpSocket>>(std::make_unique<ScriptedSocket>(script));
      };
    });
    return s;
  }
};

TEST(TcpSinkFailures, AFailedAttemptNamesWhyAndTriesNoFurtherAddressOnceTheSendTimeOutCannotBeSet) {
  struct Case {
    std::string name;
    std::size_t addresses;
    std::optional<sdr::IoError> timeout_failure;
    std::string last_error;
    int connects;
  } cases[] = {
      {"no address", 0, std::nullopt, "h:5 の宛先が見つからない", 0},
      {"send time-out refused", 2, sdr::IoError{sdr::IoErrorKind::other, "Invalid argument"}, "Invalid argument", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log::RingSink logs;
    ScriptedNet net;
    net.script->timeout_failure = c.timeout_failure;
    auto slot = std::make_shared<TcpSinkSlot>();
    EngineEventSender events(16384);
    StatusWatch watch(events);
    std::optional<TcpSinkHandle> sink =
        start_tcp_sink(sink_config("h", 5), slot, events, net.seams(std::make_shared<TestClock>(), c.addresses));
    EXPECT_EQ(watch.next(), (TcpSinkStatusEvent{"h:5", false, c.last_error, 0}));
    stop_tcp_sink(sink);
    EXPECT_EQ(net.first_attempt_connects->load(), c.connects);
    EXPECT_EQ(net.script->closed.load(), net.connects->load());  // every socket made was closed again
    EXPECT_EQ(log_texts(logs).front(), fmt::format("TCP の送り先 h:5 につながらない: {}", c.last_error));
  }
}

TEST(TcpSinkFailures, ASendRepeatsOnWouldBlockTimeOutAndInterruptAndEachLineIsOneBuffer) {
  ScriptedNet net;
  using sdr::IoError;
  using sdr::IoErrorKind;
  {
    std::lock_guard lock(net.script->mutex);
    net.script->sends = {std::unexpected(IoError{IoErrorKind::would_block, "Resource temporarily unavailable"}),
                         std::unexpected(IoError{IoErrorKind::timed_out, "Connection timed out"}),
                         std::unexpected(IoError{IoErrorKind::interrupted, "Interrupted system call"}),
                         std::size_t{2}};
  }
  auto slot = std::make_shared<TcpSinkSlot>();
  EngineEventSender events(16384);
  StatusWatch watch(events);
  std::optional<TcpSinkHandle> sink =
      start_tcp_sink(sink_config("h", 5), slot, events, net.seams(std::make_shared<TestClock>(), 1));
  ASSERT_TRUE(watch.next(is_connected));
  forward_to_tcp_sink(*slot, "frames", "abcd");
  forward_to_tcp_sink(*slot, "events", "ef");
  forward_to_tcp_sink(*slot, "frames", "end");
  // The last line is sent once the script is through; a stop then ends the sender.
  {
    std::unique_lock lock(net.script->mutex);
    ASSERT_TRUE(net.script->offered_more.wait_for(lock, 60s, [&] {
      return !net.script->offered.empty() && net.script->offered.back() == "end\n";
    }));
  }
  stop_tcp_sink(sink);
  EXPECT_EQ(net.script->offered, (std::vector<std::string>{"abcd\n", "abcd\n", "abcd\n", "abcd\n", "cd\n", "ef\n",
                                                           "end\n"}));
}

TEST(TcpSinkFailures, ASendThatFailsOrTakesNothingLosesTheConnection) {
  struct Case {
    std::string name;
    sdr::IoResult<std::size_t> send;
    std::string last_error;
  } cases[] = {
      {"reset", std::unexpected(sdr::os_error(ECONNRESET)), "Connection reset by peer"},
      {"nothing taken", std::size_t{0}, "failed to write whole buffer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log::RingSink logs;
    ScriptedNet net;
    {
      std::lock_guard lock(net.script->mutex);
      net.script->sends = {c.send};
    }
    auto slot = std::make_shared<TcpSinkSlot>();
    EngineEventSender events(16384);
    StatusWatch watch(events);
    std::optional<TcpSinkHandle> sink =
        start_tcp_sink(sink_config("h", 5), slot, events, net.seams(std::make_shared<TestClock>(), 1));
    ASSERT_TRUE(watch.next(is_connected));
    forward_to_tcp_sink(*slot, "frames", "x");
    EXPECT_EQ(watch.next(), (TcpSinkStatusEvent{"h:5", false, c.last_error, 0}));
    // Connected again at once (the scripted peer always answers), without a stale error.
    EXPECT_EQ(watch.next(is_connected), (TcpSinkStatusEvent{"h:5", true, std::nullopt, 0}));
    stop_tcp_sink(sink);
    const auto texts = log_texts(logs);
    ASSERT_GE(texts.size(), 2u);
    EXPECT_EQ(texts[1], "TCP の送り先 h:5 につながらない: " + c.last_error);
    EXPECT_GE(net.script->closed.load(), 1);
  }
}

// ---- stopping ----

TEST(TcpSinkStop, AnIdleSenderEndsAtOnceConnectedOrWaitingToReconnect) {
  for (bool listening : {true, false}) {
    SCOPED_TRACE(listening ? "connected" : "waiting to reconnect");
    log::RingSink logs;
    LoopbackPort port;
    if (listening) port.listen();
    auto slot = std::make_shared<TcpSinkSlot>();
    EngineEventSender events(16384);
    StatusWatch watch(events);
    std::optional<TcpSinkHandle> sink = start_tcp_sink(sink_config("127.0.0.1", port.port()), slot, events);
    const auto first = watch.next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->connected, listening);
    forward_to_tcp_sink(*slot, "frames", "one");
    stop_tcp_sink(sink);
    EXPECT_EQ(watch.next(), (TcpSinkStatusEvent{fmt::format("127.0.0.1:{}", port.port()), false, "止めた", 0}));
    for (const auto& t : log_texts(logs)) EXPECT_EQ(t.find("止まりきらない"), std::string::npos) << t;
  }
}

// Real time slowed by a factor, so that the stop's bounds hold on a machine however busy.
class SlowedClock final : public MonotonicClock {
 public:
  explicit SlowedClock(int factor) : factor_(factor) {}
  time_point now() const override { return time_point((std::chrono::steady_clock::now() - start_) / factor_); }
  void sleep_for(std::chrono::nanoseconds d) override { std::this_thread::sleep_for(d); }

 private:
  const int factor_;
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// Lines queued when the sink stops still go out to a peer that reads; to one that stops reading, they are
// counted as dropped once the stop's time is up. Either way every line is sent whole or counted.
TEST(TcpSinkStop, AStopSendsWhatIsQueuedAndCountsWhatCouldNotGo) {
  for (bool reading : {true, false}) {
    SCOPED_TRACE(reading ? "the peer reads" : "the peer never reads");
    LoopbackPort port;
    port.listen();
    auto slot = std::make_shared<TcpSinkSlot>();
    EngineEventSender events(16384);
    StatusWatch watch(events);
    // 32 MiB through a reader can take longer than the stop's two seconds on a loaded machine: that case runs on
    // a clock slowed fiftyfold. Without a reader the sender leaves its send at the next send time-out once the
    // stop is asked, which a busy machine under ThreadSanitizer can make later than the stop waits for it: that
    // case runs on a clock slowed fourfold, so the count is the sender's final one.
    auto seams = std::make_shared<TcpSinkSeams>(*system_tcp_sink_seams());
    auto net = std::make_shared<sdr::NetSeams>(*sdr::system_net());
    net->clock = std::make_shared<SlowedClock>(reading ? 50 : 4);
    seams->net = net;
    std::optional<TcpSinkHandle> sink =
        start_tcp_sink(sink_config("127.0.0.1", port.port()), slot, events, seams);
    const int peer = port.accept();
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(watch.next(is_connected));
    // Far more than the socket buffers hold: the sender is stuck in a send, the queue behind it, at the stop.
    constexpr int kLines = 250;
    const std::string pad(128 * 1024, 'x');
    for (int i = 0; i < kLines; ++i) forward_to_tcp_sink(*slot, "frames", fmt::format("{:03} {}", i, pad));
    ASSERT_EQ(tcp_sink_dropped(*slot, sink->generation), 0u);

    std::string got;
    std::thread reader;
    if (reading) reader = std::thread([&] { got = read_lines(peer, SIZE_MAX); });
    stop_tcp_sink(sink);
    const auto last = watch.next(is_not_connected);
    if (reader.joinable()) reader.join();
    else got = read_lines(peer, SIZE_MAX);  // what the buffers held, up to the close
    ::close(peer);
    ASSERT_TRUE(last);
    std::size_t whole = 0;
    for (std::size_t at = 0, end; (end = got.find('\n', at)) != std::string::npos; at = end + 1, ++whole)
      ASSERT_EQ(got.substr(at, 4), fmt::format("{:03} ", whole)) << "line " << whole;
    EXPECT_EQ(whole + last->dropped, std::size_t{kLines});
    if (reading) EXPECT_EQ(last->dropped, 0u);
    else EXPECT_GT(last->dropped, 0u);
  }
}

TEST(TcpSinkStop, ASenderInsideAConnectAttemptIsLetGoAndEndsLaterOnItsOwn) {
  log::RingSink logs;
  // A listener whose backlog is full: a further connect is never answered.
  LoopbackPort port;
  port.listen(0);
  const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port.port());
  ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

  auto clock = std::make_shared<TestClock>();
  clock->instant_sleeps = true;  // the stop's 1.8 s pass at once
  Unbounded<int> entered;
  Unbounded<int> ended;
  auto seams = seams_on(clock);
  wrap_net(*seams, [&](sdr::NetSeams& net) {
    net.connect = [real = net.connect, tx = entered.sender](const sdr::SocketAddress& addr,
                                                            std::chrono::nanoseconds budget) mutable {
      (void)tx.try_send(1);
      return real(addr, budget);
    };
  });
  // Told when the thread lets go of the seams, its last hold on anything of the test.
  std::shared_ptr<const TcpSinkSeams> watched(new TcpSinkSeams(*seams), [tx = ended.sender](const TcpSinkSeams* p) mutable {
    delete p;
    (void)tx.try_send(1);
  });
  seams.reset();

  auto slot = std::make_shared<TcpSinkSlot>();
  std::optional<TcpSinkHandle> sink;
  {
    EngineEventSender events(16384);
    StatusWatch watch(events);
    sink = start_tcp_sink(sink_config("127.0.0.1", port.port()), slot, events, std::move(watched));
    ASSERT_TRUE(entered.receiver.recv_until(std::chrono::steady_clock::now() + 60s));
    forward_to_tcp_sink(*slot, "frames", "never sent");
    stop_tcp_sink(sink);
    EXPECT_EQ(watch.next(), (TcpSinkStatusEvent{fmt::format("127.0.0.1:{}", port.port()), false, "止めた", 0}));
    EXPECT_EQ(log_texts(logs), std::vector<std::string>{"TCP の送信スレッドが止まりきらないので、待たずに手放す"});
  }
  // The engine's side is gone (events, handle); the thread ends once its attempt is over and touches nothing
  // freed on the way.
  EXPECT_TRUE(ended.receiver.recv_until(std::chrono::steady_clock::now() + 60s));
  EXPECT_EQ(log_texts(logs).size(), 1u);
  EXPECT_FALSE(slot->link.has_value());
  ::close(filler);
}

}  // namespace
}  // namespace orvek::engine
