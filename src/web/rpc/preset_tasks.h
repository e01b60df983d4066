#pragma once
// The jobs of the preset methods: each runs one preset operation of the application core, which holds the
// preset-list lock for its whole run, and hands its value on unchanged.

#include <expected>
#include <string>
#include <vector>

#include "app_core/preset_results.h"
#include "config/preset_library.h"
#include "config/preset_validate.h"
#include "web/rpc/dispatch.h"
#include "web/rpc/params.h"

namespace orvek::web {

std::expected<config::PresetList, std::string> rpc_get_presets_task(app::AppState& state);
std::expected<app::SavedPreset, std::vector<config::PresetError>> rpc_save_preset_task(app::AppState& state,
                                                                                      SavePreset p);
std::expected<config::PresetList, std::string> rpc_delete_preset_task(app::AppState& state, Id p);
std::expected<app::SavedPreset, app::ImportError> rpc_import_preset_text_task(app::AppState& state,
                                                                             ImportPresetText p);
std::expected<app::ExportedPreset, std::string> rpc_export_preset_text_task(app::AppState& state, Id p);

void add_preset_tasks(RpcTasks& tasks);

}  // namespace orvek::web
