#pragma once
// The configuration file "config.json": loading whatever is on disk into a usable configuration (never failing,
// never losing a file it cannot use) and replacing it atomically in its indented, sorted-key form.

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app_core/app_state.h"
#include "app_core/preset_results.h"
#include "base/clock.h"
#include "base/json/value.h"
#include "config/config.h"
#include "config/preset_library.h"
#include "config/preset_validate.h"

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
// The same without the presets: the file as read.
config::AppConfig read_config_file(const std::filesystem::path& path, const SessionClock& clock = SystemClock{});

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

// ---- the preset store ----
//
// Each operation holds the preset lock from its start to its end and works in a fixed order: the files first,
// then the reload of both folders (which hands the engine its new copy under the engine lock), then
// "presets_changed", sent only after a successful reload and while the lock is still held. They block on the
// file system and belong on a worker, never on the window thread.
namespace state {

inline constexpr std::string_view kPresetNotFound = "プリセットが見つかりません: {}";
inline constexpr std::string_view kStandardPresetReadOnly = "標準プリセットは変更できません";

// The id a new preset labelled `label` gets: "user-" and the label's ASCII letters and digits in lower case (or
// "user-preset" when none), with "-2", "-3", ... added while it is taken. Taken are the ids of every loaded
// preset and the names of the skipped files without ".toml", so a broken file is never overwritten.
std::string new_preset_id(std::string_view label, const config::PresetList& list);

// The id an imported file named `file_name` is stored under: the stem of its last path component ("/" or "\")
// in lower case, only a-z, 0-9, "-" and "_" kept ("user-preset" when nothing is left), and "user-" in front
// when that is the id of a standard preset.
std::string import_preset_id(std::string_view file_name, const config::PresetList& list);

// Writes a new preset (no id: one derived from the label) or overwrites the user preset `id`. A standard or
// unknown id is refused, so a save never creates a preset under an id the caller chose.
std::expected<SavedPreset, std::vector<config::PresetError>> save_preset(AppState& state,
                                                                          const std::optional<std::string>& id,
                                                                          const config::PresetBody& body);

// Removes a user preset that no receiver of the saved configuration uses; the list after the reload.
std::expected<config::PresetList, std::string> delete_preset(AppState& state, std::string_view id);

// Stores `text` byte for byte as a user preset once it parses; without `overwrite` anything already at the
// target path (a skipped file too) refuses with Exists.
std::expected<SavedPreset, ImportError> import_preset_text(AppState& state, std::string_view file_name,
                                                           std::string_view text, bool overwrite);

// The bytes of a loaded preset's file, from the folder of its origin.
std::expected<std::string, std::string> read_preset_file(AppState& state, std::string_view id);

// The file as UTF-8 text, named "{id}.toml".
std::expected<ExportedPreset, std::string> export_preset_text(AppState& state, std::string_view id);

// Loads both folders into `slot` (success or the error text). On success the engine gets a shared copy of the
// list under its lock and a copy is returned; on failure the engine keeps the copy it had. The caller holds the
// preset lock and passes the slot it guards.
std::expected<config::PresetList, std::string> reload_presets(AppState& state, PresetSlot& slot);

}  // namespace state

}  // namespace orvek::app
