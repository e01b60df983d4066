// orvek-replay REC.cu8 --preset ID [--presets DIR] [--out DIR] [--tcp HOST:PORT]: plays a recording through the
// receiving engine as one `cu8` radio monitoring every channel of the preset, and prints each engine event as one
// JSON line on standard output; with --out the session records its files, with --tcp it forwards its lines.
// Exit 0 once the playback is decoded to its end, 1 with the message when the radio ends in error.

#include <chrono>
#include <cstdio>
#include <thread>
#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "config/preset_library.h"
#include "core/tavel/datalink/table_loading.h"
#include "engine/engine.h"
#include "engine/events.h"
#include "engine/tcp_sink.h"
#include "tool_args.h"

namespace {

namespace fs = std::filesystem;
using namespace orvek;

constexpr const char* kTool = "orvek-replay";
constexpr const char* kUsage =
    "usage: orvek-replay REC.cu8 --preset ID [--presets DIR] [--out DIR] [--tcp HOST:PORT]\n"
    "  Plays REC.cu8 through the receiving engine as one radio monitoring every channel of the preset ID and\n"
    "  prints every engine event as one JSON line on standard output; the log goes to standard error.\n"
    "  The recording plays at the rate and centre of its side file; without one at 2,048,000 samples/s around\n"
    "  the preset's centre. Exit 0 once the playback is decoded to its end, 1 with the message when the radio\n"
    "  fails (a preset that is not there, a recording that cannot be opened).\n"
    "  --presets DIR  the folder of the shipped presets (default: the repository's data/presets)\n"
    "  --out DIR      record as the program does: frames and events JSON-lines files per channel and one WAV\n"
    "                 file per call, in DIR/replay (a played-back recording's folder); without it nothing is\n"
    "                 written\n"
    "  --tcp HOST:PORT  forward every frames and events line to a TCP peer listening there, as the program's\n"
    "                 TCP sink does; the session starts once the sink has first reported (connected or not)\n";

constexpr tools::OptionSpec kOptions[] = {{"--preset"}, {"--presets"}, {"--out"}, {"--tcp"}};
constexpr std::uint32_t kBareRate = 2'048'000;
constexpr std::string_view kRadioId = "replay";

// "HOST:PORT", an IPv6 host in brackets; port 1..65535.
std::optional<config::TcpSinkConfig> parse_target(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string host(text.substr(0, colon));
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string_view port = text.substr(colon + 1);
  unsigned value = 0;
  if (port.empty() || port.size() > 5) return std::nullopt;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65535) return std::nullopt;
  config::TcpSinkConfig tcp;
  tcp.enabled = true;
  tcp.host = std::move(host);
  tcp.port = static_cast<std::uint16_t>(value);
  tcp.frames = tcp.events = true;
  return tcp;
}

// A stop drops what the sink still holds: give the sender up to 2 s to pass the queued lines on first.
void wait_for_sink(const engine::TcpSinkSlot& slot) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard lock(slot.mutex);
      if (!slot.link || slot.link->lines.size() == 0) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the line taken last is being sent
}

int run(const tools::Args& args) {
  const auto preset_id = args.value("--preset");
  if (!preset_id) return tools::usage_error(kTool, kUsage, "--preset ID is needed");
  std::optional<config::TcpSinkConfig> tcp;
  if (const auto target = args.value("--tcp")) {
    tcp = parse_target(*target);
    if (!tcp) return tools::usage_error(kTool, kUsage, "--tcp needs HOST:PORT with a port of 1..65535");
  }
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
  config::OutputConfig output;
  if (const auto out = args.value("--out")) {
    output.dir = *out;
  } else {
    output.write_frames = output.write_events = output.write_audio = false;
  }
  eng.set_output(output);
  eng.put_radio(radio);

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
  // Lines offered before the sink is connected are lost: start once it has reported the first time.
  std::optional<engine::TcpSinkHandle> sink;
  if (tcp) {
    sink = engine::start_tcp_sink(*tcp, eng.tcp_sink_slot(), events);
    while (auto e = feed.recv()) {
      print(**e);
      if (std::holds_alternative<engine::TcpSinkStatusEvent>(**e)) break;
    }
  }
  eng.start_session(kRadioId);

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
  if (sink) wait_for_sink(*eng.tcp_sink_slot());
  engine::stop_tcp_sink(sink);
  // What the stops published (the session's Idle, the sink's last status) still goes out.
  while (auto e = feed.try_recv()) print(**e);
  if (error) return tools::failure(kTool, *error);
  if (!done) return tools::failure(kTool, "the session ended before the end of the recording");
  return tools::kExitOk;
}

}  // namespace

int main(int argc, char** argv) { return tools::run_tool(kTool, kUsage, argc, argv, kOptions, 1, 1, run); }
