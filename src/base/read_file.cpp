#include "base/read_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "base/json/parse.h"

namespace orvek {

std::expected<std::string, int> read_file_bytes(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  std::string bytes;
  struct stat st{};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) bytes.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(err);
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

std::expected<std::string, std::string> read_text_file(const std::filesystem::path& path) {
  std::expected<std::string, int> text = read_file_bytes(path);
  if (!text) return std::unexpected(fmt::format("読み込めません: {}", std::strerror(text.error())));
  if (!json::valid_utf8(*text)) return std::unexpected(std::string("UTF-8 のテキストではありません"));
  return std::move(*text);
}

}  // namespace orvek
