// The rtl_tcp client taking blocks from a loopback server that sends flat out, beside a bare recv() loop over
// the same server with the same request size. Both count bytes of the stream per second.

#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <thread>
#include <vector>

#include "rtl_tcp_server.h"
#include "sdr/rtltcp.h"

namespace {

using namespace orvek;
using namespace orvek::sdr;

// 4 MiB of noise, sent over and over.
const std::vector<std::uint8_t>& noise() {
  // The first call comes from a server thread; initialization of a local static is thread-safe,
  // and later servers share the same bytes.
  static const std::vector<std::uint8_t> bytes = [] {
    std::vector<std::uint8_t> b(4u << 20);
    std::mt19937 rng(5);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
  }();
  return bytes;
}

// A server thread serving one client until it leaves.
struct LoopbackServer {
  std::unique_ptr<iqserve::RtlTcpServer> server;
  std::thread thread;
  LoopbackServer() {
    // Port 0 lets the system pick a free port, which the benchmarks read back through port().
    // Listening starts before the thread does, so a client may connect as soon as the constructor
    // returns.
    server = std::move(*iqserve::RtlTcpServer::listen("127.0.0.1", 0));
    thread = std::thread([this] {
      (void)server->serve_one([] { return std::span<const std::uint8_t>(noise()); },
                              [](const iqserve::ReceivedCommand&) {});
    });
  }
  // The join waits for serve_one to return, so the client has to be gone before this runs.
  ~LoopbackServer() { thread.join(); }
};

void BM_RtlTcpClient(benchmark::State& state) {
  // Declared before the source so that it is destroyed after it; in the other order the join would
  // wait for a client that is still connected.
  LoopbackServer server;
  config::RadioConfig radio;
  radio.device = {config::DeviceSelector::RtlTcp{"127.0.0.1", server.server->port(), false, false}};
  radio.gain = {config::GainConfig::RtlSdr{{config::RtlGain::Auto{}}, false, false}};
  radio.sample_rate = 2048000;
  auto source = open_rtl_tcp(radio, ConnectTimeouts{}, system_net());
  if (!source) {
    state.SkipWithError(source.error().message.c_str());
    return;
  }
  IqBlock block;
  for (auto _ : state) {
    auto n = (*source)->read_chunk(block);
    benchmark::DoNotOptimize(block.data());
    if (!n) state.SkipWithError(n.error().message.c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 2 * kBlockSamples));
}
// Wall-clock time, because waiting on the socket and the server thread's work do not show in this
// thread's CPU time.
BENCHMARK(BM_RtlTcpClient)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareRecvLoop(benchmark::State& state) {
  LoopbackServer server;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(server.server->port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    state.SkipWithError("connect");
    ::close(fd);
    return;
  }
  std::vector<std::uint8_t> buffer(kRtlTcpReceiveBytes);
  for (auto _ : state) {
    std::size_t got = 0;
    // TCP may deliver less than was asked for, so the loop gathers one block's worth of bytes
    // before a pass ends.
    while (got < 2 * kBlockSamples) {
      // The minimum keeps the last request inside the block: with 1000 bytes left and a larger
      // buffer it asks for 1000. Each call overwrites the buffer from its start, as the data is
      // only drained.
      const ssize_t n = ::recv(fd, buffer.data(), std::min(buffer.size(), 2 * kBlockSamples - got), 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    benchmark::DoNotOptimize(buffer.data());
  }
  ::close(fd);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 2 * kBlockSamples));
}
BENCHMARK(BM_BareRecvLoop)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
