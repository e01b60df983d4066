#include "app_core/ops.h"

#include <mutex>
#include <string>

#include "app_core/state.h"

namespace orvek::app::ops {

config::AppConfig load_config(AppState& state) {
  return state.with_presets([&](const PresetSlot& presets) { return load_config_file(state.config_path(), presets); });
}

PresetSlot get_presets(AppState& state) {
  return state.with_presets([](const PresetSlot& presets) { return presets; });
}

std::vector<config::ConfigErrorEntry> config_save_error_json(std::string_view error) {
  const config::ConfigError e{config::ConfigError::Save{std::string(error)}};
  return config::config_errors_to_json({&e, 1});
}

std::expected<void, std::vector<config::ConfigErrorEntry>> save_config(AppState& state, config::AppConfig config) {
  // The list is copied so that neither validation nor the write holds the preset lock.
  const config::PresetList presets = state.with_presets(
      [](const PresetSlot& slot) { return slot ? *slot : config::PresetList{}; });
  if (auto checked = config::validate_config(config, presets.presets); !checked)
    return std::unexpected(config::config_errors_to_json(checked.error()));

  std::lock_guard lock(state.config_write_mutex());
  if (auto written = write_config_file(state.config_path(), config); !written)
    return std::unexpected(config_save_error_json(written.error()));
  // After the rename, so a listener that reloads on the event reads the new file.
  state.send_event(AppEvent::ConfigChanged);
  return {};
}

}  // namespace orvek::app::ops
