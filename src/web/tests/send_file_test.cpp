#include "web/platform/send_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "base/testing/temp_folder.h"

namespace orvek::web {
namespace {

using orvek::testing::TempFolder;

// Two ends of a TCP connection on 127.0.0.1, the sending one non-blocking as the server's are.
struct Connected {
  int sender = -1;
  int receiver = -1;
  ~Connected() {
    if (sender >= 0) ::close(sender);
    if (receiver >= 0) ::close(receiver);
  }
};

void connect_pair(Connected& c) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  c.receiver = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Small buffers on both ends: a few hundred KiB fill them while no one reads.
  const int small = 64 * 1024;
  ASSERT_EQ(::setsockopt(c.receiver, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  ASSERT_EQ(::connect(c.receiver, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  c.sender = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  ::close(listener);
  ASSERT_GE(c.sender, 0);
  ASSERT_EQ(::setsockopt(c.sender, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
}

std::string bytes_of(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 4099) & 0xff);
  return s;
}

int file_with(const TempFolder& dir, const std::string& bytes) {
  const auto path = dir.path() / "rec.wav";
  std::ofstream(path, std::ios::binary) << bytes;
  return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

std::string receive(int socket, std::size_t n) {
  std::string got(n, '\0');
  std::size_t at = 0;
  while (at < n) {
    const ssize_t r = ::recv(socket, got.data() + at, n - at, 0);
    if (r <= 0) break;
    at += static_cast<std::size_t>(r);
  }
  got.resize(at);
  return got;
}

TEST(SendFromFile, TheFilesBytesAsFarAsTheSocketTakesThem) {
  TempFolder dir;
  Connected c;
  connect_pair(c);
  const std::string whole = bytes_of(4 << 20);  // more than the socket buffers hold while no one reads
  const int fd = file_with(dir, whole);
  ASSERT_GE(fd, 0);
  auto first = send_from_file(c.sender, fd, 100, whole.size());
  ASSERT_TRUE(first) << std::strerror(first.error());
  ASSERT_GT(*first, 100u);
  ASSERT_LT(*first, whole.size()) << "stops where the socket is full";
  std::string got = receive(c.receiver, static_cast<std::size_t>(*first - 100));
  std::uint64_t at = *first;
  while (at < whole.size()) {  // the rest as the reader makes room
    auto more = send_from_file(c.sender, fd, at, whole.size());
    ASSERT_TRUE(more) << std::strerror(more.error());
    got += receive(c.receiver, static_cast<std::size_t>(*more - at));
    at = *more;
  }
  EXPECT_TRUE(got == whole.substr(100)) << "the bytes from the offset on";
  auto past = send_from_file(c.sender, fd, whole.size() - 10, whole.size() + 10);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error(), 0) << "the file ends before the end asked for";
  ::close(fd);
}

// A peer gone makes every send fail with EPIPE and raise SIGPIPE, which would end this process: the send fails,
// the signal is neither delivered nor left pending, the mask is as it was.
TEST(SendFromFile, APeerGoneFailsTheSendAndNothingElse) {
  TempFolder dir;
  Connected c;
  connect_pair(c);
  const int fd = file_with(dir, bytes_of(16 * 1024));
  ASSERT_GE(fd, 0);
  ::close(c.receiver);
  c.receiver = -1;
  // The first byte draws the closed end's reset; once it has come, every send fails.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (::send(c.sender, "x", 1, MSG_NOSIGNAL) >= 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  sigset_t before, after, pending;
  pthread_sigmask(SIG_SETMASK, nullptr, &before);
  const auto sent = send_from_file(c.sender, fd, 0, 16 * 1024);
  pthread_sigmask(SIG_SETMASK, nullptr, &after);
  sigpending(&pending);
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error() == EPIPE || sent.error() == ECONNRESET) << std::strerror(sent.error());
  EXPECT_EQ(sigismember(&after, SIGPIPE), sigismember(&before, SIGPIPE));
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
  ::close(fd);
}

// What keeps SIGPIPE from ending this process must not reach the programs it starts: there a write to a closed
// pipe still ends the writer (as `yes | head` needs).
TEST(SendFromFile, AProgramStartedAfterASendHasSigpipeAtItsDefault) {
  struct sigaction inherited {};
  ASSERT_EQ(sigaction(SIGPIPE, nullptr, &inherited), 0);
  // Ignored by whoever started the tests, it stays ignored (a choice that is not this program's to undo), and so
  // it is in every program started from here.
  if (inherited.sa_handler == SIG_IGN) GTEST_SKIP() << "SIGPIPE was ignored when the tests started";
  TempFolder dir;
  Connected c;
  connect_pair(c);
  const int fd = file_with(dir, bytes_of(1024));
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(send_from_file(c.sender, fd, 0, 1024));
  ::close(fd);
  FILE* child = ::popen("exec grep -E '^Sig(Ign|Cgt):' /proc/self/status", "r");
  ASSERT_NE(child, nullptr);
  char line[128];
  int seen = 0;
  while (std::fgets(line, sizeof line, child) != nullptr) {
    unsigned long long mask = 0;
    ASSERT_EQ(std::sscanf(line + 7, "%llx", &mask), 1) << line;
    EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u) << line;
    ++seen;
  }
  EXPECT_EQ(::pclose(child), 0);
  EXPECT_EQ(seen, 2);
}

}  // namespace
}  // namespace orvek::web
