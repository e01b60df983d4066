#include "base/platform/cached_open.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace orvek::platform {

int open_cached(int dirfd, const char* path, int flags) {
  // O_TMPFILE holds O_DIRECTORY's bit: only all of it means a temporary file.
  if ((flags & (O_CREAT | O_TRUNC)) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    errno = EINVAL;
    return -1;
  }
  open_how how{};
  how.flags = static_cast<unsigned long long>(flags);
  how.resolve = RESOLVE_CACHED;
  return static_cast<int>(::syscall(SYS_openat2, dirfd, path, &how, sizeof how));
}

namespace {
// Debian 12's headers predate cachestat(2) (Linux 6.5); its number is the same on every architecture.
constexpr long kCachestat = 451;
struct CachestatRange {
  std::uint64_t off;
  std::uint64_t len;
};
struct Cachestat {
  std::uint64_t nr_cache;
  std::uint64_t nr_dirty;
  std::uint64_t nr_writeback;
  std::uint64_t nr_evicted;
  std::uint64_t nr_recently_evicted;
};
}  // namespace

bool in_page_cache(int fd, unsigned long long length) {
  if (length == 0) return true;
  static const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  CachestatRange range{0, length};
  Cachestat got{};
  if (::syscall(kCachestat, fd, &range, &got, 0) != 0) return false;
  return got.nr_cache >= (length + page - 1) / page;
}

}  // namespace orvek::platform
