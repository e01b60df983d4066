#include "base/read_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "base/json/parse.h"
#include "base/os_error.h"

namespace orvek {

namespace {

FileReadError refused(std::string text) { return FileReadError{0, std::move(text)}; }

std::string too_large(const std::filesystem::path& path) {
  return fmt::format("{} は上限の {} MiB（{} バイト）を超えるので読み込みません", path.string(),
                     kWholeFileLimit / (1024 * 1024), kWholeFileLimit);
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::string read_error_text(const FileReadError& error) {
  if (!error.refusal.empty()) return error.refusal;
  return fmt::format("読み込めません: {}", std::strerror(error.code));
}

std::string read_error_os_text(const FileReadError& error) {
  if (!error.refusal.empty()) return error.refusal;
  return os_error_text(error.code);
}

std::expected<void, FileReadError> append_file_bytes(const std::filesystem::path& path, std::string& out) {
  // Non-blocking, so that a FIFO without a writer does not hold the open; the flag means nothing to a file.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return std::unexpected(FileReadError{errno, {}});
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(FileReadError{errno, {}});
  // A folder reads as the system says ("Is a directory"); anything else that is no file is refused here.
  if (S_ISDIR(st.st_mode)) return std::unexpected(FileReadError{EISDIR, {}});
  if (!S_ISREG(st.st_mode))
    return std::unexpected(refused(fmt::format("{} は通常のファイルではないので読み込みません", path.string())));
  if (static_cast<std::uint64_t>(st.st_size) > kWholeFileLimit) return std::unexpected(refused(too_large(path)));

  const std::size_t start = out.size();
  // Room for the whole file and one more byte, so the read that sees the end needs no second growth.
  std::size_t room = static_cast<std::size_t>(st.st_size) + 1;
  std::size_t used = start;
  for (;;) {
    if (out.size() == used) out.resize(used + room);
    const ssize_t n = ::read(fd.get(), out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      out.resize(start);
      return std::unexpected(FileReadError{err, {}});
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
    // A file that grows while it is read is held to the same limit.
    if (used - start > kWholeFileLimit) {
      out.resize(start);
      return std::unexpected(refused(too_large(path)));
    }
    room = std::min<std::size_t>(std::max<std::size_t>(65536, used - start), kWholeFileLimit + 1 - (used - start));
  }
  out.resize(used);
  return {};
}

std::expected<std::string, FileReadError> read_file_bytes(const std::filesystem::path& path) {
  std::string bytes;
  if (auto read = append_file_bytes(path, bytes); !read) return std::unexpected(std::move(read.error()));
  return bytes;
}

std::expected<std::string, std::string> read_text_file(const std::filesystem::path& path) {
  auto text = read_file_bytes(path);
  if (!text) return std::unexpected(read_error_text(text.error()));
  if (!json::valid_utf8(*text)) return std::unexpected(std::string("UTF-8 のテキストではありません"));
  return std::move(*text);
}

}  // namespace orvek
