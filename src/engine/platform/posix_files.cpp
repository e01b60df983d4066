/*
 * Wraps single POSIX file calls so that failures come back as errno values. Only opening repeats
 * after a signal; the writes report `EINTR` and short counts, which their callers must handle.
 */
#include "engine/platform/posix_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace orvek::engine::posix {

std::expected<void, int> create_dir_all(const std::filesystem::path& dir) {
  std::error_code ec;
  // The `error_code` overload reports system failures without throwing, and an existing folder
  // leaves `ec` clear.
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(ec.value());
  return {};
}

std::expected<int, int> open_file(const std::filesystem::path& path, int flags) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(errno);
  return fd;
}

std::expected<std::size_t, int> write_some(int fd, const void* data, std::size_t size) {
  const ssize_t n = ::write(fd, data, size);
  if (n < 0) return std::unexpected(errno);
  return static_cast<std::size_t>(n);
}

// Unlike `write_some`, this leaves the descriptor's own file position where it was.
std::expected<std::size_t, int> write_some_at(int fd, const void* data, std::size_t size, std::uint64_t offset) {
  const ssize_t n = ::pwrite(fd, data, size, static_cast<off_t>(offset));
  if (n < 0) return std::unexpected(errno);
  return static_cast<std::size_t>(n);
}

}  // namespace orvek::engine::posix
