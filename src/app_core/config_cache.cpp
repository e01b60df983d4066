#include "app_core/config_cache.h"

#include <cerrno>
#include <ctime>

#include "app_core/state.h"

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
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  Stamp s{true, st.st_dev, st.st_ino, st.st_size, ns_of(st.st_mtim), ns_of(st.st_ctim)};
  // A time in the future is as unsettled as a recent one.
  const std::int64_t settled_before = now_ns() - settle_.count();
  if (s.mtime_ns > settled_before || s.ctime_ns > settled_before) return std::nullopt;
  return s;
}

config::AppConfig ConfigFileCache::load(const std::filesystem::path& path, const PresetSlot& presets,
                                        const SessionClock& clock) {
  // Stamped before the read: a change during the read gives another stamp at the next load.
  const std::optional<Stamp> stamp = stamp_of(path);
  if (!stamp || stamp != stamp_) {
    ++reads_;
    config_ = read_config_file(path, clock);
    stamp_ = stamp;
  }
  config::AppConfig config = config_;
  if (presets) reconcile_radio_presets(config.radios, presets->presets);
  return config;
}

}  // namespace orvek::app
