#include "base/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>

#include <fmt/format.h>

namespace orvek {

namespace {

std::string reason(std::string_view what, const std::filesystem::path& p, int err) {
  return fmt::format("{} {}: {}", what, p.string(), std::strerror(err));
}

// pid + process-wide counter + a random tag: unique within the process by the counter, across processes by the
// pid, and O_EXCL catches anything else (a stale file of a dead process with a reused pid).
std::filesystem::path temp_name(const std::filesystem::path& target) {
  static std::atomic<unsigned long long> counter{0};
  static const unsigned long long tag = std::random_device{}();
  const auto n = counter.fetch_add(1, std::memory_order_relaxed);
  auto name = fmt::format(".{}.{}-{}-{:x}.tmp", target.filename().string(), ::getpid(), n, tag & 0xffffff);
  return target.parent_path() / name;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t w = ::write(fd, data.data(), data.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(w));
  }
  return true;
}

}  // namespace

std::expected<void, std::string> write_file_atomic(const std::filesystem::path& target, std::string_view contents) {
  std::filesystem::path tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = temp_name(target);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 && errno != EEXIST) return std::unexpected(reason("一時ファイルを作れません", tmp, errno));
  }
  if (fd < 0) return std::unexpected(reason("一時ファイルを作れません", tmp, EEXIST));

  auto fail = [&](std::string_view what, const std::filesystem::path& p) {
    const int err = errno;
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(reason(what, p, err));
  };
  if (!write_all(fd, contents)) return fail("書き込めません", tmp);
  if (::fsync(fd) != 0) return fail("ディスクに書き出せません", tmp);
  const int rc = ::close(fd);
  fd = -1;
  if (rc != 0) return fail("書き込めません", tmp);
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail("置き換えられません", target);

  // The rename itself reaches the disk only with the folder's entry.
  const auto dir = target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace orvek
