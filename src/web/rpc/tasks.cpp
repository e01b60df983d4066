// The program's own jobs of the remote calls: each hands its record to the operation of the application core
// that does the work and gives back the operation's value unchanged.
#include <stdexcept>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "app_core/app_state.h"
#include "app_core/files.h"
#include "app_core/ops.h"
#include "web/rpc/dispatch.h"
#include "web/rpc/receiver_tasks.h"

namespace orvek::web {

namespace {

using app::AppState;

// A job whose operation this build does not have yet: it breaks off, so the call answers 500 and the log names
// the method.
template <class R, class... P>
std::function<R(AppState&, P...)> not_built(std::string_view method) {
  return [method = std::string(method)](AppState&, P...) -> R {
    throw std::logic_error(fmt::format("{} の処理はこの版にまだ無い", method));
  };
}

app::ops::CheckKind check_kind(PathKind k) {
  switch (k) {
    case PathKind::Dir: return app::ops::CheckKind::Dir;
    case PathKind::Cu8: return app::ops::CheckKind::Cu8;
  }
  return app::ops::CheckKind::Dir;
}

RpcTasks make_default_tasks() {
  RpcTasks t;
  add_control_tasks(t);
  add_config_tasks(t);
  add_device_tasks(t);
  t.get_presets = [](AppState& s) { return app::ops::get_presets(s); };
  t.save_preset = not_built<std::expected<app::SavedPreset, std::vector<config::PresetError>>, SavePreset>(
      "save_preset");
  t.delete_preset = not_built<std::expected<config::PresetList, std::string>, Id>("delete_preset");
  t.import_preset_text =
      not_built<std::expected<app::SavedPreset, app::ImportError>, ImportPresetText>("import_preset_text");
  t.export_preset_text = not_built<std::expected<app::ExportedPreset, std::string>, Id>("export_preset_text");
  t.get_voice_tuning = [](AppState& s) {
    const auto& store = s.voice_tuning();
    std::lock_guard lock(store->lock);
    return store->params;
  };
  t.set_voice_tuning = not_built<RpcTasks::Message, SetVoiceTuning>("set_voice_tuning");
  t.clear_channel_gains = not_built<RpcTasks::Message>("clear_channel_gains");
  t.tuning_preview = not_built<std::expected<app::PreviewResult, std::string>, TuningPreview>("tuning_preview");
  t.check_path = [](AppState&, CheckPath p) { return app::ops::check_path(p.path, check_kind(p.kind)); };
  t.list_output_files = [](AppState& s) { return app::files::list_output_files(s); };
  t.read_jsonl = [](AppState& s, ReadJsonl p) { return app::files::read_jsonl(s, p.name, p.offset, p.max_bytes); };
  t.list_calls = [](AppState& s, ListCalls p) { return app::files::list_calls(s, p.business_day, p.replay); };
  return t;
}

}  // namespace

const RpcTasks& default_rpc_tasks() {
  static const RpcTasks tasks = make_default_tasks();
  return tasks;
}

}  // namespace orvek::web
