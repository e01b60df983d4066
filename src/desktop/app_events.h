#pragma once
// The windows and the application's notifications: the window-event hook that takes the settings window along
// when the main window goes, and the task that turns every application event into a shell event that each
// window's page hears ("config_changed", "presets_changed", payload null), so every page reloads what changed
// wherever the change was made. Both work on `WindowShell`, the few shell calls they need; `shell_windows` gives
// them the real shell.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app_core/app_state.h"
#include "app_core/events.h"
#include "base/broadcast.h"
#include "base/task.h"
#include "desktop/shell/invocation.h"
#include "desktop/shell/shell.h"

namespace orvek::desktop {

inline constexpr std::string_view kAppLogTarget = "orvek_app";
inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kSettingsWindowLabel = "settings";

class WindowShell {
 public:
  virtual ~WindowShell() = default;
  // A shell event with a JSON payload to every window's page and every other listener; false when it could not
  // be sent.
  virtual bool emit(std::string_view event, std::string payload_json) = 0;
  virtual bool has_window(std::string_view label) = 0;
  // Asks the window to close, as its close button does.
  virtual std::expected<void, std::string> close_window(std::string_view label) = 0;
  // Opens a window of the embedded front end; refused when its label is taken. Shells that make no windows
  // refuse the three below.
  virtual std::expected<void, std::string> create_window(shell::WindowConfig config);
  // Brings a minimised window back.
  virtual std::expected<void, std::string> unminimize(std::string_view label);
  // Raises the window and gives it the input focus.
  virtual std::expected<void, std::string> focus(std::string_view label);
};

// The open settings window.
class SettingsWindow {
 public:
  explicit SettingsWindow(WindowShell& shell) : shell_(&shell) {}
  std::expected<void, std::string> close() const { return shell_->close_window(kSettingsWindowLabel); }
  std::expected<void, std::string> unminimize() const { return shell_->unminimize(kSettingsWindowLabel); }
  std::expected<void, std::string> focus() const { return shell_->focus(kSettingsWindowLabel); }

 private:
  WindowShell* shell_;
};
std::optional<SettingsWindow> find_settings_window(WindowShell& shell);

// The hook for every window's events, on the main thread: the destruction of "main" closes "settings" (a failed
// close request leaves it open, unreported); everything else does nothing.
void on_main_window_event(WindowShell& shell, std::string_view label, const shell::WindowEvent& event);

// Forwards each application event to every window until the application's channel closes. A lost run of events is
// a warning (the pages may show stale data until the next one); an event that cannot be emitted is dropped.
Task<void> forward_app_events(std::shared_ptr<WindowShell> shell, Broadcast<app::AppEvent>::Receiver events);

// The real shell, which outlives what is made from it.
std::shared_ptr<WindowShell> shell_windows(shell::Shell& shell);

// The page's ordered reply channel as the event pump delivers to it.
std::shared_ptr<app::EventChannel> page_event_channel(std::shared_ptr<shell::Channel> channel);

}  // namespace orvek::desktop
