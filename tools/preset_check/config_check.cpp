// config-check CONFIG PRESET_DIR: checks a configuration file against the presets of a folder, as saving or
// applying it would, and prints one line per problem ("code: message"); prints nothing when it can be used.
// Exit status 0 when usable, 1 on problems, 2 when the configuration or the presets cannot be read.

#include <cstdio>

#include <fmt/format.h>

#include "config/config_check.h"
#include "base/read_file.h"
#include "config/preset_library.h"
#include "config/read.h"
#include "tool_args.h"

namespace {

constexpr const char* kUsage =
    "usage: config-check CONFIG PRESET_DIR\n"
    "  Checks a configuration against the presets of a folder as saving it would; prints one \"code: message\"\n"
    "  line per problem. Exit 0 when usable, 1 on problems, 2 when the files cannot be read.\n";

int run(const orvek::tools::Args& args) {
  using namespace orvek::config;
  const std::string& config_path = args.positional()[0];
  const std::string& preset_dir = args.positional()[1];
  auto text = orvek::read_text_file(config_path);
  if (!text) {
    fmt::print(stderr, "{}: {}\n", config_path, text.error());
    return 2;
  }
  auto config = read_app_config_text(*text);
  if (!config) {
    fmt::print(stderr, "{}: {}\n", config_path, config.error().message);
    return 2;
  }
  // The folder is read as the standard one: any file it cannot use is reported, none is passed over.
  auto presets = load_presets(preset_dir, {});
  if (!presets) {
    fmt::print(stderr, "{}\n", presets.error());
    return 2;
  }
  auto checked = validate_config(*config, presets->presets);
  if (checked) return 0;
  for (const ConfigError& e : checked.error()) fmt::print("{}: {}\n", code(e), message(e));
  return 1;
}

}  // namespace

int main(int argc, char** argv) { return orvek::tools::run_tool("config-check", kUsage, argc, argv, {}, 2, 2, run); }
