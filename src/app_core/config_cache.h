#pragma once
// The last reading of "config.json", kept while the file stays the same: most remote calls and every download
// load the configuration, and reading and parsing it each time cost more than the call's own work.

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "base/clock.h"
#include "config/config.h"
#include "config/preset_library.h"

namespace orvek::app {

// The result of the last preset load: the list, or the text of the load's failure.
using PresetSlot = std::expected<config::PresetList, std::string>;

class ConfigFileCache {
 public:
  // A file changed within `settle` of now is read again at every load: a write within the file system's time
  // stamp resolution can leave size and times as they were, so only a file older than that is trusted.
  explicit ConfigFileCache(std::chrono::nanoseconds settle = std::chrono::seconds(2)) : settle_(settle) {}

  // What load_config_file gives for the file, reconciled with `presets`; read from the disk only when the file
  // (its device, inode, size, modification and change times) differs from the last reading or has not settled.
  // A file that is not there is remembered too; anything else that is not a regular file is read every time.
  config::AppConfig load(const std::filesystem::path& path, const PresetSlot& presets,
                         const SessionClock& clock = SystemClock{});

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

  std::chrono::nanoseconds settle_;
  std::optional<Stamp> stamp_;
  config::AppConfig config_;  // as read, before the presets are applied
  std::uint64_t reads_ = 0;
};

}  // namespace orvek::app
