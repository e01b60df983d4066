#include "base/read_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "base/json/parse.h"

namespace orvek {

std::expected<void, int> append_file_bytes(const std::filesystem::path& path, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  const std::size_t start = out.size();
  // Room for the whole file and one more byte, so the read that sees the end needs no second growth.
  struct stat st{};
  std::size_t room = 65536;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) room = static_cast<std::size_t>(st.st_size) + 1;
  std::size_t used = start;
  for (;;) {
    if (out.size() == used) out.resize(used + room);
    const ssize_t n = ::read(fd, out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      out.resize(start);
      return std::unexpected(err);
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
    room = std::max<std::size_t>(65536, used - start);
  }
  ::close(fd);
  out.resize(used);
  return {};
}

std::expected<std::string, int> read_file_bytes(const std::filesystem::path& path) {
  std::string bytes;
  if (auto read = append_file_bytes(path, bytes); !read) return std::unexpected(read.error());
  return bytes;
}

std::expected<std::string, std::string> read_text_file(const std::filesystem::path& path) {
  std::expected<std::string, int> text = read_file_bytes(path);
  if (!text) return std::unexpected(fmt::format("読み込めません: {}", std::strerror(text.error())));
  if (!json::valid_utf8(*text)) return std::unexpected(std::string("UTF-8 のテキストではありません"));
  return std::move(*text);
}

}  // namespace orvek
