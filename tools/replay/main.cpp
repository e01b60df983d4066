// orvek-replay REC.cu8 --preset ID [...]: plays a recording through the receiving engine as one `cu8` radio
// monitoring every channel of the preset, applied as the program applies its configuration, and writes each
// engine event as one JSON line; with --out the session records its files, with --tcp it forwards its lines.
// Exit 0 once the playback is decoded to its end, 1 with the message when the radio ends in error.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "base/build_paths.h"
#include "config/config_check.h"
#include "config/preset_library.h"
#include "core/tavel/datalink/table_loading.h"
#include "engine/cpu_usage.h"
#include "engine/engine.h"
#include "engine/events.h"
#include "engine/tcp_sink.h"
#include "tool_args.h"
#include "tool_files.h"

namespace {

namespace fs = std::filesystem;
using namespace orvek;

constexpr const char* kTool = "orvek-replay";
constexpr const char* kUsage =
    "usage: orvek-replay REC.cu8 --preset ID [--presets DIR] [--out DIR] [--speed S] [--tcp HOST:PORT]\n"
    "                    [--events FILE] [--record-iq] [--watch-constellation]\n"
    "  Plays REC.cu8 through the receiving engine as one radio monitoring every channel of the preset ID and\n"
    "  writes every engine event as one JSON line on standard output; the log goes to standard error.\n"
    "  The recording plays at the rate and centre of its side file; without one at 2,048,000 samples/s around\n"
    "  the preset's centre. Exit 0 once the playback is decoded to its end, 1 with the message when the radio\n"
    "  fails (a preset that is not there, a recording that cannot be opened).\n"
    "  --presets DIR  the folder of the shipped presets (default: the repository's data/presets)\n"
    "  --out DIR      record as the program does: frames and events JSON-lines files per channel, the minute\n"
    "                 statistics and one WAV file per call, in DIR/replay (a played-back recording's folder);\n"
    "                 without it nothing is written\n"
    "  --speed S      the playback speed: 1 (the recording's own pace, the default), 0.5, 2, 4, or 0 (as fast\n"
    "                 as the engine takes it)\n"
    "  --tcp HOST:PORT  forward every frames and events line to a TCP peer listening there, as the program's\n"
    "                 TCP sink does; the recording starts once the sink has first reported (connected or not)\n"
    "  --events FILE  the event lines go to FILE instead (written whole at the end)\n"
    "  --record-iq    hold the manual IQ-recording switch on: the raw IQ goes to .cu8 files with side files in\n"
    "                 the output folder's replay/iq\n"
    "  --watch-constellation  hold the constellation lease, so the decoders publish constellation events\n";

constexpr tools::OptionSpec kOptions[] = {{"--preset"},          {"--presets"},     {"--out"},
                                          {"--tcp"},             {"--speed"},       {"--events"},
                                          {"--record-iq", false}, {"--watch-constellation", false}};
constexpr std::uint32_t kBareRate = 2'048'000;
constexpr std::string_view kRadioId = "replay";
constexpr auto kLeaseRenewal = std::chrono::seconds(3);  // as the user interface renews it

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

// Where the event lines go: standard output as they come, or a file that appears whole at the end.
class EventOut {
 public:
  std::optional<std::string> open(const std::optional<std::string>& file) {
    if (!file) return std::nullopt;
    files_.emplace();
    auto index = files_->add(*file);
    if (!index) return index.error();
    return std::nullopt;
  }
  bool write(std::string_view line) {
    if (error_) return false;
    if (!files_) {
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
      return true;
    }
    if (auto w = files_->write(0, line); !w) error_ = w.error();
    return !error_;
  }
  std::optional<std::string> finish() {
    if (files_ && !error_)
      if (auto c = files_->commit(); !c) error_ = c.error();
    return error_;
  }

 private:
  std::optional<tools::OutputSet> files_;
  std::optional<std::string> error_;
};

int run(const tools::Args& args) {
  const auto preset_id = args.value("--preset");
  if (!preset_id) return tools::usage_error(kTool, kUsage, "--preset ID is needed");
  std::optional<config::TcpSinkConfig> tcp;
  if (const auto target = args.value("--tcp")) {
    tcp = parse_target(*target);
    if (!tcp) return tools::usage_error(kTool, kUsage, "--tcp needs HOST:PORT with a port of 1..65535");
  }
  float speed = 1.0f;
  if (const auto s = args.value("--speed")) {
    const auto v = tools::number_in("--speed", *s, 0.0, 4.0);
    if (!v || (*v != 0.0 && *v != 0.5 && *v != 1.0 && *v != 2.0 && *v != 4.0))
      return tools::usage_error(kTool, kUsage, "--speed is one of 0, 0.5, 1, 2 and 4");
    speed = static_cast<float>(*v);
  }
  const bool record_iq = args.has("--record-iq");
  const bool watch = args.has("--watch-constellation");
  const fs::path recording = args.positional()[0];
  const fs::path folder = args.value("--presets").value_or(build_paths::default_presets_dir);

  EventOut out;
  if (auto e = out.open(args.value("--events"))) return tools::failure(kTool, *e);

  auto list = config::load_presets(folder, fs::path());
  if (!list) return tools::failure(kTool, list.error());
  auto tables = datalink::load_data_tables(build_paths::default_tables_dir, std::nullopt);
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

  config::AppConfig app;
  if (const auto dir = args.value("--out")) {
    app.output.dir = *dir;
  } else {
    app.output.write_frames = app.output.write_events = app.output.write_audio = false;
  }
  if (tcp) app.output.tcp = *tcp;
  app.radios.push_back(radio);

  engine::EngineEventSender events(engine::kEngineEventCapacity);
  auto feed = events.subscribe();
  const auto presets = std::make_shared<const config::PresetList>(std::move(*list));
  if (auto checked = config::validate_config(app, presets->presets); !checked) {
    for (const auto& e : checked.error()) fmt::print(stderr, "{}: {}\n", kTool, config::message(e));
    return tools::kExitFailure;
  }
  const auto constellation = std::make_shared<engine::ConstellationWatch>();
  engine::Engine eng(events, presets, nullptr, constellation);
  engine::CpuSampler sampler = engine::CpuSampler::start(events, engine::logical_cores());

  std::string line;
  std::optional<std::string> error;
  bool done = false;
  bool idle = false;     // the session ended before the end of the recording
  bool running = false;  // the playback commands and the IQ switch wait for the running session
  const auto print = [&](const engine::EngineEvent& e) {
    line.clear();
    engine::append_event_json(line, e);
    line.push_back('\n');
    if (!out.write(line)) error = error.value_or("the events file could not be written");
    const auto* status = std::get_if<engine::RadioStatusEvent>(&e);
    if (!status || status->radio_id != kRadioId) return;
    if (const auto* err = std::get_if<engine::RadioState::Error>(&status->state.kind)) error = err->message;
    if (status->playback && status->playback->ended) done = true;
    if (std::holds_alternative<engine::RadioState::Idle>(status->state.kind)) idle = true;
    if (std::holds_alternative<engine::RadioState::Running>(status->state.kind) && !running) {
      running = true;
      if (speed != 1.0f)
        if (auto r = eng.cu8_control(kRadioId, config::Cu8Command{config::Cu8Command::Speed{speed}}); !r)
          error = r.error();
      if (record_iq)
        if (auto r = eng.set_iq_recording(kRadioId, true); !r) error = r.error();
    }
  };

  // Lines offered before the sink is connected are lost: with a sink, the configuration is applied first
  // without the radio, and the radio follows once the sink has reported the first time.
  config::AppConfig first = app;
  if (tcp) first.radios.clear();
  if (auto applied = eng.apply_config(first); !applied) return tools::failure(kTool, "the configuration was refused");
  if (tcp) {
    while (auto e = feed.recv()) {
      print(**e);
      if (std::holds_alternative<engine::TcpSinkStatusEvent>(**e)) break;
    }
    eng.put_radio(radio);
    eng.start_session(kRadioId);
  }

  auto renewed = std::chrono::steady_clock::time_point{};
  // A failure to start left the radio in error without a session: its event is already out.
  while (!done && !error && !idle) {
    if (watch && std::chrono::steady_clock::now() - renewed >= kLeaseRenewal) {
      renewed = std::chrono::steady_clock::now();
      constellation->renew(renewed);
    }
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
  if (eng.tcp_sender()) wait_for_sink(*eng.tcp_sink_slot());
  // Switching everything off as the program does at its end: the sink's last status comes out.
  config::AppConfig off;
  off.output = app.output;
  off.output.tcp.enabled = false;
  (void)eng.apply_config(off);
  sampler.stop();
  // What the stops published (the session's Idle, the sink's last status) still goes out.
  while (auto e = feed.try_recv()) print(**e);
  if (auto e = out.finish(); e && !error) error = *e;
  if (error) return tools::failure(kTool, *error);
  if (!done) return tools::failure(kTool, "the session ended before the end of the recording");
  return tools::kExitOk;
}

}  // namespace

int main(int argc, char** argv) { return tools::run_tool(kTool, kUsage, argc, argv, kOptions, 1, 1, run); }
