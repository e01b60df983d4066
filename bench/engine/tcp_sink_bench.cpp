// The TCP sink: the cost of one offer from a recorder (room in the queue, and a full queue that drops), and lines
// per second carried from forward_to_tcp_sink to a Python reader on 127.0.0.1, one send call per line, beside
// socat pushing the same lines from a file to the same reader (large writes: the ceiling of the path). The reader
// times from its first byte to the close. Goals: at least 100 k lines/s, an offer of at most 300 ns. Measured with
// the sender, the reader and socat on the same three cores, interleaved, and the ratio to socat printed:
// bench/ratio.py build/release/bench/engine/tcp_sink_bench
// BM_TcpSinkToPythonReader/iterations:1/repeats:3=BM_SocatToPythonReader/iterations:1/repeats:3 --key lines_per_s
// --core 2-4 --reps 3

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "base/build_paths.h"
#include "engine/jsonl.h"
#include "engine/tcp_sink.h"
#include "../common/frame_event.h"

namespace {

using namespace orvek;
using namespace orvek::engine;
namespace fs = std::filesystem;

const std::string& line() {
  static const std::string l = frames_line(bench::frame_record());
  return l;
}

struct HandFilled {
  HandFilled() {
    auto [tx, rx] = Bounded<TcpLine>(kTcpSinkQueueLines);
    lines = std::move(rx);
    slot.link = TcpSinkSlot::Link{std::move(tx), std::make_shared<std::atomic<std::uint64_t>>(0), 1, true, true};
  }
  TcpSinkSlot slot;
  Receiver<TcpLine> lines;
};

void BM_TcpSinkOffer_Room(benchmark::State& state) {
  HandFilled f;
  std::size_t queued = 0;
  for (auto _ : state) {
    forward_to_tcp_sink(f.slot, "frames", line());
    if (++queued == kTcpSinkQueueLines) {
      state.PauseTiming();
      while (f.lines.try_recv()) {
      }
      queued = 0;
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_TcpSinkOffer_Room);

void BM_TcpSinkOffer_FullDrops(benchmark::State& state) {
  HandFilled f;
  for (std::size_t i = 0; i < kTcpSinkQueueLines; ++i) forward_to_tcp_sink(f.slot, "frames", line());
  for (auto _ : state) forward_to_tcp_sink(f.slot, "frames", line());
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_TcpSinkOffer_FullDrops);

void BM_TcpSinkOffer_NoSink(benchmark::State& state) {
  TcpSinkSlot slot;
  for (auto _ : state) forward_to_tcp_sink(slot, "frames", line());
}
BENCHMARK(BM_TcpSinkOffer_NoSink);

// ---- to a Python reader ----

constexpr std::size_t kLines = 200'000;

struct Reader {
  Reader() {
    const std::string script = std::string(build_paths::source_dir) + "/src/engine/tests/tcp_line_reader.py";
    pipe = ::popen(("/usr/bin/python3 " + script + " count").c_str(), "r");
    char text[32] = {};
    if (pipe && std::fgets(text, sizeof text, pipe)) port = static_cast<std::uint16_t>(std::atoi(text));
  }
  // Lines per second as the reader measured them, and the lines it got.
  std::pair<double, std::uint64_t> result() {
    std::uint64_t lines = 0, bytes = 0;
    double seconds = 0;
    if (std::fscanf(pipe, "%lu %lu %lf", &lines, &bytes, &seconds) != 3) seconds = 0;
    ::pclose(pipe);
    return {seconds > 0 ? static_cast<double>(lines) / seconds : 0.0, lines};
  }
  FILE* pipe = nullptr;
  std::uint16_t port = 0;
};

void BM_TcpSinkToPythonReader(benchmark::State& state) {
  for (auto _ : state) {
    Reader reader;
    if (reader.port == 0) {
      state.SkipWithError("the Python reader did not start");
      return;
    }
    auto slot = std::make_shared<TcpSinkSlot>();
    EngineEventSender events(1024);
    auto rx = events.subscribe();
    config::TcpSinkConfig c;
    c.enabled = true;
    c.port = reader.port;
    std::optional<TcpSinkHandle> sink = start_tcp_sink(c, slot, events);
    for (;;) {  // connected
      auto e = rx.recv();
      if (!e) break;
      if (const auto* s = std::get_if<TcpSinkStatusEvent>(e->get()); s && s->connected) break;
    }
    // Every line offered again until the queue took it: the sender, not the offer, sets the pace.
    std::uint64_t retries = 0;
    for (std::size_t i = 0; i < kLines; ++i) {
      for (;;) {
        const std::uint64_t before = tcp_sink_dropped(*slot, sink->generation);
        forward_to_tcp_sink(*slot, "frames", line());
        if (tcp_sink_dropped(*slot, sink->generation) == before) break;
        ++retries;
        std::this_thread::yield();
      }
    }
    stop_tcp_sink(sink);
    auto [rate, lines] = reader.result();
    state.counters["lines_per_s"] = rate;
    state.counters["lines"] = static_cast<double>(lines);
    state.counters["full_offers"] = static_cast<double>(retries);
  }
}
BENCHMARK(BM_TcpSinkToPythonReader)->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);

// The same run to a reader thread of ours that takes what is there with large receives: the sender's own pace.
void BM_TcpSinkToLoopbackReader(benchmark::State& state) {
  for (auto _ : state) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      state.SkipWithError("no listener");
      return;
    }
    std::uint64_t got_lines = 0;
    double seconds = 0;
    std::thread reader([&] {
      const int fd = ::accept(listener, nullptr, nullptr);
      std::vector<char> buf(1 << 20);
      std::optional<std::chrono::steady_clock::time_point> first;
      for (;;) {
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        if (!first) first = std::chrono::steady_clock::now();
        got_lines += static_cast<std::uint64_t>(std::count(buf.data(), buf.data() + n, '\n'));
      }
      if (first) seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - *first).count();
      ::close(fd);
    });
    auto slot = std::make_shared<TcpSinkSlot>();
    EngineEventSender events(1024);
    auto rx = events.subscribe();
    config::TcpSinkConfig c;
    c.enabled = true;
    c.port = ntohs(a.sin_port);
    std::optional<TcpSinkHandle> sink = start_tcp_sink(c, slot, events);
    for (;;) {
      auto e = rx.recv();
      if (!e) break;
      if (const auto* s = std::get_if<TcpSinkStatusEvent>(e->get()); s && s->connected) break;
    }
    for (std::size_t i = 0; i < kLines; ++i) {
      for (;;) {
        const std::uint64_t before = tcp_sink_dropped(*slot, sink->generation);
        forward_to_tcp_sink(*slot, "frames", line());
        if (tcp_sink_dropped(*slot, sink->generation) == before) break;
        std::this_thread::yield();
      }
    }
    stop_tcp_sink(sink);
    reader.join();
    ::close(listener);
    state.counters["lines_per_s"] = seconds > 0 ? static_cast<double>(got_lines) / seconds : 0.0;
    state.counters["lines"] = static_cast<double>(got_lines);
  }
}
BENCHMARK(BM_TcpSinkToLoopbackReader)->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);

void BM_SocatToPythonReader(benchmark::State& state) {
  const fs::path file = fs::temp_directory_path() / fmt::format("orvek-tcp-lines-{}.jsonl", ::getpid());
  {
    std::ofstream out(file, std::ios::binary);
    for (std::size_t i = 0; i < kLines; ++i) out << line() << '\n';
  }
  for (auto _ : state) {
    Reader reader;
    const std::string cmd = fmt::format("socat -u FILE:{} TCP:127.0.0.1:{}", file.string(), reader.port);
    if (reader.port == 0 || std::system(cmd.c_str()) != 0) {
      state.SkipWithError("socat or the Python reader did not run");
      break;
    }
    auto [rate, lines] = reader.result();
    state.counters["lines_per_s"] = rate;
    state.counters["lines"] = static_cast<double>(lines);
  }
  fs::remove(file);
}
BENCHMARK(BM_SocatToPythonReader)->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);

}  // namespace
