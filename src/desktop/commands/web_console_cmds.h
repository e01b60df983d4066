#pragma once
// The desktop's two web console commands, as functions over the program's console slot: "set_web_console"
// checks and stores new settings in "web.json" and brings the running console in line with them (start, restart
// with new hosts or credential, move to a new port, stop); "web_console" reports the console's state.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "base/json/value.h"
#include "base/task.h"
#include "web/console/console.h"
#include "web/console/settings.h"

namespace orvek::desktop {

struct SetWebConsoleArgs {
  bool enabled = false;
  std::uint16_t port = 0;
  std::optional<std::vector<std::string>> hosts;  // none: keep the stored list
  std::optional<web::AuthChange> auth;            // none: keep the stored credential
};

// The call's arguments by key; the failure is the whole rejection text,
// "invalid args `{key}` for command `set_web_console`: {reason}".
std::expected<SetWebConsoleArgs, std::string> read_set_web_console_args(const json::Value& args);

// The status after the change, or the rejection's message.
Task<std::expected<web::WebConsoleStatus, std::string>> set_web_console(web::WebConsole& console,
                                                                        SetWebConsoleArgs args);

Task<web::WebConsoleStatus> web_console(web::WebConsole& console);

// The same as the command bodies answer: the status as JSON text, or the rejection's message.
Task<std::expected<std::string, std::string>> set_web_console_command(web::WebConsole& console, json::Value args);
Task<std::string> web_console_command(web::WebConsole& console);

}  // namespace orvek::desktop
