// The SpyServer client taking blocks from a loopback server that streams flat out, in I16 and U8, beside a bare
// recv() loop over the same server and stream. All count bytes of the stream per second.

#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <thread>
#include <vector>

#include "sdr/spyserver/source.h"
#include "spyserver_server.h"

namespace {

using namespace orvek;
using namespace orvek::sdr;

// Serves both as the script's top rate and as the rate the client asks for, so the two must stay
// equal for the client to take the stream at the server's full rate.
constexpr std::uint32_t kRate = 2048000;

// 4 MiB of noise as recording bytes, sent over and over.
const std::vector<std::uint8_t>& noise() {
  // Built on the first call and kept for the whole run. The server thread holds spans into these
  // bytes, so they must never be freed or resized while a stream is running. The fixed generator
  // seed gives both formats and both benchmarks the same bytes.
  static const std::vector<std::uint8_t> bytes = [] {
    std::vector<std::uint8_t> b(4u << 20);
    std::mt19937 rng(5);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
  }();
  return bytes;
}

// A server thread serving one client, in `format`, until it leaves.
struct LoopbackServer {
  std::unique_ptr<iqserve::SpyServerScript> server;
  std::thread thread;
  explicit LoopbackServer(iqserve::SpyWireFormat format) {
    // Port 0 leaves the choice of a free port to the system; each benchmark reads it back through
    // port() before connecting.
    server = std::move(*iqserve::SpyServerScript::listen("127.0.0.1", 0));
    iqserve::SpyScript script;
    script.max_rate = kRate;
    script.forced_format = static_cast<std::uint32_t>(format);
    script.samples_per_message = 65536;
    // The script is captured by value because the constructor's local is gone while the thread
    // still runs. The thread also keeps this object's address, so the object has to stay where it
    // was built.
    thread = std::thread([this, script] {
      (void)server->serve_one(script, [] { return std::span<const std::uint8_t>(noise()); },
                              [](const iqserve::SpyClientCommand&) {});
    });
  }
  // The join returns only once serve_one does, so the client has to hang up first. In
  // BM_SpyServerClient the source is declared after the server and therefore destroyed before it;
  // the bare loop closes its socket by hand.
  ~LoopbackServer() { thread.join(); }
};

std::size_t wire_bytes(iqserve::SpyWireFormat format) { return format == iqserve::SpyWireFormat::u8 ? 2 : 4; }

void BM_SpyServerClient(benchmark::State& state) {
  const auto format = static_cast<iqserve::SpyWireFormat>(state.range(0));
  LoopbackServer server(format);
  config::RadioConfig radio;
  radio.device = {config::DeviceSelector::SpyServer{"127.0.0.1", server.server->port()}};
  radio.gain = {config::GainConfig::SpyServer{0}};
  radio.sample_rate = kRate;
  radio.center_hz = 158000000;
  auto source = open_spy_server(radio, ConnectTimeouts{}, system_net());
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
  // Bytes are derived, not measured: each iteration counts as one full block of kBlockSamples, at
  // 2 bytes per sample for u8 and 4 for the other format.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * wire_bytes(format) * kBlockSamples));
}
BENCHMARK(BM_SpyServerClient)->ArgName("format")->Arg(2)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Greets the server as the client does, then only receives.
void BM_BareRecvLoop(benchmark::State& state) {
  const auto format = static_cast<iqserve::SpyWireFormat>(state.range(0));
  LoopbackServer server(format);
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
  const SpySettingCommand on = spy_setting_command(SpySetting::streaming_enabled, 1);
  (void)::send(fd, on.data(), on.size(), MSG_NOSIGNAL);
  const std::size_t per_block = wire_bytes(format) * kBlockSamples;
  std::vector<std::uint8_t> buffer(kSpyReceiveBytes);
  for (auto _ : state) {
    std::size_t got = 0;
    while (got < per_block) {
      // Capping the request at what is left of the block makes an iteration end on exactly
      // per_block bytes, so both benchmarks divide by the same amount of stream.
      const ssize_t n = ::recv(fd, buffer.data(), std::min(buffer.size(), per_block - got), 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    benchmark::DoNotOptimize(buffer.data());
  }
  ::close(fd);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * per_block));
}
BENCHMARK(BM_BareRecvLoop)->ArgName("format")->Arg(2)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
