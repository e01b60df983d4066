#pragma once
// The configuration file "config.json": loading whatever is on disk into a usable configuration (never failing,
// never losing a file it cannot use) and replacing it atomically in its indented, sorted-key form.

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "app_core/app_state.h"
#include "base/clock.h"
#include "base/json/value.h"
#include "config/config.h"
#include "config/preset_library.h"

namespace orvek::app {

// "config.json" -> "config.json.bak": the extension replaced by "json.bak".
std::filesystem::path backup_path(const std::filesystem::path& config_path);

// Reads the configuration at `path`. A missing file gives the defaults silently. A file that exists but cannot
// be used (unreadable, not UTF-8, not JSON, refused by the record readers) gives the defaults too, with one
// warning, and is moved to "config.json.bak"; a .bak already there is first kept as
// "config.json.bak-YYYYMMDD-HHMMSS" (the local time of `clock`). Files without "ppm_sign" have their ppm negated.
// Receivers are reconciled with the presets when `presets` holds a list. The caller holds the preset lock.
config::AppConfig load_config_file(const std::filesystem::path& path, const PresetSlot& presets,
                                   const SessionClock& clock = SystemClock{});

// Files written before the current sign convention: removes "ppm_sign" from a top-level object; when it was
// absent, negates every non-zero numeric "ppm" of the objects in "radios".
void negate_legacy_ppm(json::Value& root);

// Pass 1 gives receivers without a preset the first standard preset that holds all their monitored channels,
// preferring one with their centre frequency (with nothing monitored, only an equal centre frequency counts);
// pass 2 drops monitored ids that are not channels of the receiver's preset.
void reconcile_radio_presets(std::vector<config::RadioConfig>& radios, std::span<const config::Preset> presets);

// The file's text: the sorted value of the configuration with "ppm_sign": "librtlsdr", indented.
std::expected<std::string, std::string> config_file_text(const config::AppConfig& config);

// Creates the folder (with its parents) and replaces the file through a uniquely named temporary file. Takes no
// lock: callers order their writes with AppState::config_write_mutex(). The error is a readable reason.
std::expected<void, std::string> write_config_file(const std::filesystem::path& path,
                                                   const config::AppConfig& config);

}  // namespace orvek::app
