// config-roundtrip FILE: reads a configuration and prints it in both written forms (the compact command-result
// form, then the indented file form), or the reason it cannot be read.

#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "base/read_file.h"
#include "config/read.h"
#include "config/write.h"
#include "tool_args.h"

namespace {

constexpr const char* kUsage =
    "usage: config-roundtrip FILE\n"
    "  Reads a configuration and prints its compact form, then its indented file form.\n";

int run(const orvek::tools::Args& args) {
  const std::string& path = args.positional()[0];
  auto text = orvek::read_text_file(path);
  if (!text) return orvek::tools::failure("config-roundtrip", fmt::format("{}: {}", path, text.error()));
  auto config = orvek::config::read_app_config_text(*text);
  if (!config) {
    std::fprintf(stderr, "%s\n", config.error().message.c_str());
    return 1;
  }
  auto compact = orvek::config::to_json_text(*config);
  auto indented = orvek::config::to_indented_text(*config);
  if (!compact || !indented) {
    std::fprintf(stderr, "%s\n", (compact ? indented.error() : compact.error()).message.c_str());
    return 1;
  }
  std::printf("%s\n%s\n", compact->c_str(), indented->c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return orvek::tools::run_tool("config-roundtrip", kUsage, argc, argv, {}, 1, 1, run); }
