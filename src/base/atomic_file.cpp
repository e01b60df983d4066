/*
 * Replaces a file's contents in one step and sweeps up what killed writers left behind.
 * write_file_atomic asks output_mode which way to go: a device or FIFO is opened by open_in_place
 * and written directly, while other targets get a temporary file that is written, flushed, closed
 * and renamed, in that order. temp_name and temp_name_pid are the two ends of one name format, and
 * remove_stale_temporaries depends on them agreeing.
 */
#include "base/atomic_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <random>

#include <fmt/format.h>

namespace orvek {

namespace {

// The error number is passed in, not read here, because callers may close or unlink first, which
// can change errno.
std::string reason(std::string_view what, const std::filesystem::path& p, int err) {
  return fmt::format("{} {}: {}", what, p.string(), std::strerror(err));
}

// pid + process-wide counter + a random tag: unique within the process by the counter, across processes by the
// pid, and O_EXCL catches anything else (a stale file of a dead process with a reused pid).
std::filesystem::path temp_name(const std::filesystem::path& target) {
  static std::atomic<unsigned long long> counter{0};
  static const unsigned long long tag = std::random_device{}();
  const auto n = counter.fetch_add(1, std::memory_order_relaxed);
  // For settings.json, pid 1234, count 0 and tag abc this gives .settings.json.1234-0-abc.tmp;
  // temp_name_pid has to change along with it.
  auto name = fmt::format(".{}.{}-{}-{:x}.tmp", target.filename().string(), ::getpid(), n, tag & 0xffffff);
  return target.parent_path() / name;
}

// The writer's pid in a name temp_name makes: ".<target>.<pid>-<count>-<hex tag>.tmp"; none for other names.
std::optional<long> temp_name_pid(std::string_view name) {
  constexpr std::string_view suffix = ".tmp";
  if (name.size() < 2 || name.front() != '.' || !name.ends_with(suffix)) return std::nullopt;
  name.remove_suffix(suffix.size());
  // The target may contain dots itself, so the last one counts: .settings.json.1234-0-abc leaves
  // 1234-0-abc, with a at 4 and b at 6, and the pid is 1234.
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot < 2) return std::nullopt;  // a target name before it
  const std::string_view id = name.substr(dot + 1);
  const std::size_t a = id.find('-');
  const std::size_t b = a == std::string_view::npos ? a : id.find('-', a + 1);
  if (b == std::string_view::npos) return std::nullopt;
  const auto all_of = [](std::string_view t, auto is) {
    return !t.empty() && t.size() <= 18 && std::all_of(t.begin(), t.end(), is);
  };
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  const auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  if (!all_of(id.substr(0, a), digit) || !all_of(id.substr(a + 1, b - a - 1), digit) || !all_of(id.substr(b + 1), hex))
    return std::nullopt;
  return std::stol(std::string(id.substr(0, a)));
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t w = ::write(fd, data.data(), data.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // write may take just part of the data; the rest goes round again.
    data.remove_prefix(static_cast<std::size_t>(w));
  }
  return true;
}

}  // namespace

OutputMode output_mode(const std::filesystem::path& target) {
  struct stat st{};
  if (::stat(target.c_str(), &st) != 0) return OutputMode::replace;
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISFIFO(st.st_mode)) return OutputMode::in_place;
  return OutputMode::replace;
}

std::expected<int, std::string> open_in_place(const std::filesystem::path& target, bool needs_seek) {
  // Non-blocking for the open alone: a FIFO without a reader answers ENXIO instead of holding the program.
  const int fd = ::open(target.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENXIO) return std::unexpected(fmt::format("読み手のいない FIFO には書き込めません: {}", target.string()));
    return std::unexpected(reason("開けません", target, errno));
  }
  const int flags = ::fcntl(fd, F_GETFL);
  // Blocking again, so that a full pipe makes write_all wait; it would take EAGAIN for a failure.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(reason("開けません", target, err));
  }
  if (needs_seek && ::lseek(fd, 0, SEEK_CUR) < 0) {
    ::close(fd);
    return std::unexpected(
        fmt::format("先頭に戻って書き直せないので書き込めません（この形式には必要です）: {}", target.string()));
  }
  return fd;
}

std::expected<void, std::string> write_file_atomic(const std::filesystem::path& target, std::string_view contents) {
  if (output_mode(target) == OutputMode::in_place) {
    auto fd = open_in_place(target);
    if (!fd) return std::unexpected(fd.error());
    const bool written = write_all(*fd, contents);
    const int err = errno;
    ::close(*fd);
    if (!written) return std::unexpected(reason("書き込めません", target, err));
    return {};
  }
  std::filesystem::path tmp;
  int fd = -1;
  // A name already taken brings another try with the next count, up to 100; another error ends it
  // at once.
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = temp_name(target);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 && errno != EEXIST) return std::unexpected(reason("一時ファイルを作れません", tmp, errno));
  }
  if (fd < 0) return std::unexpected(reason("一時ファイルを作れません", tmp, EEXIST));

  auto fail = [&](std::string_view what, const std::filesystem::path& p) {
    // Read before close and unlink can overwrite it.
    const int err = errno;
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(reason(what, p, err));
  };
  if (!write_all(fd, contents)) return fail("書き込めません", tmp);
  // Flushed before the rename, or a power cut could leave the target's name on data that never
  // reached the disk.
  if (::fsync(fd) != 0) return fail("ディスクに書き出せません", tmp);
  const int rc = ::close(fd);
  // Cleared even when close failed, so that fail does not close a number another thread may have
  // been given since.
  fd = -1;
  if (rc != 0) return fail("書き込めません", tmp);
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail("置き換えられません", target);

  // The rename itself reaches the disk only with the folder's entry.
  const auto dir = target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The target is already replaced here, so a folder that cannot be opened does not turn the
  // result into an error.
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

std::size_t remove_stale_temporaries(const std::filesystem::path& dir) {
  std::size_t removed = 0;
  std::error_code ec;
  // With ec the iteration reports errors without throwing: a folder that cannot be opened skips
  // the loop, and an error on the way ends it with the count so far.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const std::optional<long> pid = temp_name_pid(name);
    // Pid 0 would make kill ask about the caller's own process group. This process's own files are
    // kept, since another thread may be writing one.
    if (!pid || *pid <= 0 || *pid == ::getpid()) continue;
    // A process that is still there (ours or another user's) may be writing it now.
    if (::kill(static_cast<pid_t>(*pid), 0) == 0 || errno != ESRCH) continue;
    std::error_code kind;
    if (!it->is_regular_file(kind) || it->is_symlink(kind)) continue;
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

}  // namespace orvek
