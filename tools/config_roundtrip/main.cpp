// config-roundtrip FILE: reads a configuration and prints it in both written forms (the compact command-result
// form, then the indented file form), or the reason it cannot be read.
// config-roundtrip --store DIR [--presets FOLDER] [--save]: loads DIR/config.json as the program does (with the
// presets of FOLDER and DIR/presets), prints the text a save would write and any warning; --save saves it.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "app_core/ops.h"
#include "app_core/state.h"
#include "config/config_check.h"
#include "config/preset_library.h"
#include "config/read.h"
#include "config/write.h"

namespace {

constexpr std::string_view kUsage =
    "usage: config-roundtrip FILE\n"
    "       config-roundtrip --store DIR [--presets FOLDER] [--save]\n"
    "  FILE             read a configuration, print its compact and its indented form\n"
    "  --store DIR      load DIR/config.json as the program does and print what a save would write;\n"
    "                   warnings (a file set aside, presets that failed to load) go to standard error\n"
    "  --presets FOLDER the shipped presets (default: the repository's data/presets);\n"
    "                   the user's presets are DIR/presets\n"
    "  --save           then save it as the program does (checked against the presets first)\n";

int usage_error(std::string_view what) {
  fmt::print(stderr, "config-roundtrip: {}\n{}", what, kUsage);
  return 2;
}

int roundtrip_file(const char* file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    fmt::print(stderr, "{}: cannot open\n", file);
    return 1;
  }
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto config = orvek::config::read_app_config_text(text);
  if (!config) {
    fmt::print(stderr, "{}\n", config.error().message);
    return 1;
  }
  auto compact = orvek::config::to_json_text(*config);
  auto indented = orvek::config::to_indented_text(*config);
  if (!compact || !indented) {
    fmt::print(stderr, "{}\n", (compact ? indented.error() : compact.error()).message);
    return 1;
  }
  fmt::print("{}\n{}\n", *compact, *indented);
  return 0;
}

int roundtrip_store(const std::filesystem::path& dir, const std::filesystem::path& presets_dir, bool save) {
  using namespace orvek;
  auto presets = config::load_presets(presets_dir, dir / "presets");
  if (!presets) fmt::print(stderr, "プリセットを読めない: {}\n", presets.error());
  app::AppState state(dir / "config.json", std::move(presets));

  const config::AppConfig loaded = app::ops::load_config(state);
  auto text = app::config_file_text(loaded);
  if (!text) {
    fmt::print(stderr, "{}\n", text.error());
    return 1;
  }
  fmt::print("{}\n", *text);
  if (!save) return 0;
  auto saved = app::ops::save_config(state, loaded);
  if (saved) return 0;
  for (const config::ConfigErrorEntry& e : saved.error())
    fmt::print(stderr, "{}: {}\n", e.detail.find("code")->as_string(), e.message);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::filesystem::path> store;
  std::filesystem::path presets = ORVEK_DEFAULT_PRESETS_DIR;
  bool save = false;
  std::optional<std::string> file;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--help") {
      fmt::print("{}", kUsage);
      return 0;
    }
    if (a == "--store" || a == "--presets") {
      if (i + 1 >= argc) return usage_error(fmt::format("{} needs a folder", a));
      if (a == "--store")
        store = argv[++i];
      else
        presets = argv[++i];
    } else if (a == "--save") {
      save = true;
    } else if (a.starts_with("--")) {
      return usage_error(fmt::format("unknown option {}", a));
    } else if (file) {
      return usage_error("one FILE only");
    } else {
      file = std::string(a);
    }
  }
  if (store && file) return usage_error("FILE and --store exclude each other");
  if (store) return roundtrip_store(*store, presets, save);
  if (save) return usage_error("--save needs --store");
  if (!file) return usage_error("a FILE or --store DIR is needed");
  return roundtrip_file(file->c_str());
}
