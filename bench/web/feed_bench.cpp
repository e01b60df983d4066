// The event feed under load on 127.0.0.1: a console on two runtime threads serving N browsers (clients of our
// own: blocking sockets that read and count frames), the engine's realistic mix published at 1,000 events/s
// (half voice blocks, a tenth waterfall rows of 1,024 bins, the rest frame, data and status records). Reported:
// messages each client received per second, lag warnings, the publisher's longest send; with one client that
// reads nothing among them; memory per idle session. Beside it, a plain Beast broadcaster (one session per
// socket, the same frames queued and written in turn) at the same load. Measured with the console, the clients
// and the peer on the same four cores, the two interleaved, and the ratio printed (key slowest_client_msgs_per_s
// or total_msgs_per_s): bench/ratio.py build/release/bench/web/feed_bench
// BM_FeedRealisticMix/50/iterations:1/real_time=BM_PlainBeastBroadcaster/50/iterations:1/real_time
// --key slowest_client_msgs_per_s --core 2-5 --reps 3

#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../common/frame_event.h"
#include "app_core/app_state.h"
#include "app_core/state.h"
#include "base/log.h"
#include "base/task.h"
#include "web/events/feed.h"
#include "web/events/messages.h"
#include "web/http/router.h"
#include "web/http/server.h"

namespace {

using namespace orvek;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Must not exceed 1,000,000: the senders space events by 1'000'000 / kRate whole microseconds, and
// a spacing of 0 would keep their loops from ever ending.
constexpr int kRate = 1000;            // events per second
// Both the length of the sending loop and the divisor for every reported rate, so the two cannot
// drift apart.
constexpr auto kRun = 2s;              // per measurement
// Handed to the console's event sender. One run sends 2,000 events (1,000 per second for 2 s), so
// this is more than eight times a run.
constexpr std::size_t kChannelSlots = 16'384;

// Builds one round of 100 events that the senders repeat by index. Even positions give 50 audio
// events; positions ending in 1 give 10 waterfall rows, those ending in 3 give 10 status records,
// and those ending in 5, 7 or 9 give 30 frames. At 1,000 events per second a round lasts 100 ms.
std::vector<engine::EngineEvent> realistic_mix() {
  std::vector<engine::EngineEvent> mix;
  const engine::FrameRecord frame = bench::frame_record();
  for (int i = 0; i < 100; ++i) {
    if (i % 2 == 0) {
      mix.push_back(engine::AudioEvent{"radio-1", "down-03", std::vector<std::int16_t>(160, 1200), 0});
    } else if (i % 10 == 1) {
      mix.push_back(engine::WaterfallEvent{"radio-1", 0, 280'000'000, 2'048'000, std::vector<float>(1024, -87.25f)});
    } else if (i % 10 == 3) {
      mix.push_back(engine::RadioStatusEvent{"radio-1", {engine::RadioState::Running{}}, 0.125f, 0, 0, std::nullopt});
    } else {
      mix.push_back(engine::FrameEvent{"radio-1", "down-03", frame});
    }
  }
  return mix;
}

// Resident memory of the whole process in KiB, read word by word from the status file. After a key
// that does not match, the rest of its line is dropped so that the next word read is a key again.
// Returns 0 if the entry is not found.
long rss_kib() {
  std::ifstream f("/proc/self/status");
  std::string key;
  while (f >> key) {
    if (key == "VmRSS:") {
      long v = 0;
      f >> v;
      return v;
    }
    std::getline(f, key);
  }
  return 0;
}

// Opens a blocking loopback connection, or returns -1. The constructor of `Client` does not test
// for that: its write and read then fail, and `ok()` reports it.
int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A WebSocket client of our own: the handshake, then frames counted (pings apart) until `stop`.
class Client {
 public:
  // Connects and completes the handshake before returning, but starts no thread; counting begins
  // with `start()`. With `reads` false the frames sent after the handshake stay unread in the
  // socket.
  Client(std::uint16_t port, bool reads, const std::string& path = "/api/events") : reads_(reads) {
    if (!reads) {
      // The small receive buffer is set before connecting, so it limits the TCP window from the
      // start and the server soon feels that this client is not reading.
      int small = 4096;
      fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      (void)::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
      fd_ = connect_to(port);
    }
    const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\n"
                            "Upgrade: websocket\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                            "Sec-WebSocket-Version: 13\r\n\r\n";
    (void)!::write(fd_, req.data(), req.size());
    std::string head;
    // The response head is read one byte at a time so that nothing past the blank line is
    // consumed. Frames that follow at once are left for `read_loop`, which must begin on a frame
    // boundary.
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && ::read(fd_, &c, 1) == 1) head += c;
    // A failed connection or an early close leaves the head empty or cut short, so this is false
    // for those as well as for a refusal.
    ok_ = head.starts_with("HTTP/1.1 101");
  }
  // The reader must be joined before the descriptor is closed, since it may still be blocked in a
  // read on it.
  ~Client() {
    stop();
    ::close(fd_);
  }
  bool ok() const { return ok_; }
  void start() {
    if (reads_) reader_ = std::thread([this] { read_loop(); });
  }
  // Shutting the socket down wakes a reader blocked in `read`, so the join can finish. A second
  // call, such as the destructor's, finds no joinable thread and does nothing.
  void stop() {
    if (reader_.joinable()) {
      ::shutdown(fd_, SHUT_RDWR);
      reader_.join();
    }
  }
  // Can be read while the reader runs, but the count is final only after `stop()` has joined it.
  std::uint64_t messages() const { return messages_.load(); }

 private:
  // Gathers bytes in one buffer, walks over the complete frames in it, and moves an unfinished
  // tail to the front for the next read. A frame with its header must fit in the 1 MiB buffer:
  // once the buffer is full, the next read asks for 0 bytes, returns 0 and ends the loop.
  void read_loop() {
    std::vector<char> buf(1 << 20);
    std::size_t have = 0;
    for (;;) {
      const ssize_t n = ::read(fd_, buf.data() + have, buf.size() - have);
      if (n <= 0) return;
      have += static_cast<std::size_t>(n);
      std::size_t at = 0;
      for (;;) {
        if (have - at < 2) break;
        const auto* p = reinterpret_cast<const unsigned char*>(buf.data() + at);
        // The low seven bits hold the length itself up to 125; 126 and 127 announce a 16-bit or
        // 64-bit big-endian length. With 126 followed by 0x04 0x10 the payload is 1,040 bytes and
        // the frame 1,044. Frames from a server carry no mask, so no key is skipped.
        std::uint64_t len = p[1] & 0x7f;
        std::size_t head = 2;
        if (len == 126) {
          if (have - at < 4) break;
          len = (std::uint64_t(p[2]) << 8) | p[3];
          head = 4;
        } else if (len == 127) {
          if (have - at < 10) break;
          len = 0;
          for (int i = 0; i < 8; ++i) len = (len << 8) | p[2 + i];
          head = 10;
        }
        // The payload is not here in full yet. `at` stays on the frame's first byte, so its header
        // is parsed again after the next read.
        if (have - at < head + len) break;
        const unsigned op = p[0] & 0x0f;
        // Text and binary opcodes count. Control frames do not, nor do continuation frames (opcode
        // 0), so a fragmented message counts once.
        if (op == 1 || op == 2) messages_.fetch_add(1, std::memory_order_relaxed);
        at += head + len;
      }
      std::memmove(buf.data(), buf.data() + at, have - at);
      have -= at;
    }
  }

  int fd_ = -1;
  bool reads_;
  bool ok_ = false;
  std::thread reader_;
  std::atomic<std::uint64_t> messages_{0};
};

// Publishes the mix at the rate for the run; the longest single send, in microseconds.
double publish(engine::EngineEventSender& events, const std::vector<engine::EngineEvent>& mix, std::uint64_t& sent) {
  const auto start = Clock::now();
  double longest_us = 0;
  for (std::uint64_t i = 0;; ++i) {
    // Due times are computed from the start, not from the previous send, so delays do not add up:
    // after a slow send, the overdue events go out at once. Event 2,000 falls due at exactly 2 s
    // and ends the loop, so 2,000 are sent.
    const auto due = start + i * std::chrono::microseconds(1'000'000 / kRate);
    if (due - start >= kRun) break;
    std::this_thread::sleep_until(due);
    // The copy is made before the clock is read, so only the send itself is timed.
    engine::EngineEvent e = mix[i % mix.size()];
    const auto t0 = Clock::now();
    (void)events.send(std::move(e));
    longest_us = std::max(longest_us, std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    ++sent;
  }
  return longest_us;
}

// A whole console inside this process: application state, a two-thread runtime, the router with
// its feed, and a listener on a free loopback port. Benchmarks publish through `events` and
// connect to `port`. The feed's subscribe callback captures `this`, so the object must stay where
// it was built.
struct Console {
  Console() {
    log::set_console(log::Console::None);
    dir = fs::temp_directory_path() / ("orvek-feed-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    (void)app::write_config_file(dir / "config.json", config::AppConfig{});
    app = std::make_shared<app::AppState>(dir / "config.json", app::PresetSlot(config::PresetList{}));
    rt = std::move(*TaskRuntime::start({.name = "bench", .worker_threads = 2, .max_blocking_threads = 8}));
    built = web::build_router(app, {"127.0.0.1"}, nullptr, nullptr, 0, rt->blocking());
    web::FeedSettings s;
    s.subscribe = [this](app::AppState&) {
      return app::ops::EventReceivers{events.subscribe(), notices.subscribe()};
    };
    s.max_sessions = 256;
    // The feed is installed before the server task is spawned, so it is in place when the first
    // browser connects.
    built.state->feed = std::make_shared<web::FeedHub>(std::move(s));
    auto listener = web::listen_tcp("127.0.0.1", 0);
    port = listener->port();
    task.emplace(spawn(*rt, web::run_web_server_task(std::move(*listener), built.router, built.state->stop.subscribe(),
                                                     {.max_connections = 1024})));
  }
  // The server is told to stop and joined first. The runtime is then destroyed by hand because it
  // is declared before `events`, `notices` and `built`, and would otherwise outlive them. The
  // directory goes last.
  ~Console() {
    built.state->stop.send(true);
    (void)task->blocking_join();
    rt.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path dir;
  std::shared_ptr<app::AppState> app;
  std::unique_ptr<TaskRuntime> rt;
  engine::EngineEventSender events{kChannelSlots};
  Broadcast<app::AppEvent> notices{64};
  web::BuiltRouter built;
  std::uint16_t port = 0;
  std::optional<JoinHandle<void>> task;
};

// Only the first `readers` clients enter the rates, so a stalled client must be last in the list.
// A reader that got all 2,000 messages of a 2 s run shows 1,000 per second, and 50 such readers
// total 50,000. `readers` must be above 0, or the slowest rate stays at its 1e18 start value.
void report(benchmark::State& state, std::vector<std::unique_ptr<Client>>& clients, std::size_t readers,
            std::uint64_t sent, double longest_us, std::size_t lags) {
  double min_rate = 1e18, sum = 0;
  for (std::size_t i = 0; i < readers; ++i) {
    const double r = static_cast<double>(clients[i]->messages()) / std::chrono::duration<double>(kRun).count();
    min_rate = std::min(min_rate, r);
    sum += r;
  }
  state.counters["published_per_s"] = static_cast<double>(sent) / std::chrono::duration<double>(kRun).count();
  state.counters["slowest_client_msgs_per_s"] = min_rate;
  state.counters["total_msgs_per_s"] = sum;
  state.counters["lag_warnings"] = static_cast<double>(lags);
  state.counters["publisher_longest_send_us"] = longest_us;
}

// N clients reading; with `stalled`, one more that reads nothing.
void run_feed(benchmark::State& state, bool stalled) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto mix = realistic_mix();
  for (auto _ : state) {
    // Declared before the clients, so the clients are destroyed first and their sockets are closed
    // before the server shuts down. This also holds for the early return on a failed handshake.
    Console console;
    log::RingSink sink;
    std::vector<std::unique_ptr<Client>> clients;
    for (std::size_t i = 0; i < n; ++i) clients.push_back(std::make_unique<Client>(console.port, true));
    if (stalled) clients.push_back(std::make_unique<Client>(console.port, false));
    for (auto& c : clients) {
      if (!c->ok()) return state.SkipWithError("handshake failed");
      c->start();
    }
    std::uint64_t sent = 0;
    const double longest = publish(console.events, mix, sent);
    // What is still on its way arrives within a moment; the rate counts the run only.
    std::this_thread::sleep_for(200ms);
    // Joins every reader, so the counts no longer change when they are reported.
    for (auto& c : clients) c->stop();
    report(state, clients, n, sent, longest, sink.texts("orvek_app_core::events").size());
  }
}

void BM_FeedRealisticMix(benchmark::State& state) { run_feed(state, false); }
// One iteration is already a complete 2 s run, and each run overwrites the counters, so repeating
// it would only take longer.
BENCHMARK(BM_FeedRealisticMix)->Arg(1)->Arg(10)->Arg(50)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FeedRealisticMixWithOneStalledClient(benchmark::State& state) { run_feed(state, true); }
BENCHMARK(BM_FeedRealisticMixWithOneStalledClient)->Arg(10)->Arg(50)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Memory growth divided by the number of sessions: 8,000 KiB over 200 sessions would give 40. Each
// client has finished its handshake when its constructor returns, so the second reading comes
// after all of them. Server and clients share the process, so the small client objects are counted
// too.
void BM_FeedIdleSessionMemory(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    Console console;
    std::vector<std::unique_ptr<Client>> warm;
    warm.push_back(std::make_unique<Client>(console.port, false));  // first-use allocations of the server
    const long before = rss_kib();
    std::vector<std::unique_ptr<Client>> clients;
    for (std::size_t i = 0; i < n; ++i) clients.push_back(std::make_unique<Client>(console.port, false));
    const long after = rss_kib();
    state.counters["kib_per_idle_session"] = static_cast<double>(after - before) / static_cast<double>(n);
  }
}
BENCHMARK(BM_FeedIdleSessionMemory)->Arg(200)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- the peer: a plain Beast broadcaster of the same frames ----

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

// One peer connection. Its socket is created on a strand, and `queue` and `writing` are touched
// only by handlers on that strand, so they need no lock.
struct PlainSession : std::enable_shared_from_this<PlainSession> {
  explicit PlainSession(asio::ip::tcp::socket s) : ws(std::move(s)) {}
  websocket::stream<beast::tcp_stream> ws;
  std::deque<std::shared_ptr<const web::FeedMessage>> queue;  // bounded by the broadcaster
  bool writing = false;

  // May be called from any thread, since it only posts to the session's strand. The captured
  // pointer keeps the session alive until the handler has run.
  void deliver(std::shared_ptr<const web::FeedMessage> m) {
    asio::post(ws.get_executor(), [self = shared_from_this(), m = std::move(m)]() mutable {
      if (self->queue.size() >= 1024) return;  // a slow reader loses its newest, as a bounded queue does
      self->queue.push_back(std::move(m));
      // A stream allows one write at a time. While one is under way the message just waits, and
      // the completion handler picks it up.
      if (!self->writing) self->write_next();
    });
  }
  // Needs a non-empty queue and no write in progress. The front message stays queued until its
  // write completes, because the buffer only points at its bytes.
  void write_next() {
    writing = true;
    ws.binary(queue.front()->binary);
    ws.async_write(asio::buffer(queue.front()->bytes), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->queue.pop_front();
      if (ec || self->queue.empty()) {
        self->writing = false;
        return;
      }
      self->write_next();
    });
  }
};

struct PlainBroadcaster {
  // Port 0 lets the system choose a free port. The first accept is set up before the two threads
  // begin to run the context.
  PlainBroadcaster() : acceptor(io, {asio::ip::address_v4::loopback(), 0}) {
    port = acceptor.local_endpoint().port();
    accept();
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }
  // Stopping the context makes both `run` calls return without waiting for queued handlers. The
  // threads are joined before any member they use is destroyed.
  ~PlainBroadcaster() {
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
  void accept() {
    // Each accepted socket gets its own strand, which keeps one session's handlers in sequence
    // while two threads run the context.
    acceptor.async_accept(asio::make_strand(io), [this](beast::error_code ec, asio::ip::tcp::socket s) {
      if (ec) return;
      auto session = std::make_shared<PlainSession>(std::move(s));
      session->ws.async_accept([this, session](beast::error_code ec) {
        if (ec) return;
        // Handshakes can complete on either thread while another thread broadcasts, so the list is
        // guarded. A session is listed only once its handshake is done.
        std::lock_guard lock(mutex);
        sessions.push_back(session);
      });
      accept();
    });
  }
  // The event is encoded once and the sessions share the result. The list is copied under the lock
  // and the posting done outside it, so new sessions are not held up meanwhile.
  void broadcast(const engine::EngineEvent& e) {
    auto m = web::engine_event_message(std::make_shared<const engine::EngineEvent>(e));
    std::vector<std::shared_ptr<PlainSession>> copy;
    {
      std::lock_guard lock(mutex);
      copy = sessions;
    }
    for (auto& s : copy) s->deliver(m);
  }
  // Declared first because the work guard and the acceptor are built from it; it is also destroyed
  // last, after the sessions' sockets.
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  asio::ip::tcp::acceptor acceptor;
  std::uint16_t port = 0;
  std::mutex mutex;
  std::vector<std::shared_ptr<PlainSession>> sessions;
  std::vector<std::thread> threads;
};

void BM_PlainBeastBroadcaster(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto mix = realistic_mix();
  for (auto _ : state) {
    PlainBroadcaster peer;
    std::vector<std::unique_ptr<Client>> clients;
    for (std::size_t i = 0; i < n; ++i) clients.push_back(std::make_unique<Client>(peer.port, true, "/"));
    for (auto& c : clients) {
      if (!c->ok()) return state.SkipWithError("handshake failed");
      c->start();
    }
    // A client can see the handshake response before the server's handler has listed its session.
    // Sending waits until all `n` are listed, or the first events would miss some clients.
    while (true) {
      std::lock_guard lock(peer.mutex);
      if (peer.sessions.size() == n) break;
    }
    const auto start = Clock::now();
    double longest_us = 0;
    std::uint64_t sent = 0;
    for (std::uint64_t i = 0;; ++i) {
      const auto due = start + i * std::chrono::microseconds(1'000'000 / kRate);
      if (due - start >= kRun) break;
      std::this_thread::sleep_until(due);
      // The timed part covers copying the event, encoding it and posting to every session, whereas
      // `publish` times the send alone.
      const auto t0 = Clock::now();
      peer.broadcast(mix[i % mix.size()]);
      longest_us = std::max(longest_us, std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      ++sent;
    }
    std::this_thread::sleep_for(200ms);
    for (auto& c : clients) c->stop();
    // The peer has no lag warnings to count, so it reports 0.
    report(state, clients, n, sent, longest_us, 0);
  }
}
BENCHMARK(BM_PlainBeastBroadcaster)->Arg(1)->Arg(10)->Arg(50)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
