#pragma once
// The desktop's two web console commands, as functions over the program's console slot: "set_web_console"
// checks and stores new settings in "web.json" and brings the running console in line with them (start, restart
// with new hosts or credential, move to a new port, stop); "web_console" reports the console's state. The
// desktop reaches them through the console host at the end.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json/value.h"
#include "base/task.h"
#include "commands/console_host.h"
#include "web/console/console.h"
#include "web/console/settings.h"

namespace orvek::web {

struct SetWebConsoleArgs {
  bool enabled = false;
  std::uint16_t port = 0;
  std::optional<std::vector<std::string>> hosts;  // none: keep the stored list
  std::optional<AuthChange> auth;                 // none: keep the stored credential
};

// The call's arguments by key; the failure is the whole rejection text,
// "invalid args `{key}` for command `set_web_console`: {reason}".
std::expected<SetWebConsoleArgs, std::string> read_set_web_console_args(const json::Value& args);

// The status after the change, or the rejection's message.
Task<std::expected<WebConsoleStatus, std::string>> set_web_console(WebConsole& console, SetWebConsoleArgs args);

Task<WebConsoleStatus> web_console(WebConsole& console);

// The same as the command bodies answer: the status as JSON text, or the rejection's message.
Task<std::expected<std::string, std::string>> set_web_console_command(WebConsole& console, json::Value args);
Task<std::string> web_console_command(WebConsole& console);

// The program's console slot behind the desktop's view of it.
class WebConsoleHost final : public commands::ConsoleHost {
 public:
  WebConsoleHost(std::filesystem::path settings_path, std::shared_ptr<app::AppState> app, TaskRuntime& runtime);

  Task<std::expected<std::string, std::string>> set_web_console(json::Value args) override;
  Task<std::string> web_console() override;
  Task<void> autostart() override;

 private:
  WebConsole console_;
};

}  // namespace orvek::web
