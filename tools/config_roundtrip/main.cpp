// config-roundtrip FILE: reads a configuration and prints it in both written forms (the compact command-result
// form, then the indented file form), or the reason it cannot be read.
// config-roundtrip --store DIR [--presets FOLDER] [--save]: loads DIR/config.json as the program does (with the
// presets of FOLDER and DIR/presets), prints the text a save would write and any warning; --save saves it.

#include <cstdio>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "app_core/ops.h"
#include "app_core/state.h"
#include "base/build_paths.h"
#include "base/read_file.h"
#include "config/config_check.h"
#include "config/preset_library.h"
#include "config/read.h"
#include "config/write.h"
#include "tool_args.h"

namespace {

// Two modes share one set of options, and run picks between them and returns the process's exit
// status. File mode takes the text through one parsed configuration to both written forms and
// creates no application state. Store mode builds the state over the folder, loads through it,
// prints the text and, if asked, hands that same loaded value back for saving. The configuration
// text goes to standard output, while the messages printed directly here go to standard error.
constexpr const char* kTool = "config-roundtrip";
constexpr const char* kUsage =
    "usage: config-roundtrip FILE\n"
    "       config-roundtrip --store DIR [--presets FOLDER] [--save]\n"
    "  FILE              read a configuration, print its compact form, then its indented file form\n"
    "  --store DIR       load DIR/config.json as the program does and print what a save would write;\n"
    "                    warnings (a file set aside, presets that failed to load) go to standard error\n"
    "  --presets FOLDER  the shipped presets (default: the repository's data/presets); the user's are\n"
    "                    DIR/presets\n"
    "  --save            then save it as the program does, checked against the presets first\n";

// false marks an option that stands alone; the other two are followed by a value, which run reads
// with args.value.
constexpr orvek::tools::OptionSpec kOptions[] = {{"--store"}, {"--presets"}, {"--save", false}};

int roundtrip_file(const std::string& path) {
  auto text = orvek::read_text_file(path);
  if (!text) return orvek::tools::failure(kTool, fmt::format("{}: {}", path, text.error()));
  auto config = orvek::config::read_app_config_text(*text);
  if (!config) {
    std::fprintf(stderr, "%s\n", config.error().message.c_str());
    return 1;
  }
  auto compact = orvek::config::to_json_text(*config);
  auto indented = orvek::config::to_indented_text(*config);
  // Both texts are made before either is printed, so a failure leaves standard output empty. If
  // compact succeeded, the failure must be indented's; otherwise compact's error is the one
  // reported, even when both failed.
  if (!compact || !indented) {
    std::fprintf(stderr, "%s\n", (compact ? indented.error() : compact.error()).message.c_str());
    return 1;
  }
  std::printf("%s\n%s\n", compact->c_str(), indented->c_str());
  return 0;
}

int roundtrip_store(const std::filesystem::path& dir, const std::filesystem::path& presets_dir, bool save) {
  using namespace orvek;
  auto presets = config::load_presets(presets_dir, dir / "presets");
  // Not fatal: the failed result still goes into the state below, so the configuration is loaded
  // and printed without presets. The error has to be read here, before presets is moved from.
  if (!presets) fmt::print(stderr, "プリセットを読めない: {}\n", presets.error());
  app::AppState state(dir / "config.json", std::move(presets));

  // One value serves for both the printed text and the save, so the two cannot differ through a
  // second load.
  const config::AppConfig loaded = app::ops::load_config(state);
  auto text = app::config_file_text(loaded);
  if (!text) return tools::failure(kTool, text.error());
  fmt::print("{}\n", *text);
  // Puts the text out before the save starts, so that save errors on the unbuffered standard error
  // follow it when both streams share a terminal or log.
  std::fflush(stdout);
  if (!save) return 0;
  auto saved = app::ops::save_config(state, loaded);
  if (saved) return 0;
  // A refused save may carry several entries, so each gets its own line before the single exit
  // status 1.
  for (const config::ConfigErrorEntry& e : saved.error())
    fmt::print(stderr, "{}: {}\n", e.detail.find("code")->as_string(), e.message);
  return 1;
}

int run(const orvek::tools::Args& args) {
  using orvek::tools::usage_error;
  const auto store = args.value("--store");
  if (store) {
    if (!args.positional().empty()) return usage_error(kTool, kUsage, "FILE and --store exclude each other");
    return roundtrip_store(*store, args.value("--presets").value_or(orvek::build_paths::default_presets_dir),
                           args.has("--save"));
  }
  // Reached without --store, where neither option has an effect: "--save FILE" is refused rather
  // than quietly printing FILE and saving nothing.
  if (args.has("--save") || args.has("--presets")) return usage_error(kTool, kUsage, "--save and --presets need --store");
  if (args.positional().empty()) return usage_error(kTool, kUsage, "a FILE or --store DIR is needed");
  return roundtrip_file(args.positional()[0]);
}

}  // namespace

// The counts 0 and 1 bound the positional arguments. Zero has to be allowed because --store takes
// no FILE, which is why run itself checks for a missing one.
int main(int argc, char** argv) { return orvek::tools::run_tool(kTool, kUsage, argc, argv, kOptions, 0, 1, run); }
