#include "web/platform/send_file.h"

#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/types.h>

#include <cerrno>
#include <ctime>

namespace orvek::web {

std::expected<std::uint64_t, int> send_from_file(int socket, int file, std::uint64_t offset, std::uint64_t end) {
  // sendfile knows no MSG_NOSIGNAL, and SIGPIPE ends the process: the signal is held blocked over the calls and,
  // when they raised it, taken before the mask is put back.
  sigset_t pipe, before;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  if (const int e = pthread_sigmask(SIG_BLOCK, &pipe, &before); e != 0) return std::unexpected(e);
  int error = -1;  // none
  while (offset < end) {
    auto at = static_cast<off_t>(offset);
    const ssize_t n = ::sendfile(socket, file, &at, static_cast<std::size_t>(end - offset));
    if (n > 0) {
      offset += static_cast<std::uint64_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    error = n == 0 ? 0 : errno;
    break;
  }
  if (error == EPIPE && !sigismember(&before, SIGPIPE)) {
    const timespec now{};
    while (sigtimedwait(&pipe, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (error >= 0) return std::unexpected(error);
  return offset;
}

}  // namespace orvek::web
