/*
 * Restarts the program in place: the arguments become a null-terminated pointer array, inherited
 * descriptors are marked, and execv replaces the process image.
 */
#include "desktop/shell/process.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

namespace orvek::desktop::shell {

std::vector<std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    // Each argument ends in a NUL, so "a\0\0b\0" gives "a", "" and "b"; empty arguments are kept.
    const std::size_t end = all.find('\0', start);
    args.push_back(all.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return args;
}

std::string exec_self(const std::vector<std::string>& arguments) {
  const std::vector<std::string> args = arguments.empty() ? own_arguments() : arguments;
  if (args.empty()) return "起動時の引数を読めない";
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  // The pointers borrow from args, which must stay unchanged until execv.
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // Marks descriptors instead of closing them, so they stay open if execv fails and the caller
  // carries on.
  if (syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
    // Kernels before 5.11: mark them one by one.
    const long max_fd = sysconf(_SC_OPEN_MAX);
    for (int fd = 3; fd < max_fd; ++fd) {
      // Fails for numbers that are not open, which are then skipped.
      const int flags = fcntl(fd, F_GETFD);
      if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
  }
  execv("/proc/self/exe", argv.data());
  return fmt::format("プログラムを起動し直せない: {}", std::strerror(errno));
}

}  // namespace orvek::desktop::shell
