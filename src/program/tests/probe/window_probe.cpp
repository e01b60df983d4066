// Started by the desktop tests on a display of a given size: opens the program's main window as the program
// does and stays until it is ended; the test reads the window's geometry with xwininfo.

#include <cstdio>
#include <utility>

#include "desktop/shell/shell.h"
#include "program/web_parts.h"

namespace shell = orvek::desktop::shell;

int main() {
  shell::ShellConfig config;
  config.assets = orvek::program::embedded_page();
  auto made = shell::make_gtk_shell(std::move(config));
  if (!made) {
    std::printf("no shell: %s\n", made.error().c_str());
    return 1;
  }
  shell::Shell& s = **made;
  auto code = s.run([&] { return s.create_window(shell::main_window_config()); });
  return code ? *code : 1;
}
