// config-check CONFIG PRESET_DIR: checks a configuration file against the presets of a folder, as saving or
// applying it would, and prints one line per problem ("code: message"); prints nothing when it can be used.
// Exit status 0 when usable, 1 on problems, 2 when the configuration or the presets cannot be read.

#include <cstdio>

#include <fmt/format.h>

#include "config/config_check.h"
#include "base/read_file.h"
#include "config/preset_library.h"
#include "config/read.h"

int main(int argc, char** argv) {
  using namespace orvek::config;
  if (argc != 3) {
    fmt::print(stderr, "usage: config-check CONFIG PRESET_DIR\n");
    return 2;
  }
  auto text = orvek::read_text_file(argv[1]);
  if (!text) {
    fmt::print(stderr, "{}: {}\n", argv[1], text.error());
    return 2;
  }
  auto config = read_app_config_text(*text);
  if (!config) {
    fmt::print(stderr, "{}: {}\n", argv[1], config.error().message);
    return 2;
  }
  // The folder is read as the standard one: any file it cannot use is reported, none is passed over.
  auto presets = load_presets(argv[2], {});
  if (!presets) {
    fmt::print(stderr, "{}\n", presets.error());
    return 2;
  }
  auto checked = validate_config(*config, presets->presets);
  if (checked) return 0;
  for (const ConfigError& e : checked.error()) fmt::print("{}: {}\n", code(e), message(e));
  return 1;
}
