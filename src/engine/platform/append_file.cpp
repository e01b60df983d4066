/*
 * Implements the append files on POSIX descriptors. `open_append` hands a new descriptor to a
 * `PosixAppendFile`, which owns it, and writes through it always land at the file's current end. A
 * caller sharing the file takes the lock first, then reads the last byte, then writes.
 */
#include "engine/platform/append_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "engine/platform/posix_files.h"

namespace orvek::engine {
namespace {

class PosixAppendFile final : public AppendFile {
 public:
  PosixAppendFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  // Closing the descriptor also lets go of the lock from `lock_exclusive`; there is no separate
  // unlock.
  ~PosixAppendFile() override { ::close(fd_); }
  PosixAppendFile(const PosixAppendFile&) = delete;
  PosixAppendFile& operator=(const PosixAppendFile&) = delete;

  std::expected<std::size_t, int> write_some(std::string_view bytes) override {
    return posix::write_some(fd_, bytes.data(), bytes.size());
  }

  void lock_exclusive() override {
    // Without the lock (a file system that has none) the append goes ahead all the same.
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }

  std::optional<char> last_byte() override {
    struct stat st {};
    // An empty file stops here, as the offset below would be -1.
    if (::fstat(fd_, &st) != 0 || st.st_size <= 0) return std::nullopt;
    // The append handle cannot read; a short-lived reader looks at the byte.
    const int rfd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (rfd < 0) return std::nullopt;
    char c = 0;
    // Offsets count from 0, so the last byte of a 120-byte file is at 119.
    const ssize_t n = ::pread(rfd, &c, 1, st.st_size - 1);
    ::close(rfd);
    if (n != 1) return std::nullopt;
    return c;
  }

 private:
  int fd_;
  std::filesystem::path path_;
};

class PosixAppendFs final : public AppendFs {
 public:
  std::expected<void, int> create_dir_all(const std::filesystem::path& dir) override {
    return posix::create_dir_all(dir);
  }

  std::expected<std::unique_ptr<AppendFile>, int> open_append(const std::filesystem::path& path) override {
    // `O_APPEND` makes the system move to the end for each write, so writers sharing a file do not
    // overwrite each other's text.
    auto fd = posix::open_file(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC);
    if (!fd) return std::unexpected(fd.error());
    return std::make_unique<PosixAppendFile>(*fd, path);
  }
};

}  // namespace

std::shared_ptr<AppendFs> system_append_fs() {
  static const auto fs = std::make_shared<PosixAppendFs>();
  return fs;
}

}  // namespace orvek::engine
