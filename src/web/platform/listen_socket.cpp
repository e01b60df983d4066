/*
 * Opens non-blocking TCP listening sockets and converts addresses between text, SocketAddress and
 * the system's sockaddr forms. listen_tcp() parses the text and hands over to listen_on(), which
 * creates, configures, binds and listens, then asks the kernel for the bound address to learn the
 * port. Failures come back as errno values from listen_on() and as text from listen_tcp().
 * SocketAddress keeps ports in host byte order, and address bytes in network order.
 */
#include "web/platform/listen_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/os_error.h"

namespace orvek::web {

ListenSocket& ListenSocket::operator=(ListenSocket&& o) noexcept {
  // Without this test a self-assignment would close the socket it is meant to keep.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    // The source is left at -1, so its destructor does not close the descriptor that moved here.
    fd_ = std::exchange(o.fd_, -1);
    v6_ = o.v6_;
    port_ = o.port_;
  }
  return *this;
}

ListenSocket::~ListenSocket() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// Returns the length of the form it filled in, which bind() needs to match the family. The storage
// is zeroed first, so fields not set here are 0.
socklen_t to_sockaddr(const SocketAddress& a, sockaddr_storage& out) {
  out = {};
  if (a.v6) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&out);
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(a.port);
    s6->sin6_flowinfo = htonl(a.flowinfo);
    s6->sin6_scope_id = a.scope_id;
    std::memcpy(&s6->sin6_addr, a.bytes.data(), 16);
    return sizeof(sockaddr_in6);
  }
  auto* s4 = reinterpret_cast<sockaddr_in*>(&out);
  s4->sin_family = AF_INET;
  s4->sin_port = htons(a.port);
  std::memcpy(&s4->sin_addr, a.bytes.data(), 4);
  return sizeof(sockaddr_in);
}

}  // namespace

std::optional<SocketAddress> SocketAddress::from_ip(const std::string& ip, std::uint16_t port) {
  SocketAddress a;
  a.port = port;
  // IPv4 is tried first and then IPv6; inet_pton takes numeric addresses, so a host name fails
  // both and gives nullopt.
  if (::inet_pton(AF_INET, ip.c_str(), a.bytes.data()) == 1) return a;
  a.v6 = true;
  if (::inet_pton(AF_INET6, ip.c_str(), a.bytes.data()) == 1) return a;
  return std::nullopt;
}

std::string SocketAddress::ip_text() const {
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), text, sizeof text);
  return text;
}

std::string SocketAddress::text() const {
  // The brackets keep the colons of an IPv6 address apart from the one before the port.
  return v6 ? fmt::format("[{}]:{}", ip_text(), port) : fmt::format("{}:{}", ip_text(), port);
}

bool SocketAddress::is_loopback() const {
  // The whole 127 block is loopback in IPv4, but a single address is in IPv6. An IPv4 loopback
  // address mapped into IPv6 matches neither test until unmapped() has turned it back.
  if (!v6) return bytes[0] == 127;
  static constexpr std::array<std::uint8_t, 16> kLoopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return bytes == kLoopback;
}

bool SocketAddress::is_unspecified() const {
  // An IPv4 address uses the first 4 of the 16 bytes, so the others are not looked at.
  const std::size_t n = v6 ? 16 : 4;
  for (std::size_t i = 0; i < n; ++i)
    if (bytes[i] != 0) return false;
  return true;
}

SocketAddress SocketAddress::unmapped() const {
  static constexpr std::array<std::uint8_t, 12> kMapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  // Ten zero bytes and two of 0xff mark a mapped address; the IPv4 address is its last four bytes.
  // Anything else is returned as it is.
  if (!v6 || !std::equal(kMapped.begin(), kMapped.end(), bytes.begin())) return *this;
  SocketAddress a;
  a.port = port;
  std::copy(bytes.begin() + 12, bytes.end(), a.bytes.begin());
  return a;
}

std::expected<ListenSocket, int> listen_on(const SocketAddress& address) {
  sockaddr_storage addr{};
  const socklen_t len = to_sockaddr(address, addr);
  ListenSocket s;
  s.fd_ = ::socket(address.v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
  // On this and the later early returns, errno is copied into the result before the destructor of
  // `s` closes the descriptor, which could change errno.
  if (s.fd_ < 0) return std::unexpected(errno);
  s.v6_ = address.v6;
  const int one = 1;
  // Without it a restart on the same port fails while closed connections wait out TIME_WAIT; a port another
  // socket still listens on stays refused.
  if (::setsockopt(s.fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return std::unexpected(errno);
  // Has to be set before bind(). It keeps the IPv6 socket off IPv4 traffic, so an IPv4 socket can
  // listen on the same port beside it.
  if (address.v6 && ::setsockopt(s.fd_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0)
    return std::unexpected(errno);
  if (::bind(s.fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0) return std::unexpected(errno);
  if (::listen(s.fd_, kListenBacklog) != 0) return std::unexpected(errno);
  auto bound = local_address(s);
  if (!bound) return std::unexpected(bound.error());
  // Read back rather than copied from the request: with port 0 the kernel picks a free port, and
  // this is where it becomes known.
  s.port_ = bound->port;
  return s;
}

std::expected<ListenSocket, std::string> listen_tcp(const std::string& ip, std::uint16_t port) {
  auto address = SocketAddress::from_ip(ip, port);
  if (!address) return std::unexpected("not an IP address: " + ip);
  auto s = listen_on(*address);
  if (!s) return std::unexpected(os_error_text(s.error()));
  return std::move(*s);
}

// `raw` must point to a structure as large as its family calls for, since the family alone decides
// how much is read. Families other than IPv4 and IPv6 give nullopt.
std::optional<SocketAddress> SocketAddress::from_sockaddr(const void* raw) {
  SocketAddress a;
  const auto family = reinterpret_cast<const sockaddr*>(raw)->sa_family;
  if (family == AF_INET6) {
    const auto* s6 = static_cast<const sockaddr_in6*>(raw);
    a.v6 = true;
    a.port = ntohs(s6->sin6_port);
    a.flowinfo = ntohl(s6->sin6_flowinfo);
    // The scope id, unlike the port and the flow information, is held in host byte order and needs
    // no conversion.
    a.scope_id = s6->sin6_scope_id;
    std::memcpy(a.bytes.data(), &s6->sin6_addr, 16);
    return a;
  }
  if (family != AF_INET) return std::nullopt;
  const auto* s4 = static_cast<const sockaddr_in*>(raw);
  a.port = ntohs(s4->sin_port);
  std::memcpy(a.bytes.data(), &s4->sin_addr, 4);
  return a;
}

std::expected<SocketAddress, int> local_address(const ListenSocket& socket) {
  sockaddr_storage bound{};
  // getsockname() reads this as the room available and overwrites it with the length used.
  socklen_t blen = sizeof bound;
  if (::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&bound), &blen) != 0) return std::unexpected(errno);
  auto a = SocketAddress::from_sockaddr(&bound);
  if (!a) return std::unexpected(EAFNOSUPPORT);
  return *a;
}

void make_uninheritable(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  // Adds the flag to those already set. The descriptor then closes on exec; a plain fork still
  // shares it.
  if (flags >= 0) (void)::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

bool has_unread_bytes(int fd) {
  int n = 0;
  // FIONREAD counts the bytes without consuming them. A failed call counts as nothing unread, and
  // so does a peer that closed with nothing left to read.
  return ::ioctl(fd, FIONREAD, &n) == 0 && n > 0;
}

}  // namespace orvek::web
