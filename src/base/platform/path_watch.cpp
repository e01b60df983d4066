#include "base/platform/path_watch.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>

#include "base/platform/cached_open.h"

namespace orvek::platform {

namespace {

// A folder on the way: moved, removed, or its attributes (mode, ACL, link count: also a rename over it).
constexpr unsigned kFolderMask = IN_MOVE_SELF | IN_DELETE_SELF | IN_ATTRIB | IN_ONLYDIR;
// The last folder's entry in its parent: removed or renamed. A folder held open (as the caller holds the last one)
// hears of its own removal only when the last holder lets go; its parent hears of it at once.
constexpr unsigned kLastFolderEntryMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
// An entry of a folder, reported on the folder's watch with the entry's name.
constexpr unsigned kEntryMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_ATTRIB |
                                IN_CLOSE_WRITE;
// The file an entry names, whichever link it is changed through.
constexpr unsigned kFileMask = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVE_SELF | IN_DELETE_SELF;

// File systems whose every change on this machine goes through the kernel that reports it. Network and
// user-space file systems change under it unseen.
bool fully_watched(int fd) {
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case EXT4_SUPER_MAGIC:  // ext2, ext3 and ext4 share it
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case F2FS_SUPER_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:
      return true;
    default:
      return false;
  }
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

std::expected<PathWatch, int> PathWatch::start() {
  const int in = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (in < 0) return std::unexpected(errno);
  // Opened before anything is watched: a mount from here on is seen, and the opening reads the table's state.
  const int mounts = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  if (mounts < 0) {
    const int e = errno;
    ::close(in);
    return std::unexpected(e);
  }
  // Both in one epoll set, asked with a timeout of 0: the kernel marks it ready when an event is queued or the
  // mount table changes, so the usual question (nothing happened) is answered without polling each descriptor.
  const int ready = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event queued{.events = EPOLLIN, .data = {.u32 = 0}};
  epoll_event remounted{.events = EPOLLPRI, .data = {.u32 = 1}};
  if (ready < 0 || ::epoll_ctl(ready, EPOLL_CTL_ADD, in, &queued) != 0 ||
      ::epoll_ctl(ready, EPOLL_CTL_ADD, mounts, &remounted) != 0) {
    const int e = errno;
    if (ready >= 0) ::close(ready);
    ::close(mounts);
    ::close(in);
    return std::unexpected(e);
  }
  return PathWatch(in, mounts, ready);
}

PathWatch::PathWatch(PathWatch&& other) noexcept
    : inotify_(std::exchange(other.inotify_, -1)), mounts_(std::exchange(other.mounts_, -1)),
      ready_(std::exchange(other.ready_, -1)),
      watches_(std::move(other.watches_)), changed_(other.changed_.load()) {}

PathWatch& PathWatch::operator=(PathWatch&& other) noexcept {
  if (this != &other) {
    close_all();
    inotify_ = std::exchange(other.inotify_, -1);
    mounts_ = std::exchange(other.mounts_, -1);
    ready_ = std::exchange(other.ready_, -1);
    watches_ = std::move(other.watches_);
    changed_ = other.changed_.load();
  }
  return *this;
}

PathWatch::~PathWatch() { close_all(); }

void PathWatch::close_all() {
  close_fd(inotify_);
  close_fd(ready_);
  close_fd(mounts_);
  watches_.clear();
}

// Watches what `fd` refers to, through its /proc link: exactly the object opened, with no second lookup by path.
std::expected<int, int> PathWatch::add(int fd, unsigned mask) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  // IN_MASK_ADD: a folder watched for two paths (the root, a common parent) keeps both masks.
  const int wd = ::inotify_add_watch(inotify_, link, mask | IN_MASK_ADD);
  if (wd < 0) return std::unexpected(errno);
  if (std::none_of(watches_.begin(), watches_.end(), [&](const Watch& w) { return w.wd == wd; }))
    watches_.push_back({wd, {}});
  return wd;
}

std::expected<int, int> PathWatch::watch_folders(const std::filesystem::path& dir) {
  if (!dir.is_absolute()) return std::unexpected(EINVAL);
  int parent = -1;
  int folder = -1;
  const auto fail = [&](int e) {
    close_fd(parent);
    close_fd(folder);
    return std::unexpected(e);
  };
  std::string last;  // the last folder's name in its parent; empty for the root
  for (const auto& part : dir) {
    std::string name = part.string();
    constexpr int kFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int next;
    if (folder < 0) {
      next = open_cached(AT_FDCWD, "/", kFlags);  // the root, the path's first element
      name.clear();
    } else {
      if (name.empty()) continue;  // a trailing separator
      if (name == "." || name == "..") return fail(EINVAL);
      // Relative to the folder above: the lookup goes through the folder just watched.
      next = open_cached(folder, name.c_str(), kFlags);
    }
    if (next < 0) return fail(errno);
    close_fd(parent);
    parent = std::exchange(folder, next);
    last = std::move(name);
    if (!fully_watched(folder)) return fail(EXDEV);
    if (auto added = add(folder, kFolderMask); !added) return fail(added.error());
  }
  if (folder < 0) return std::unexpected(EINVAL);
  if (parent >= 0) {
    auto wd = add(parent, kLastFolderEntryMask);
    if (!wd) return fail(wd.error());
    name_entry(*wd, std::move(last));
    close_fd(parent);
  }
  return folder;
}

void PathWatch::name_entry(int wd, std::string name) {
  for (Watch& w : watches_)
    if (w.wd == wd && std::find(w.names.begin(), w.names.end(), name) == w.names.end()) w.names.push_back(std::move(name));
}

std::expected<int, int> PathWatch::watch_entry(int folder_fd, const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
    return std::unexpected(EINVAL);
  // The folder's watch first: from here on a change of the entry is an event, so what is opened next is current
  // or reported.
  auto wd = add(folder_fd, kEntryMask);
  if (!wd) return std::unexpected(wd.error());
  name_entry(*wd, name);
  const int file = open_cached(folder_fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (file < 0) {
    if (errno == ENOENT) return -1;
    return std::unexpected(errno);
  }
  struct stat st {};
  if (::fstat(file, &st) != 0 || S_ISLNK(st.st_mode)) {
    const int e = S_ISLNK(st.st_mode) ? ELOOP : errno;
    ::close(file);
    return std::unexpected(e);
  }
  if (auto added = add(file, kFileMask); !added) {
    ::close(file);
    return std::unexpected(added.error());
  }
  return file;
}

void PathWatch::read_events() {
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(inotify_, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) changed_ = true;  // what was lost is unknown
      return;
    }
    if (n == 0) return;
    for (std::size_t at = 0; at + sizeof(inotify_event) <= static_cast<std::size_t>(n);) {
      inotify_event event;
      std::memcpy(&event, buffer + at, sizeof event);
      const char* name = buffer + at + sizeof(inotify_event);
      at += sizeof(inotify_event) + event.len;
      // Lost events, a watch gone (its object removed, its file system unmounted): anything may have changed.
      if ((event.mask & (IN_Q_OVERFLOW | IN_IGNORED | IN_UNMOUNT)) != 0) {
        changed_ = true;
        return;
      }
      const auto w = std::find_if(watches_.begin(), watches_.end(), [&](const Watch& x) { return x.wd == event.wd; });
      if (w == watches_.end() || event.len == 0) {  // the watched object itself
        changed_ = true;
        return;
      }
      // An entry of a watched folder: only the entries named count. The name is padded with NULs.
      const std::string_view entry(name, ::strnlen(name, event.len));
      if (std::find(w->names.begin(), w->names.end(), entry) != w->names.end()) {
        changed_ = true;
        return;
      }
    }
  }
}

int PathWatch::poll_queue() {
  epoll_event events[2];
  int ready;
  do {
    ready = ::epoll_wait(ready_, events, 2, 0);
  } while (ready < 0 && errno == EINTR);
  if (ready == 0) return 0;
  if (ready < 0) {
    changed_ = true;
    return -1;
  }
  // The mount table's change shows as EPOLLPRI (with EPOLLERR) once per look at this descriptor: whoever sees it
  // keeps it. A look while another thread's is under way waits for it and sees what it left.
  for (int i = 0; i < ready; ++i) {
    if (events[i].data.u32 != 0 || (events[i].events & ~static_cast<std::uint32_t>(EPOLLIN)) != 0) {
      changed_ = true;
      return -1;
    }
  }
  return 1;
}

bool PathWatch::unchanged() {
  if (changed_) return false;
  busy_.fetch_add(1);
  if (poll_queue() > 0) read_events();
  busy_.fetch_sub(1);
  return !changed_;
}

bool PathWatch::quiet() {
  if (changed_) return false;
  busy_.fetch_add(1);
  const bool nothing = poll_queue() == 0;
  // Another thread in a poll or a read meanwhile may have taken an event off the queue (or the mount table's
  // one report) before this poll and not yet judged it: no answer then.
  const bool alone = busy_.fetch_sub(1) == 1;
  return nothing && alone && !changed_;
}

}  // namespace orvek::platform
