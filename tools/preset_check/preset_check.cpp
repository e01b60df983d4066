// preset-check FILE...: reads each preset file as the preset library does and prints "FILE: reason" for every
// file that would not load; prints nothing when all are good. Exit status 0 when all are good, 1 otherwise,
// 2 on a usage error.

#include <cstdio>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "config/preset_file.h"
#include "base/read_file.h"
#include "config/preset_library.h"
#include "config/preset_validate.h"
#include "tool_args.h"

namespace {

constexpr const char* kUsage =
    "usage: preset-check FILE...\n"
    "  Reads each preset file as the program loads presets and prints \"FILE: reason\" for each that would not load.\n";

int run(const orvek::tools::Args& args) {
  using namespace orvek::config;
  int status = 0;
  for (const std::string& arg : args.positional()) {
    const std::filesystem::path path(arg);
    auto problem = [&](std::string_view reason) {
      fmt::print("{}: {}\n", path.string(), reason);
      status = 1;
    };
    // The library takes a preset's id from its file name.
    const std::string name = path.filename().string();
    if (!name.ends_with(".toml") || !is_valid_id(name.substr(0, name.size() - 5))) {
      problem(kBadPresetId);
      continue;
    }
    auto text = orvek::read_text_file(path);
    if (!text) {
      problem(text.error());
      continue;
    }
    if (auto body = parse_preset_file(*text); !body) problem(body.error());
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  return orvek::tools::run_tool("preset-check", kUsage, argc, argv, {}, 1, static_cast<std::size_t>(-1), run);
}
