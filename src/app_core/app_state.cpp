#include "app_core/app_state.h"

namespace orvek::app {

std::string_view to_string(AppEvent e) {
  switch (e) {
    case AppEvent::ConfigChanged: return "config_changed";
    case AppEvent::PresetsChanged: return "presets_changed";
  }
  return "config_changed";
}

AppState::AppState(std::filesystem::path config_path, PresetSlot presets, EventSink events)
    : config_path_(std::move(config_path)), presets_(std::move(presets)), events_(std::move(events)) {}

void AppState::send_event(AppEvent e) const {
  if (events_) events_(e);
}

}  // namespace orvek::app
