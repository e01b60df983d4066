// Started by the program tests: the desktop program's start-up with a home that cannot be found, so its set-up
// fails after the main window was opened.
//
//   orvek_desktop_start_probe

#include <cstdlib>
#include <optional>
#include <string>

#include "desktop/app/run_app.h"
#include "program/web_parts.h"

int main(int argc, char** argv) {
  orvek::desktop::RunOptions options;
  options.arguments.assign(argv, argv + argc);
  orvek::program::add_web_parts(options);
  // Only the log folder is given; the data folder has neither its variable nor a home to fall back on.
  options.setup.folders.env = [](const char* name) -> std::optional<std::string> {
    if (std::string(name) == "XDG_STATE_HOME") {
      const char* v = std::getenv("XDG_STATE_HOME");
      return v ? std::optional<std::string>(v) : std::nullopt;
    }
    return std::nullopt;
  };
  options.setup.folders.user_home = [] { return std::optional<std::string>(); };
  return orvek::desktop::run_app(std::move(options));
}
