#pragma once
// The user's choice of release line ("update.json": whether beta releases are wanted), the update state the
// set-up registers once with the two slots in which checks remember their candidates, and the rule that says
// whether updates are configured at all.

#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.h"

namespace orvek::desktop::update {

inline constexpr std::string_view kLogTarget = "orvek_app::update";
inline constexpr std::string_view kUpdateSettingsFileName = "update.json";
// "更新の設定を保存できません: {}"
std::string save_failed_text(std::string_view error);

// `beta` from the file; false on any failure (missing, unreadable, not UTF-8, not JSON, `beta` not a boolean, a
// key given twice). Nothing is logged.
bool load_update_settings(const std::filesystem::path& path);
// Creates the folder, then replaces the file whole with {"beta":…}. The error is the file system's text.
std::expected<void, std::string> save_update_settings(const std::filesystem::path& path, bool beta);

// True exactly when `updater` (the configuration's updater section) is an object whose "endpoints" is a non-empty
// array.
bool updater_config(const json::Value& updater);

// An available release as a check found it: what the installation needs to fetch and verify it.
struct UpdateCandidate {
  std::string version;
  std::optional<std::string> notes;
  std::string current_version;
  std::string download_url;
  std::string signature;  // the minisign signature file's text, as the manifest gives it
  std::string platform_key;
};

// One slot: a candidate under its own lock, held only to replace or copy it.
class CandidateSlot {
 public:
  std::optional<UpdateCandidate> get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(std::optional<UpdateCandidate> c) {
    std::lock_guard lock(mutex_);
    value_ = std::move(c);
  }

 private:
  mutable std::mutex mutex_;
  std::optional<UpdateCandidate> value_;
};

struct UpdateState {
  explicit UpdateState(std::filesystem::path path) : settings_path(std::move(path)) {}
  std::filesystem::path settings_path;
  CandidateSlot pending;         // last successful normal-mode check
  CandidateSlot pending_stable;  // last successful stable-mode check
};

}  // namespace orvek::desktop::update
