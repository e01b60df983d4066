#pragma once
// The console's TCP sockets as the operating system makes them: listeners bound with SO_REUSEADDR (never
// SO_REUSEPORT), IPv6 ones IPv6-only, none inherited by programs the console's process starts.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>

namespace orvek::web {

// A socket address as the system knows it: IPv4 (4 bytes) or IPv6 (16 bytes, flow information, scope id).
struct SocketAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first 4
  std::uint16_t port = 0;
  std::uint32_t flowinfo = 0;
  std::uint32_t scope_id = 0;
  bool operator==(const SocketAddress&) const = default;

  // From an IP literal; nothing when the text is none.
  static std::optional<SocketAddress> from_ip(const std::string& ip, std::uint16_t port);
  // The address without the port: dotted decimal or the RFC 5952 form.
  std::string ip_text() const;
  // a.b.c.d:port or [address]:port.
  std::string text() const;
  bool is_loopback() const;  // 127.0.0.0/8 or ::1
  bool is_unspecified() const;
  // ::ffff:a.b.c.d as a.b.c.d with the same port; anything else unchanged.
  SocketAddress unmapped() const;
  // From a system socket address of either family; nothing for another family.
  static std::optional<SocketAddress> from_sockaddr(const void* sockaddr_storage_or_in);
};

// An owned, bound and listening socket.
class ListenSocket {
 public:
  ListenSocket() = default;
  ListenSocket(ListenSocket&& o) noexcept : fd_(std::exchange(o.fd_, -1)), v6_(o.v6_), port_(o.port_) {}
  ListenSocket& operator=(ListenSocket&& o) noexcept;
  ListenSocket(const ListenSocket&) = delete;
  ListenSocket& operator=(const ListenSocket&) = delete;
  ~ListenSocket();

  int fd() const { return fd_; }
  bool is_v6() const { return v6_; }
  std::uint16_t port() const { return port_; }
  // Hands the descriptor over; the object is empty afterwards.
  int release() { return std::exchange(fd_, -1); }

 private:
  friend std::expected<ListenSocket, int> listen_on(const SocketAddress& address);
  int fd_ = -1;
  bool v6_ = false;
  std::uint16_t port_ = 0;
};

inline constexpr int kListenBacklog = 1024;

// Binds an address (port 0: any free port) and listens; the error is the system's error number.
std::expected<ListenSocket, int> listen_on(const SocketAddress& address);
// The same for an IP literal; the error is the system's reason.
std::expected<ListenSocket, std::string> listen_tcp(const std::string& ip, std::uint16_t port);
// The address a listener is bound to; the error is the system's error number.
std::expected<SocketAddress, int> local_address(const ListenSocket& socket);

// Keeps an accepted socket out of programs started later.
void make_uninheritable(int fd);
// Whether bytes have arrived on a connected socket that nobody has read yet.
bool has_unread_bytes(int fd);

}  // namespace orvek::web
