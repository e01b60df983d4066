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
