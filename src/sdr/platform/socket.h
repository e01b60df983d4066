#pragma once
// TCP over the operating system's sockets, as the network sources use it: the system resolver, a connect with
// a time limit, and a connected socket with receive and send time-outs, no-delay and shutdown. Its texts are the
// system's (English); the sources put them inside their own messages. Everything else reaches the socket
// through TcpSocket, so tests can put a scripted peer in its place.

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "sdr/source.h"

namespace orvek::sdr {

// One address the resolver gave.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  // "127.0.0.1:1234", "[::1]:1234".
  std::string text() const;
};

// A connected TCP socket, owned; destroying it closes it.
class TcpSocket {
 public:
  virtual ~TcpSocket() = default;
  // Up to out.size() bytes. 0: the peer closed the connection or it was shut down. A receive time-out comes back
  // as the kind would-block.
  virtual IoResult<std::size_t> recv(std::span<std::uint8_t> out) = 0;
  // Sends some of `bytes` (at least one unless it fails); a closing peer is an error, never a signal.
  virtual IoResult<std::size_t> send(std::span<const std::uint8_t> bytes) = 0;
  // Time-outs in whole milliseconds, rounded up, at least 1 ms (0 would mean "never").
  virtual IoResult<void> set_recv_timeout(std::chrono::nanoseconds timeout) = 0;
  virtual IoResult<void> set_send_timeout(std::chrono::nanoseconds timeout) = 0;
  virtual IoResult<void> set_nodelay() = 0;
  // Both directions; a failure is of no interest to anyone.
  virtual void shutdown_both() = 0;
};

// A duration as the socket options take it: whole milliseconds, rounded up, at least 1.
std::int64_t timeout_millis(std::chrono::nanoseconds timeout);

// Sends all of `bytes`, continuing short sends; the first failure ends it.
IoResult<void> send_all(TcpSocket& socket, std::span<const std::uint8_t> bytes);

// Names, IPv4 and IPv6 literals, in the resolver's order. The error's text is the resolver's.
IoResult<std::vector<SocketAddress>> resolve_tcp(const std::string& host, std::uint16_t port);

// A non-blocking connect waited for at most `budget`; the socket comes back blocking, with close-on-exec.
IoResult<std::unique_ptr<TcpSocket>> connect_tcp(const SocketAddress& address, std::chrono::nanoseconds budget);

}  // namespace orvek::sdr
