#pragma once
// Telling with one system call whether anything the lookup of a few paths depends on may have changed since they
// were looked up: an inotify watch on every folder from the root down to each path, on named entries of a folder
// and the files they name, and the mount table. A thread that would otherwise look a path up again at every use
// (a download opening the configured output folder) keeps what it looked up while this says nothing changed.
//
// Why that is enough for a path without links: the lookup of /a/b/c gives another folder only when one of /a,
// /a/b, /a/b/c is renamed, removed or replaced by a rename over it (the watched folder itself is moved, removed or
// loses its link: moved-self, deleted-self or attributes), when a mount appears or goes along it (the mount
// table), or when a folder's mode or ACL changes who may search it (attributes). A file system whose changes
// inotify does not see in full (a network one) is refused when it is watched.
//
// Everything is looked up from the kernel's caches alone (never waiting on a disk); what is not cached is refused
// with EAGAIN, and the caller looks up as before.

#include <atomic>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace orvek::platform {

class PathWatch {
 public:
  // An empty watch: inotify and the mount table opened. The error is errno.
  static std::expected<PathWatch, int> start();

  PathWatch(PathWatch&& other) noexcept;
  PathWatch& operator=(PathWatch&& other) noexcept;
  PathWatch(const PathWatch&) = delete;
  PathWatch& operator=(const PathWatch&) = delete;
  ~PathWatch();

  // Watches every folder of `dir` from the root down (moved, removed, attributes), and the last one's entry in
  // its parent (removed or renamed), and returns `dir` opened with O_PATH, which the caller closes. Refused: a relative path or one with "." or ".." (EINVAL), a link anywhere
  // on it (ENOTDIR/ELOOP), a folder not in the caches (EAGAIN), a file system outside those inotify sees whole
  // (EXDEV), or any failure of the system's calls (their errno).
  std::expected<int, int> watch_folders(const std::filesystem::path& dir);

  // Watches the entry `name` of a folder that watch_folders opened (`folder_fd`): created, removed, renamed from
  // or over, written, closed after a write, attributes; and the file it names, if any, for writes through
  // another link. Gives that file opened with O_PATH (the caller closes it), or -1 when there is none. A link
  // there is refused (ELOOP), as is a name with a '/' (EINVAL).
  std::expected<int, int> watch_entry(int folder_fd, const std::string& name);

  // True while nothing watched can have changed since it was watched: no event about it, no change of the mount
  // table, no event lost. One poll when nothing happened at all; reads what is queued otherwise. Once false,
  // false for good (start a new watch). Not for two threads at once.
  bool unchanged();

  // True when nothing at all happened since the watch last said unchanged: one poll, nothing read, safe from any
  // number of threads at once beside the one in unchanged(). False is no answer (an event queued, even one that
  // does not count, or another thread polling or reading at the same moment): ask unchanged().
  bool quiet();

 private:
  PathWatch(int inotify, int mounts, int ready) : inotify_(inotify), mounts_(mounts), ready_(ready) {}
  std::expected<int, int> add(int fd, unsigned mask);
  void name_entry(int wd, std::string name);
  void close_all();
  void read_events();
  // 0: nothing queued; 1: inotify events queued; -1: changed (recorded).
  int poll_queue();

  struct Watch {
    int wd = -1;
    std::vector<std::string> names;  // entries whose own events count; events of other entries do not
  };
  int inotify_ = -1;
  int mounts_ = -1;  // /proc/self/mountinfo, which polls with POLLPRI after a change of the mount table
  int ready_ = -1;   // an epoll set of the two
  std::vector<Watch> watches_;
  std::atomic<bool> changed_ = false;
  std::atomic<int> busy_ = 0;  // threads between a poll and the judgement of what it found
};

}  // namespace orvek::platform
