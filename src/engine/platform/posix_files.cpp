#include "engine/platform/posix_files.h"

#include <fcntl.h>

#include <cerrno>
#include <system_error>

namespace orvek::engine::posix {

std::expected<void, int> create_dir_all(const std::filesystem::path& dir) {
  std::error_code ec;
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

}  // namespace orvek::engine::posix
