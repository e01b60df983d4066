#include "web/platform/send_file.h"

#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/types.h>

#include <cerrno>
#include <ctime>

namespace orvek::web {

namespace {

void pipe_signal_seen(int) {}

// sendfile knows no MSG_NOSIGNAL, and SIGPIPE at its default ends the process. A handler that does nothing
// leaves the failed call its EPIPE, costs no call per send, and, unlike SIG_IGN, does not outlive an exec, so a
// program this one starts gets the default back. Installed once, and only over the default: a disposition the
// program chose itself is kept. False when SIGPIPE could still end the process.
bool pipe_signal_harmless() {
  static const bool harmless = [] {
    struct sigaction now {};
    if (sigaction(SIGPIPE, nullptr, &now) != 0) return false;
    if ((now.sa_flags & SA_SIGINFO) != 0 || now.sa_handler != SIG_DFL) return true;
    struct sigaction seen {};
    seen.sa_handler = pipe_signal_seen;
    sigemptyset(&seen.sa_mask);
    seen.sa_flags = SA_RESTART;
    return sigaction(SIGPIPE, &seen, nullptr) == 0;
  }();
  return harmless;
}

// As far as the socket takes the bytes now: the offset reached, or the errno (0: the file ended).
std::expected<std::uint64_t, int> send_while_it_takes(int socket, int file, std::uint64_t offset, std::uint64_t end) {
  while (offset < end) {
    auto at = static_cast<off_t>(offset);
    const ssize_t n = ::sendfile(socket, file, &at, static_cast<std::size_t>(end - offset));
    if (n > 0) {
      offset += static_cast<std::uint64_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    return std::unexpected(n == 0 ? 0 : errno);
  }
  return offset;
}

}  // namespace

std::expected<std::uint64_t, int> send_from_file(int socket, int file, std::uint64_t offset, std::uint64_t end) {
  if (pipe_signal_harmless()) return send_while_it_takes(socket, file, offset, end);
  // Otherwise the signal is held blocked over the calls and, when they raised it, taken before the mask is put
  // back.
  sigset_t pipe, before;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  if (const int e = pthread_sigmask(SIG_BLOCK, &pipe, &before); e != 0) return std::unexpected(e);
  auto sent = send_while_it_takes(socket, file, offset, end);
  if (!sent && sent.error() == EPIPE && !sigismember(&before, SIGPIPE)) {
    const timespec now{};
    while (sigtimedwait(&pipe, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return sent;
}

}  // namespace orvek::web
