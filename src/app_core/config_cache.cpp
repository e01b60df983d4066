#include "app_core/config_cache.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "app_core/state.h"
#include "base/platform/cached_open.h"

namespace orvek::app {

namespace {

std::int64_t ns_of(const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

std::int64_t now_ns() {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return ns_of(t);
}

}  // namespace

OpenOutputFolder::~OpenOutputFolder() {
  if (fd >= 0) ::close(fd);
}

std::optional<ConfigFileCache::Stamp> ConfigFileCache::stamp_of(const std::filesystem::path& path) const {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Stamp{};
    return std::nullopt;
  }
  return stamp_of(st);
}

std::optional<ConfigFileCache::Stamp> ConfigFileCache::stamp_of(const struct stat& st) const {
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  Stamp s{true, st.st_dev, st.st_ino, st.st_size, ns_of(st.st_mtim), ns_of(st.st_ctim)};
  // A time in the future is as unsettled as a recent one.
  const std::int64_t settled_before = now_ns() - settle_.count();
  if (s.mtime_ns > settled_before || s.ctime_ns > settled_before) return std::nullopt;
  return s;
}

std::optional<std::filesystem::path> ConfigFileCache::output_dir_from_cache(const std::filesystem::path& path) const {
  std::shared_ptr<const Current> current;
  {
    std::lock_guard lock(current_mutex_);
    current = current_;
  }
  if (!current) return std::nullopt;
  // O_PATH follows links as stat() does and opens nothing but the name.
  const int fd = platform::open_cached(AT_FDCWD, path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  const bool got = ::fstat(fd, &st) == 0;
  ::close(fd);
  if (!got || stamp_of(st) != current->stamp) return std::nullopt;
  return current->output_dir;
}

std::shared_ptr<const OpenOutputFolder> ConfigFileCache::output_folder_from_cache(
    const std::filesystem::path& path) const {
  if (!watching_.enabled) return nullptr;
  const auto now = (watching_.clock ? *watching_.clock : real_monotonic_clock()).now();
  // The watch for the current reading, within its recheck; the folder it holds lives as long as it does.
  const auto current_watch = [&](std::shared_ptr<const Current>* current) -> std::shared_ptr<Watched> {
    std::lock_guard lock(current_mutex_);
    if (current) *current = current_;
    if (!current_ || !watched_ || watched_->reading != current_ || now - watched_->since >= watching_.recheck)
      return nullptr;
    return watched_;
  };
  const auto folder_of = [](std::shared_ptr<Watched> w) {
    const OpenOutputFolder* folder = w->folder.get();
    return std::shared_ptr<const OpenOutputFolder>(std::move(w), folder);
  };
  // The usual case: nothing happened since the last look, told by one poll with no lock held over it.
  if (auto seen = current_watch(nullptr); seen && seen->folder && seen->watch->quiet()) return folder_of(std::move(seen));

  std::lock_guard lock(watch_mutex_);
  std::shared_ptr<const Current> current;
  if (auto seen = current_watch(&current)) {
    if (!seen->folder) return nullptr;  // the last try failed: the caller's way until the recheck
    if (seen->watch->unchanged()) return folder_of(std::move(seen));
  }
  if (!current) return nullptr;
  // A new reading, a change reported, or the recheck is due: everything looked up and watched again. Holders of
  // the previous folder keep it (and its watch) until they are done with it.
  auto fresh = std::make_shared<Watched>(current, now);
  watch_anew(path, *fresh);
  {
    std::lock_guard published(current_mutex_);
    watched_ = fresh;
  }
  if (!fresh->folder) return nullptr;
  return folder_of(std::move(fresh));
}

void ConfigFileCache::watch_anew(const std::filesystem::path& path, Watched& into) const {
  const Current& reading = *into.reading;
  auto watch = platform::PathWatch::start();
  if (!watch) return;
  // The file's folders and its entry are watched before the file is compared with the reading: a change after
  // the comparison is an event.
  auto config_folder = watch->watch_folders(path.parent_path());
  if (!config_folder) return;
  auto file = watch->watch_entry(*config_folder, path.filename().string());
  ::close(*config_folder);
  if (!file || *file < 0) return;
  struct stat st {};
  const bool got = ::fstat(*file, &st) == 0;
  ::close(*file);
  if (!got || stamp_of(st) != reading.stamp) return;
  auto output = watch->watch_folders(reading.output_dir);
  if (!output) return;
  auto folder = std::make_shared<const OpenOutputFolder>(reading.output_dir, *output);
  // Anything that changed while the watches were being set counts too.
  if (!watch->unchanged()) return;
  into.watch = std::move(*watch);
  into.folder = std::move(folder);
}

config::AppConfig ConfigFileCache::load(const std::filesystem::path& path, const PresetSlot& presets,
                                        const SessionClock& clock) {
  // Stamped before the read: a change during the read gives another stamp at the next load.
  const std::optional<Stamp> stamp = stamp_of(path);
  if (!stamp || stamp != stamp_) {
    ++reads_;
    config_ = read_config_file(path, clock);
    stamp_ = stamp;
    auto current = stamp && stamp->present ? std::make_shared<const Current>(*stamp, config_.output.dir) : nullptr;
    std::lock_guard lock(current_mutex_);
    current_ = std::move(current);
  }
  config::AppConfig config = config_;
  if (presets) reconcile_radio_presets(config.radios, presets->presets);
  return config;
}

}  // namespace orvek::app
