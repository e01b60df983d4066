#pragma once
// For the console's tests: a scratch folder, a port held by another program (Python), plain client sockets and
// a connect probe, all on 127.0.0.1.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/testing/temp_folder.h"
#include "web/platform/listen_socket.h"

extern char** environ;

namespace orvek::web::testing {

class ScratchDir : public orvek::testing::TempFolder {
 public:
  ScratchDir() : orvek::testing::TempFolder("web-console") {}
};

inline void write_text(const std::filesystem::path& p, const std::string& text) {
  FILE* f = std::fopen(p.c_str(), "wb");
  if (!f) return;
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

// Whether this machine can bind ::1 (CI machines may run without IPv6).
inline bool ipv6_loopback_available() { return listen_tcp("::1", 0).has_value(); }

// A port that was free a moment ago on every address of both families. It is drawn below the kernel's ephemeral
// range: a port from that range can be handed to any other test's client socket between this probe and the
// test's own bind, and a wildcard listener then fails with "in use".
inline std::uint16_t free_port() {
  unsigned low = 32768;
  if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    unsigned lo = 0, hi = 0;
    if (std::fscanf(f, "%u %u", &lo, &hi) == 2 && lo > 2048) low = lo;
    std::fclose(f);
  }
  const unsigned first = low > 12048 ? low - 10000 : 1024;
  std::random_device seed;
  std::mt19937 pick(seed());
  std::uniform_int_distribution<unsigned> in_range(first, low - 1);
  const bool v6 = ipv6_loopback_available();
  for (int attempt = 0; attempt < 200; ++attempt) {
    const auto port = static_cast<std::uint16_t>(in_range(pick));
    auto v4 = listen_tcp("0.0.0.0", port);
    if (!v4) continue;
    if (v6 && !listen_tcp("::", port)) continue;
    return port;
  }
  auto l = listen_tcp("127.0.0.1", 0);
  return l ? l->port() : 0;
}

// Whether something accepts TCP connections on ip:port.
inline bool accepts(const std::string& ip, std::uint16_t port) {
  auto a = SocketAddress::from_ip(ip, port);
  if (!a) return false;
  const int fd = ::socket(a->v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage ss{};
  socklen_t len;
  if (a->v6) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(port);
    std::copy(a->bytes.begin(), a->bytes.end(), reinterpret_cast<std::uint8_t*>(&s6->sin6_addr));
    len = sizeof *s6;
  } else {
    auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
    s4->sin_family = AF_INET;
    s4->sin_port = htons(port);
    std::copy(a->bytes.begin(), a->bytes.begin() + 4, reinterpret_cast<std::uint8_t*>(&s4->sin_addr));
    len = sizeof *s4;
  }
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0;
  ::close(fd);
  return ok;
}

// Another program holding a listening port on `ip` until it is destroyed.
class PortHolder {
 public:
  // Without a port it holds one from free_port(), whose every address is free: an ephemeral one could be in a
  // client's use on the address the test binds beside it. A drawn port that the program cannot bind (a closed
  // connection of an earlier test may still wait on it) is drawn again.
  explicit PortHolder(const std::string& ip, std::uint16_t port = 0) {
    if (port != 0) {
      hold(ip, port);
      return;
    }
    for (int attempt = 0; attempt < 10 && port_ == 0; ++attempt) hold(ip, free_port());
  }
  ~PortHolder() { release(); }
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;
  std::uint16_t port() const { return port_; }  // 0 when the program could not hold it

 private:
  void hold(const std::string& ip, std::uint16_t port) {
    release();
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    const std::string script =
        "import socket,sys\n"
        "s=socket.socket(socket.AF_INET6 if ':' in sys.argv[1] else socket.AF_INET)\n"
        "s.bind((sys.argv[1],int(sys.argv[2])))\n"
        "s.listen()\n"
        "print(s.getsockname()[1],flush=True)\n"
        "sys.stdin.read()\n";
    const std::string port_text = std::to_string(port);
    std::vector<const char*> argv{"/usr/bin/python3", "-c", script.c_str(), ip.c_str(), port_text.c_str(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    for (int fd : {in[0], in[1], out[0], out[1]}) posix_spawn_file_actions_addclose(&fa, fd);
    const int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, const_cast<char* const*>(argv.data()), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    if (rc != 0) {
      pid_ = -1;
      ::close(out[0]);
      return;
    }
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    if (!line.empty()) port_ = static_cast<std::uint16_t>(std::atoi(line.c_str()));
  }
  void release() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    stdin_ = -1;
    pid_ = -1;
    port_ = 0;
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  std::uint16_t port_ = 0;
};

// A blocking client on 127.0.0.1 whose reads give up after 10 s, so a fault fails a test instead of hanging it.
class Client {
 public:
  explicit Client(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Client() { ::close(fd_); }
  bool connected() const { return connected_; }
  // Whether it all went; a peer that has closed fails it, never raising SIGPIPE.
  bool send(std::string_view s) { return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size()); }
  // Reads until `until` appears or the peer closes; nothing on the time-out.
  std::optional<std::string> read(std::string_view until = {}) {
    std::string got;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0) return errno == ECONNRESET ? std::optional<std::string>(got) : std::nullopt;
      if (n == 0) return got;
      got.append(buf, static_cast<std::size_t>(n));
      if (!until.empty() && got.find(until) != std::string::npos) return got;
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

}  // namespace orvek::web::testing
