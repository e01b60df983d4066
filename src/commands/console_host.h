#pragma once
// The web console as the desktop program drives it, with none of the server in view: the console's two
// commands, JSON text in and out, and its start at launch. Letting go of the last reference stops a console
// still running.

#include <expected>
#include <string>

#include "base/json/value.h"
#include "base/task.h"

namespace orvek::commands {

class ConsoleHost {
 public:
  virtual ~ConsoleHost() = default;

  // "set_web_console": the call's arguments as the page sent them; the status after the change as JSON text,
  // or the rejection's message.
  virtual Task<std::expected<std::string, std::string>> set_web_console(json::Value args) = 0;
  // "web_console": the status as JSON text.
  virtual Task<std::string> web_console() = 0;
  // Once at program start: starts the console when its stored settings say so; a failure is kept as the
  // status's last error.
  virtual Task<void> autostart() = 0;
};

}  // namespace orvek::commands
