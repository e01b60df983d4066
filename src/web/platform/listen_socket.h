#pragma once
// The console's TCP sockets as the operating system makes them: listeners bound with SO_REUSEADDR (never
// SO_REUSEPORT), IPv6 ones IPv6-only, none inherited by programs the console's process starts.

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

namespace orvek::web {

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
  friend std::expected<ListenSocket, std::string> listen_tcp(const std::string& ip, std::uint16_t port);
  int fd_ = -1;
  bool v6_ = false;
  std::uint16_t port_ = 0;
};

inline constexpr int kListenBacklog = 1024;

// Binds an IP literal and port (0: any free port) and listens; the error is the system's reason.
std::expected<ListenSocket, std::string> listen_tcp(const std::string& ip, std::uint16_t port);

// Keeps an accepted socket out of programs started later.
void make_uninheritable(int fd);

}  // namespace orvek::web
