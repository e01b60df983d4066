// The rtl_tcp client against a seeded random server on 127.0.0.1 (garbage, closes in the middle of the header
// or a sample pair, floods, stalls): it reports and reconnects, never crashes, and keeps its memory fixed.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "sdr/rtltcp.h"

namespace {

using namespace orvek;
using namespace orvek::sdr;
using namespace std::chrono_literals;

void send_bytes(int fd, const std::vector<std::uint8_t>& bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return;  // the client gave up on this connection
    at += static_cast<std::size_t>(n);
  }
}

std::vector<std::uint8_t> random_bytes(std::mt19937& rng, std::size_t n) {
  std::vector<std::uint8_t> b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

const std::vector<std::uint8_t> kHeader = {'R', 'T', 'L', '0', 0, 0, 0, 5, 0, 0, 0, 29};

// Ends the connection without a reset: the client reads everything sent before it sees the end.
void close_gracefully(int fd) {
  ::shutdown(fd, SHUT_WR);
  std::uint8_t drain[256];
  while (::recv(fd, drain, sizeof drain, 0) > 0) {
  }
}

// One connection's behaviour, chosen by the seeded generator, with its bytes made before the client starts: made
// after it connects, a flood's megabytes could outlast the client's header deadline on a slow machine.
struct Misbehaviour {
  int action = 0;
  std::vector<std::uint8_t> first, second;
};

Misbehaviour plan(std::mt19937& rng, bool first) {
  Misbehaviour m;
  m.action = first ? 2 : static_cast<int>(rng() % 6);
  switch (m.action) {
    case 0:
      m.first = random_bytes(rng, 1 + rng() % 64);
      break;
    case 1:
      m.first.assign(kHeader.begin(), kHeader.begin() + static_cast<long>(rng() % 12));
      break;
    case 2:
      m.first = random_bytes(rng, (2 + rng() % 3) * 600000 + 1);
      break;
    case 3:
      m.first = random_bytes(rng, rng() % 1000);
      m.second = random_bytes(rng, rng() % 1000);
      break;
    case 4:
      m.first = random_bytes(rng, rng() % 200000);
      break;
    default:
      break;
  }
  return m;
}

// Every ending but the flood's is abrupt: a close with the client's commands unread resets the connection.
void misbehave(int fd, const Misbehaviour& m) {
  switch (m.action) {
    case 0:  // garbage from the first byte
    case 1:  // part of the header
      send_bytes(fd, m.first);
      break;
    case 2:  // a flood of two to four blocks that ends in the middle of a pair
      send_bytes(fd, kHeader);
      send_bytes(fd, m.first);
      close_gracefully(fd);
      break;
    case 3:  // a stall longer than the client's stall limit, then more data
      send_bytes(fd, kHeader);
      send_bytes(fd, m.first);
      std::this_thread::sleep_for(300ms);
      send_bytes(fd, m.second);
      break;
    case 4:  // the header one byte per segment, then data
      for (std::uint8_t b : kHeader) send_bytes(fd, {b});
      send_bytes(fd, m.first);
      break;
    default:  // closes at once
      break;
  }
}

TEST(RtlTcpChaos, ASeededRandomServerGivesReconnectionsNeverACrash) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  socklen_t len = sizeof a;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);

  auto stop = std::make_shared<std::atomic<bool>>(false);
  constexpr int kConnections = 40;
  std::vector<Misbehaviour> plans;
  std::mt19937 rng(20240611);
  for (int k = 0; k < kConnections; ++k) plans.push_back(plan(rng, k == 0));
  std::thread server([&] {
    for (const Misbehaviour& m : plans) {
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) break;
      misbehave(fd, m);
      ::close(fd);
    }
    stop->store(true);
  });

  config::RadioConfig radio;
  radio.device = {config::DeviceSelector::RtlTcp{"127.0.0.1", ntohs(a.sin_port), true, false}};
  radio.gain = {config::GainConfig::RtlSdr{{config::RtlGain::ManualDb{20.0f}}, false, false}};
  radio.sample_rate = 1024000;
  radio.center_hz = 158000000;
  ConnectTimeouts t;
  t.connect_timeout = 500ms;
  // Every misbehaving server closes or answers at once, so a long wait for the header costs nothing, and it keeps
  // a loaded machine from missing the first one.
  t.handshake_timeout = 3s;
  // Five of these in a row lose the connection: long beside a loaded machine's pauses, short beside the stalls.
  t.read_timeout = 40ms;
  t.reconnect_delay = 1ms;
  t.poll_interval = 5ms;
  auto source = open_rtl_tcp(radio, t, system_net());
  if (!source) {
    ::shutdown(listener, SHUT_RDWR);  // the server's accept ends, so the failure is reported, not an abort
    server.join();
    ::close(listener);
    FAIL() << source.error().message;
  }
  std::vector<std::string> reports;
  (*source)->set_reconnect_callback([&](std::optional<std::string> s) {
    if (s) reports.push_back(*s);
  });
  (*source)->set_stop_flag(stop);

  IqBlock block;
  IoResult<std::size_t> r;
  std::size_t blocks = 0;
  while ((r = (*source)->read_chunk(block))) {
    EXPECT_EQ(*r, kBlockSamples);
    EXPECT_EQ(block.size(), kBlockSamples);
    ++blocks;
  }
  server.join();
  ::close(listener);
  // Only the stop ends a read; every outage on the way was reported with a text.
  EXPECT_EQ(r.error(), stop_requested());
  EXPECT_GE(blocks, 1u);
  EXPECT_FALSE(reports.empty());
  for (const std::string& s : reports) EXPECT_FALSE(s.empty());
  EXPECT_LE(block.capacity(), kBlockSamples);
}

}  // namespace
