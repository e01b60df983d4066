// orvek-receiver: the desktop program. It needs a display; a machine without one runs it under Xvfb
// (`xvfb-run -a orvek-receiver`), where the web console, when enabled in "web.json", serves the same interface.

#include <string>
#include <vector>

#include "desktop/app/run_app.h"
#include "program/web_parts.h"

int main(int argc, char** argv) {
  orvek::desktop::RunOptions options;
  options.arguments.assign(argv, argv + argc);
  orvek::program::add_web_parts(options);
  return orvek::desktop::run_app(std::move(options));
}
