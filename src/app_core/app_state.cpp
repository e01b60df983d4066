#include "app_core/app_state.h"

namespace orvek::app {

std::string_view to_string(AppEvent e) {
  switch (e) {
    case AppEvent::ConfigChanged: return "config_changed";
    case AppEvent::PresetsChanged: return "presets_changed";
  }
  return "config_changed";
}

AppState::AppState(std::filesystem::path config_path, PresetSlot presets)
    : config_path_(std::move(config_path)), presets_(std::move(presets)) {}

void AppState::send_event(AppEvent e) { (void)events_.send(e); }

}  // namespace orvek::app
