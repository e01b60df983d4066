#pragma once
// The last reading of "config.json", kept while the file stays the same: most remote calls and every download
// load the configuration, and reading and parsing it each time cost more than the call's own work.

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/platform/path_watch.h"
#include "config/config.h"
#include "config/preset_library.h"

namespace orvek::app {

// The result of the last preset load: the list, or the text of the load's failure.
using PresetSlot = std::expected<config::PresetList, std::string>;

// The configured output folder, open (O_PATH) for as long as someone holds this: a download opens its file
// relative to it instead of looking the folder up again.
struct OpenOutputFolder {
  OpenOutputFolder(std::filesystem::path d, int f) : dir(std::move(d)), fd(f) {}
  OpenOutputFolder(const OpenOutputFolder&) = delete;
  OpenOutputFolder& operator=(const OpenOutputFolder&) = delete;
  ~OpenOutputFolder();
  const std::filesystem::path dir;
  const int fd;
};

// How output_folder_from_cache() knows that nothing changed since it last looked.
struct FolderWatching {
  // Off: it never answers, and every download looks the configuration's stamp and the folder up (as when the
  // system has no inotify).
  bool enabled = true;
  // The longest the watch is trusted alone: after it, the stamp and the folders are looked up and watched
  // anew. What inotify does not report (a write through a shared mapping) is seen within this.
  std::chrono::nanoseconds recheck = std::chrono::seconds(1);
  MonotonicClock* clock = nullptr;  // none: the real one
};

class ConfigFileCache {
 public:
  // A file changed within `settle` of now is read again at every load: a write within the file system's time
  // stamp resolution can leave size and times as they were, so only a file older than that is trusted.
  explicit ConfigFileCache(std::chrono::nanoseconds settle = std::chrono::seconds(2), FolderWatching watching = {})
      : settle_(settle), watching_(watching) {}

  // What load_config_file gives for the file, reconciled with `presets`; read from the disk only when the file
  // (its device, inode, size, modification and change times) differs from the last reading or has not settled.
  // A file that is not there is remembered too; anything else that is not a regular file is read every time.
  config::AppConfig load(const std::filesystem::path& path, const PresetSlot& presets,
                         const SessionClock& clock = SystemClock{});

  // The output folder load() would give, found without any wait: the file's stamp taken from the kernel's caches
  // alone and equal to the last reading's. Nothing where load() would read the file, or the stamp needs I/O.
  // Unlike load(), safe from any thread without the owner's lock, which a load may hold over a disk read.
  std::optional<std::filesystem::path> output_dir_from_cache(const std::filesystem::path& path) const;

  // The same folder, open, where output_dir_from_cache() would give it, found with one system call while an
  // inotify watch (platform/path_watch.h) on the file, its folders and the output folder's folders reports
  // nothing: every change that could make output_dir_from_cache() answer otherwise is seen before the next
  // call returns. Nothing where the watch cannot be set (no inotify, a link on the way, a network file system,
  // anything not in the kernel's caches) or the file differs from the last reading; the caller then looks up as
  // output_dir_from_cache() does. Any thread, never waiting on a disk.
  std::shared_ptr<const OpenOutputFolder> output_folder_from_cache(const std::filesystem::path& path) const;

  // How many loads read the file, for tests.
  std::uint64_t reads() const { return reads_; }

 private:
  struct Stamp {
    bool present = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_ns = 0;
    bool operator==(const Stamp&) const = default;
  };
  std::optional<Stamp> stamp_of(const std::filesystem::path& path) const;
  std::optional<Stamp> stamp_of(const struct stat& st) const;

  std::chrono::nanoseconds settle_;
  std::optional<Stamp> stamp_;
  config::AppConfig config_;  // as read, before the presets are applied
  // What output_dir_from_cache() compares with, replaced at each reading; the lock is held for a copy only.
  struct Current {
    Current(Stamp s, std::filesystem::path dir) : stamp(s), output_dir(std::move(dir)) {}
    Stamp stamp;
    std::filesystem::path output_dir;
  };
  mutable std::mutex current_mutex_;
  std::shared_ptr<const Current> current_;
  std::uint64_t reads_ = 0;

  // The last watch set by output_folder_from_cache(), for the reading it was set for: published under
  // current_mutex_ once complete, and replaced whole. watch_mutex_ is held by the one call that reads the
  // watch's events or sets a new watch; a call that finds the watch quiet takes neither lock over its poll.
  struct Watched {
    Watched(std::shared_ptr<const Current> r, MonotonicClock::time_point s) : reading(std::move(r)), since(s) {}
    std::shared_ptr<const Current> reading;
    MonotonicClock::time_point since{};
    std::optional<platform::PathWatch> watch;
    std::shared_ptr<const OpenOutputFolder> folder;  // none: setting the watch failed; retried after `recheck`
  };
  void watch_anew(const std::filesystem::path& path, Watched& into) const;
  FolderWatching watching_;
  mutable std::mutex watch_mutex_;
  mutable std::shared_ptr<Watched> watched_;  // guarded by current_mutex_
};

}  // namespace orvek::app
