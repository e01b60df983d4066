// orvek-replay REC.cu8 --preset ID [--presets DIR] [--out DIR]: plays a recording through the receiving engine as one `cu8`
// radio monitoring every channel of the preset, and prints each engine event as one JSON line on standard output.
// Exit 0 once the playback is decoded to its end, 1 with the message when the radio ends in error.

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "config/preset_library.h"
#include "core/tavel/datalink/table_loading.h"
#include "engine/engine.h"
#include "engine/events.h"
#include "tool_args.h"

namespace {

namespace fs = std::filesystem;
using namespace orvek;

constexpr const char* kTool = "orvek-replay";
constexpr const char* kUsage =
    "usage: orvek-replay REC.cu8 --preset ID [--presets DIR] [--out DIR]\n"
    "  Plays REC.cu8 through the receiving engine as one radio monitoring every channel of the preset ID and\n"
    "  prints every engine event as one JSON line on standard output; the log goes to standard error.\n"
    "  The recording plays at the rate and centre of its side file; without one at 2,048,000 samples/s around\n"
    "  the preset's centre. Exit 0 once the playback is decoded to its end, 1 with the message when the radio\n"
    "  fails (a preset that is not there, a recording that cannot be opened).\n"
    "  --presets DIR  the folder of the shipped presets (default: the repository's data/presets)\n"
    "  --out DIR      the output folder; a recording's files go to its subfolder \"replay\" (default:\n"
    "                 orvek-captures in the home folder)\n";

constexpr tools::OptionSpec kOptions[] = {{"--preset"}, {"--presets"}, {"--out"}};
constexpr std::uint32_t kBareRate = 2'048'000;
constexpr std::string_view kRadioId = "replay";

int run(const tools::Args& args) {
  const auto preset_id = args.value("--preset");
  if (!preset_id) return tools::usage_error(kTool, kUsage, "--preset ID is needed");
  const fs::path recording = args.positional()[0];
  const fs::path folder = args.value("--presets").value_or(ORVEK_DEFAULT_PRESETS_DIR);

  auto list = config::load_presets(folder, fs::path());
  if (!list) return tools::failure(kTool, list.error());
  auto tables = datalink::load_data_tables(ORVEK_DEFAULT_TABLES_DIR, std::nullopt);
  if (!tables) return tools::failure(kTool, tables.error());
  (void)datalink::set_data_tables(std::move(*tables));

  config::RadioConfig radio;
  radio.id = std::string(kRadioId);
  radio.label = recording.filename().string();
  radio.device.kind = config::DeviceSelector::Cu8{recording.string()};
  radio.sample_rate = kBareRate;
  radio.preset = *preset_id;
  for (const config::Preset& p : list->presets) {
    if (p.id != *preset_id) continue;
    radio.center_hz = p.center_hz;
    for (const config::Channel& c : p.channels) radio.monitored.push_back(c.id);
  }

  engine::EngineEventSender events(engine::kEngineEventCapacity);
  auto feed = events.subscribe();
  engine::Engine eng(events, std::make_shared<const config::PresetList>(std::move(*list)), nullptr,
                     std::make_shared<engine::ConstellationWatch>());
  if (const auto out = args.value("--out")) {
    config::OutputConfig output = eng.config().output;
    output.dir = *out;
    eng.set_output(std::move(output));
  }
  eng.put_radio(radio);
  eng.start_session(kRadioId);

  std::string line;
  std::optional<std::string> error;
  bool done = false;
  bool idle = false;  // the session ended before the end of the recording
  const auto print = [&](const engine::EngineEvent& e) {
    line.clear();
    engine::append_event_json(line, e);
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    const auto* status = std::get_if<engine::RadioStatusEvent>(&e);
    if (!status) return;
    if (const auto* err = std::get_if<engine::RadioState::Error>(&status->state.kind)) error = err->message;
    if (status->playback && status->playback->ended) done = true;
    if (std::holds_alternative<engine::RadioState::Idle>(status->state.kind)) idle = true;
  };
  // A failure to start left the radio in error without a session: its event is already out.
  while (!done && !error && !idle) {
    if (!eng.entry(kRadioId)->running && !feed.pending()) {
      const auto s = eng.states();
      if (const auto* err = std::get_if<engine::RadioState::Error>(&s[0].state.kind)) error = err->message;
      break;
    }
    auto e = feed.recv();
    if (!e) {
      if (e.error().error == BroadcastError::Lagged) {
        fmt::print(stderr, "{}: {} events lost\n", kTool, e.error().missed);
        continue;
      }
      break;
    }
    print(**e);
  }
  eng.stop_all();
  // What the stop published (the session's Idle) still goes out.
  while (auto e = feed.try_recv()) print(**e);
  if (error) return tools::failure(kTool, *error);
  if (!done) return tools::failure(kTool, "the session ended before the end of the recording");
  return tools::kExitOk;
}

}  // namespace

int main(int argc, char** argv) { return tools::run_tool(kTool, kUsage, argc, argv, kOptions, 1, 1, run); }
