#pragma once
// The configuration operations that the desktop commands and the web console share.

#include <expected>
#include <string_view>
#include <vector>

#include "app_core/app_state.h"
#include "config/config.h"
#include "config/config_check.h"

namespace orvek::app::ops {

// "config.json" as it is now, read under the preset lock so that loads are serialised with preset changes.
config::AppConfig load_config(AppState& state);

// A copy of the last preset load: the list, or the text of its failure.
PresetSlot get_presets(AppState& state);

// Validates the configuration against the loaded presets (none when their load failed), writes it under the
// configuration-write lock and announces "config_changed". Failures come back as the entry list: the
// validation's errors, or one "save" entry when the write failed; nothing is announced then.
std::expected<void, std::vector<config::ConfigErrorEntry>> save_config(AppState& state, config::AppConfig config);

// The one "save" entry of a failed configuration write: {"code": "save", "message": "設定の保存に失敗: {error}"}.
std::vector<config::ConfigErrorEntry> config_save_error_json(std::string_view error);

}  // namespace orvek::app::ops
