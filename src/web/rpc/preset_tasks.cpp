/*
 * Joins the preset commands to the application core: each job spreads its parameter record into
 * the arguments of one core call, and the registration puts the jobs where the dispatcher's rows
 * find them. Failures keep the core's own error types, so they differ from job to job.
 */
#include "web/rpc/preset_tasks.h"

#include <utility>

#include "app_core/ops.h"
#include "app_core/state.h"

namespace orvek::web {

std::expected<config::PresetList, std::string> rpc_get_presets_task(app::AppState& state) {
  return app::ops::get_presets(state);
}

// A refused preset comes back as a list of errors, not one text, so several can be reported at
// once.
std::expected<app::SavedPreset, std::vector<config::PresetError>> rpc_save_preset_task(app::AppState& state,
                                                                                      SavePreset p) {
  return app::state::save_preset(state, p.id, p.body);
}

std::expected<config::PresetList, std::string> rpc_delete_preset_task(app::AppState& state, Id p) {
  return app::state::delete_preset(state, p.id);
}

std::expected<app::SavedPreset, app::ImportError> rpc_import_preset_text_task(app::AppState& state,
                                                                             ImportPresetText p) {
  return app::state::import_preset_text(state, p.file_name, p.text, p.overwrite);
}

std::expected<app::ExportedPreset, std::string> rpc_export_preset_text_task(app::AppState& state, Id p) {
  return app::state::export_preset_text(state, p.id);
}

// Sets just these five entries; whatever else the table holds stays as it was.
void add_preset_tasks(RpcTasks& t) {
  t.get_presets = rpc_get_presets_task;
  t.save_preset = rpc_save_preset_task;
  t.delete_preset = rpc_delete_preset_task;
  t.import_preset_text = rpc_import_preset_text_task;
  t.export_preset_text = rpc_export_preset_text_task;
}

}  // namespace orvek::web
