#pragma once
// An rtl_tcp server for tests and benchmarks: listens on a loopback address only, sends the 12-byte header and
// then a recording's bytes flat out, and reports every 5-byte command its client sends.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace orvek::iqserve {

struct ReceivedCommand {
  std::uint8_t opcode = 0;
  std::uint32_t value = 0;  // big-endian on the wire
};

// What a command means, for the printed lines: "center_freq", "sample_rate", ...; "unknown" for the rest.
std::string_view command_name(std::uint8_t opcode);

// "HOST:PORT" or "[HOST]:PORT" split; nothing when malformed.
std::expected<std::pair<std::string, std::uint16_t>, std::string> split_host_port(std::string_view text);

// A listening socket on a loopback address, the port it got and its printed form.
struct LoopbackListener {
  int fd = -1;
  std::uint16_t port = 0;
  std::string address;  // "127.0.0.1:1234", "[::1]:1234"
};
// Binds host:port (port 0: any free one). Refuses hosts that are not loopback literals.
std::expected<LoopbackListener, std::string> listen_loopback(const std::string& host, std::uint16_t port);
// The next client, with close-on-exec.
std::expected<int, std::string> accept_client(int listener);
// Sends everything; false once the client is gone.
bool send_all(int fd, const std::uint8_t* p, std::size_t n);

class RtlTcpServer {
 public:
  // Binds host:port (port 0: any free one). Refuses hosts that are not loopback literals.
  static std::expected<std::unique_ptr<RtlTcpServer>, std::string> listen(const std::string& host,
                                                                          std::uint16_t port);
  ~RtlTcpServer();
  RtlTcpServer(const RtlTcpServer&) = delete;
  RtlTcpServer& operator=(const RtlTcpServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "127.0.0.1:1234", "[::1]:1234".
  const std::string& address() const { return address_; }

  // Gives the next bytes to send; empty at the end of the data.
  using Chunks = std::function<std::span<const std::uint8_t>()>;

  // Accepts one client and serves it: the header (tuner type 5, 29 gain steps), then the bytes `next` gives, as
  // fast as the client takes them. Every command the client sends reaches `on_command` on a reader thread of its
  // own. Returns once the data is sent and the client has closed, or the client left.
  std::expected<void, std::string> serve_one(const Chunks& next,
                                             const std::function<void(const ReceivedCommand&)>& on_command);

 private:
  RtlTcpServer(int fd, std::uint16_t port, std::string address) : fd_(fd), port_(port), address_(std::move(address)) {}
  int fd_;
  std::uint16_t port_;
  std::string address_;
};

}  // namespace orvek::iqserve
