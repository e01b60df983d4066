#pragma once
// The commands that reach the desktop's windows rather than the engine: the event subscription of a page, the
// file and folder pickers, and the settings window.

#include <string_view>

#include "desktop/commands/command_bodies.h"
#include "desktop/shell/shell.h"

namespace orvek::desktop::commands {

inline constexpr std::string_view kCommandsLogTarget = "orvek_app::commands";
inline constexpr std::string_view kSettingsOpenedText = "設定のウィンドウを開いた";
// The one filter of the recording picker.
inline constexpr std::string_view kCu8FilterName = "cu8 (IQ)";

// The settings window as "open_settings" makes it: the front end's page, which shows the settings view in the
// window labelled "settings".
shell::WindowConfig settings_window_config();

// "subscribe", "pick_cu8_file", "pick_output_dir", "open_settings", "close_settings".
void add_page_bodies(CommandBodies& bodies);

}  // namespace orvek::desktop::commands
