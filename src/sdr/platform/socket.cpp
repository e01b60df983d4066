/*
 * Resolves host names, connects within a time budget and wraps the connected descriptor in an
 * owning socket object. A caller resolves first, then passes one of the addresses to the connect,
 * which works non-blocking inside and hands back a blocking socket. From then on the receive and
 * send time-outs bound the waiting. System failures come back as error values built from errno.
 */
#include "sdr/platform/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include <fmt/format.h>

namespace orvek::sdr {

namespace {

class PosixTcpSocket final : public TcpSocket {
 public:
  explicit PosixTcpSocket(int fd) : fd_(fd) {}
  ~PosixTcpSocket() override { ::close(fd_); }
  PosixTcpSocket(const PosixTcpSocket&) = delete;
  PosixTcpSocket& operator=(const PosixTcpSocket&) = delete;

  IoResult<std::size_t> recv(std::span<std::uint8_t> out) override {
    const std::size_t n = std::min<std::size_t>(out.size(), std::numeric_limits<int>::max());
    const ssize_t r = ::recv(fd_, out.data(), n, 0);
    if (r >= 0) return static_cast<std::size_t>(r);
    // A socket shut down on our side reads as closed, like a peer's orderly close.
    if (errno == EPIPE || errno == ESHUTDOWN) return std::size_t{0};
    // An expired time-out arrives as EAGAIN or EWOULDBLOCK; both are folded into one code. EINTR
    // is passed on, and send_all() retries it.
    return std::unexpected(os_error(errno == EWOULDBLOCK ? EAGAIN : errno));
  }

  IoResult<std::size_t> send(std::span<const std::uint8_t> bytes) override {
    const std::size_t n = std::min<std::size_t>(bytes.size(), std::numeric_limits<int>::max());
    // MSG_NOSIGNAL: without it a peer that closed would end the whole process with SIGPIPE.
    const ssize_t r = ::send(fd_, bytes.data(), n, MSG_NOSIGNAL);
    if (r >= 0) return static_cast<std::size_t>(r);
    return std::unexpected(os_error(errno == EWOULDBLOCK ? EAGAIN : errno));
  }

  IoResult<void> set_recv_timeout(std::chrono::nanoseconds timeout) override {
    return set_timeout(SO_RCVTIMEO, timeout);
  }
  IoResult<void> set_send_timeout(std::chrono::nanoseconds timeout) override {
    return set_timeout(SO_SNDTIMEO, timeout);
  }

  IoResult<void> set_nodelay() override {
    const int one = 1;
    if (::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) return std::unexpected(os_error(errno));
    return {};
  }

  // The descriptor stays open until destruction, so its number cannot be reused while another
  // thread is still inside a call on it.
  void shutdown_both() override { ::shutdown(fd_, SHUT_RDWR); }

 private:
  IoResult<void> set_timeout(int option, std::chrono::nanoseconds timeout) {
    const std::int64_t ms = timeout_millis(timeout);
    timeval tv{};
    // 1500 ms becomes 1 s and 500000 us. A zero timeval would switch the time-out off, which
    // timeout_millis() rules out by returning at least 1.
    tv.tv_sec = static_cast<time_t>(ms / 1000);
    tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    if (::setsockopt(fd_, SOL_SOCKET, option, &tv, sizeof tv) != 0) return std::unexpected(os_error(errno));
    return {};
  }

  int fd_;
};

IoResult<void> set_blocking(int fd, bool blocking) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return std::unexpected(os_error(errno));
  // Changes only the non-blocking bit and keeps the descriptor's other status flags.
  const int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  if (::fcntl(fd, F_SETFL, wanted) != 0) return std::unexpected(os_error(errno));
  return {};
}

}  // namespace

// Ports are stored in network byte order, hence ntohs. The brackets keep an IPv6 address's colons
// apart from the port; a family other than these two gives "?".
std::string SocketAddress::text() const {
  char host[INET6_ADDRSTRLEN] = "?";
  if (storage.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&storage);
    ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(a->sin_port));
  }
  if (storage.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&storage);
    ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, ntohs(a->sin6_port));
  }
  return "?";
}

std::int64_t timeout_millis(std::chrono::nanoseconds timeout) {
  // 1,200,000 ns rounds up to 2 ms; zero and negative durations end up as 1 ms.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(timeout).count();
  return ms < 1 ? 1 : ms;
}

IoResult<void> send_all(TcpSocket& socket, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    auto n = socket.send(bytes);
    if (!n) {
      // An interrupted send took nothing, so the same bytes are offered again. Other errors, an
      // expired send time-out included, end the call, possibly after part of the data has gone
      // out.
      if (n.error().kind == IoErrorKind::interrupted) continue;
      return std::unexpected(n.error());
    }
    // Without this a send that makes no progress would loop for ever.
    if (*n == 0) return std::unexpected(IoError{IoErrorKind::other, "failed to write whole buffer"});
    bytes = bytes.subspan(std::min(*n, bytes.size()));
  }
  return {};
}

IoResult<std::vector<SocketAddress>> resolve_tcp(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type the resolver may list the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    // With this code the actual reason is in errno, not in the resolver's own texts.
    if (rc == EAI_SYSTEM) return std::unexpected(os_error(errno));
    return std::unexpected(IoError{IoErrorKind::other, ::gai_strerror(rc)});
  }
  std::vector<SocketAddress> out;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    // Keeps the copy below within the storage.
    if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
    SocketAddress s;
    std::memcpy(&s.storage, a->ai_addr, a->ai_addrlen);
    s.length = a->ai_addrlen;
    out.push_back(s);
  }
  ::freeaddrinfo(found);
  return out;
}

IoResult<std::unique_ptr<TcpSocket>> connect_tcp(const SocketAddress& address, std::chrono::nanoseconds budget) {
  // Non-blocking from the start, so that connect() returns at once with EINPROGRESS and the
  // waiting is done by poll().
  const int fd = ::socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(os_error(errno));
  // The object owns the descriptor from here on, so each early return below closes it.
  auto socket = std::make_unique<PosixTcpSocket>(fd);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0) {
    if (errno != EINPROGRESS) return std::unexpected(os_error(errno));
    // A fixed end point: interruptions and early wake-ups do not extend the budget. A connect that
    // succeeds at once never consults it.
    const auto end = std::chrono::steady_clock::now() + budget;
    for (;;) {
      const auto left = end - std::chrono::steady_clock::now();
      if (left <= std::chrono::nanoseconds::zero()) return std::unexpected(os_error(ETIMEDOUT));
      pollfd p{fd, POLLOUT, 0};
      // Rounding up avoids spinning on a remainder below 1 ms. The cap of 2^30 ms, about 12 days,
      // keeps the value within an int; a longer budget just goes round the loop again.
      const int rc = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(timeout_millis(left), 1 << 30)));
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0) return std::unexpected(os_error(errno));
      if (rc == 0) continue;  // the loop's clock decides whether the budget is spent
      break;
    }
    // Poll returning only means that the attempt has ended; a refused connection ends it too.
    // SO_ERROR tells success (0) from the failure code.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return std::unexpected(os_error(errno));
    if (err != 0) return std::unexpected(os_error(err));
  }
  // The receive and send time-outs take effect only on a blocking socket; left non-blocking,
  // recv() would return at once when no data is there.
  if (auto r = set_blocking(fd, true); !r) return std::unexpected(r.error());
  return std::unique_ptr<TcpSocket>(std::move(socket));
}

}  // namespace orvek::sdr
