/*
 * Plays a byte stream to one TCP client at a time behind a fixed greeting, while gathering the
 * commands that client sends. The functions for listening, accepting and sending keep no state and
 * also serve the SpyServer script; RtlTcpServer adds ownership of the listening socket. listen()
 * has to succeed first, then each serve_one() call takes one client from accept to close. During
 * such a call the calling thread only sends and a second thread only receives, so they share just
 * the client's descriptor. Failures travel as text in std::expected, but a client that leaves
 * early is not a failure.
 */
#include "rtl_tcp_server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace orvek::iqserve {

namespace {

bool is_loopback(const sockaddr* a) {
  if (a->sa_family == AF_INET)
    return (ntohl(reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr) >> 24) == 127;
  if (a->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(a);
    return IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr);
  }
  return false;
}

// Reads errno at the moment of the call, so call it before anything that could overwrite errno,
// such as close().
std::string errno_text(std::string_view what) { return fmt::format("{}: {}", what, std::strerror(errno)); }

}  // namespace

std::string_view command_name(std::uint8_t opcode) {
  switch (opcode) {
    case 0x01: return "center_freq";
    case 0x02: return "sample_rate";
    case 0x03: return "gain_mode";
    case 0x04: return "tuner_gain";
    case 0x05: return "freq_correction";
    case 0x09: return "direct_sampling";
    case 0x0e: return "bias_tee";
    default: return "unknown";
  }
}

std::expected<std::pair<std::string, std::uint16_t>, std::string> split_host_port(std::string_view text) {
  // The last colon separates the port, so a bracketed IPv6 host keeps its own colons: "[::1]:1234"
  // splits into "[::1]" and "1234", and the brackets are dropped below.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::unexpected(fmt::format("not HOST:PORT: {}", text));
  std::string_view host = text.substr(0, colon);
  const std::string_view port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // Parsing into a wider type lets 70000 be refused here instead of wrapping to 4464 in the cast.
  // The check on end refuses trailing text such as "80x".
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535)
    return std::unexpected(fmt::format("not a port number: {}", port));
  return std::pair{std::string(host), static_cast<std::uint16_t>(value)};
}

std::expected<LoopbackListener, std::string> listen_loopback(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // AI_NUMERICHOST prevents name lookups, so "localhost" is refused like any other name.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 || found == nullptr)
    return std::unexpected(fmt::format("listens on a loopback address only (127.0.0.1 or ::1), not {}", host));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, &::freeaddrinfo);
  if (!is_loopback(found->ai_addr))
    return std::unexpected(fmt::format("listens on a loopback address only (127.0.0.1 or ::1), not {}", host));
  const int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(errno_text("socket"));
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, found->ai_addr, found->ai_addrlen) != 0 || ::listen(fd, 4) != 0) {
    // The text is built before close(), which may change errno.
    auto e = errno_text(fmt::format("listen on {}:{}", host, port));
    ::close(fd);
    return std::unexpected(e);
  }
  // With port 0 the system picks the port, so the real one is read back from the bound socket for
  // both the number and the printed address.
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  const std::uint16_t actual = bound.ss_family == AF_INET
                                   ? ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port)
                                   : ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
  const std::string address =
      found->ai_family == AF_INET6 ? fmt::format("[{}]:{}", host, actual) : fmt::format("{}:{}", host, actual);
  return LoopbackListener{fd, actual, address};
}

bool send_all(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    // send() may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed connection into an error return; without it SIGPIPE would end the process by default.
    const ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

std::expected<int, std::string> accept_client(int listener) {
  int client = -1;
  do client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  while (client < 0 && errno == EINTR);
  if (client < 0) return std::unexpected(errno_text("accept"));
  return client;
}

std::expected<std::unique_ptr<RtlTcpServer>, std::string> RtlTcpServer::listen(const std::string& host,
                                                                               std::uint16_t port) {
  auto l = listen_loopback(host, port);
  if (!l) return std::unexpected(l.error());
  // The descriptor now belongs to the object, whose destructor closes it. The constructor is
  // private, so make_unique cannot be used.
  return std::unique_ptr<RtlTcpServer>(new RtlTcpServer(l->fd, l->port, l->address));
}

RtlTcpServer::~RtlTcpServer() { ::close(fd_); }

std::expected<void, std::string> RtlTcpServer::serve_one(const Chunks& next,
                                                         const std::function<void(const ReceivedCommand&)>& on_command) {
  auto accepted = accept_client(fd_);
  if (!accepted) return std::unexpected(accepted.error());
  const int client = *accepted;

  // Commands are read until the client closes, also after the data is sent: closing with unread commands would
  // reset the connection and could cost the client the samples it has not read yet.
  std::thread reader([client, &on_command] {
    // The frame and its fill count outlive each recv(), because TCP may split a command anywhere:
    // reads of 3 and then 7 bytes still give two commands.
    std::array<std::uint8_t, 5> frame{};
    std::size_t have = 0;
    std::uint8_t buf[4096];
    for (;;) {
      const ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      for (ssize_t k = 0; k < n; ++k) {
        frame[have++] = buf[k];
        if (have == frame.size()) {
          have = 0;
          // Bytes 01 05 F5 E1 00 give opcode 1 and value 100000000. This runs on the reader
          // thread, so the callback must not rely on the thread that called serve_one.
          on_command({frame[0], (std::uint32_t{frame[1]} << 24) | (std::uint32_t{frame[2]} << 16) |
                                    (std::uint32_t{frame[3]} << 8) | frame[4]});
        }
      }
    }
  });

  const std::uint8_t header[12] = {'R', 'T', 'L', '0', 0, 0, 0, 5, 0, 0, 0, 29};
  bool alive = send_all(client, header, sizeof header);
  while (alive) {
    // The next chunk is requested only after the previous one was sent whole, so a span has to
    // stay valid just until the following call.
    const std::span<const std::uint8_t> chunk = next();
    if (chunk.empty()) break;
    alive = send_all(client, chunk.data(), chunk.size());
  }
  ::shutdown(client, alive ? SHUT_WR : SHUT_RDWR);
  // After a full send only the write side was shut, so this waits for the client to close. After a
  // failed send both sides were shut, which ends the reader's recv(). Closing before the join
  // could let the descriptor number be reused while the reader still uses it.
  reader.join();
  ::close(client);
  return {};
}

}  // namespace orvek::iqserve
