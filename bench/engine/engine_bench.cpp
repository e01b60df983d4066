// Busy downlink data channels (1, 8, 32, each carrying the sample plan's data-channel traffic) in one 2,048,000
// S/s recording made by txgen, played through the whole receiving engine at the recording's own pace with the
// rescue on, beside the bare channelizer and the bare rescue decoder on the same signal in the same run. The
// engine's figure is the channels one core follows in real time (channels x seconds of air / CPU seconds of the
// process); the bare figure is the same from the channelizer's time per input sample plus one decode of a 4 s
// window per decode interval.

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/build_paths.h"
#include "config/config.h"
#include "config/config_check.h"
#include "config/preset_library.h"
#include "core/dsp/channelizer.h"
#include "core/tavel/datalink/table_loading.h"
#include "core/tavel/decode.h"
#include "engine/engine.h"
#include "engine/events.h"

namespace {

using namespace orvek;
namespace fs = std::filesystem;

constexpr double kSeconds = 8.0;
constexpr double kRate = 2'048'000.0;
constexpr std::uint64_t kCenter = 158'000'000;
constexpr double kSpacing = 50'000.0;  // an even number of channels up to 32 fits within +-800 kHz

// One channel where the sample plan has it; more spread evenly around the centre, none at DC.
double offset_of(int i, int n) { return n == 1 ? 125'000.0 : (i - (n - 1) / 2.0) * kSpacing; }

std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The sample plan's header and its data channel, the channel copied n times at its own frequencies.
std::string busy_plan(int n) {
  const std::string plan = read_text(build_paths::sample_plan);
  const auto first = plan.find("[[channel]]");
  const auto second = plan.find("[[channel]]", first + 1);
  const std::string head = plan.substr(0, first), d1 = plan.substr(first, second - first);
  std::string out = head;
  for (int i = 0; i < n; ++i) {
    std::string c = d1;
    const auto id = c.find("id = \"d1\"");
    c.replace(id, 9, fmt::format("id = \"d{}\"", i));
    const auto f = c.find("freq_hz = ");
    const auto eol = c.find('\n', f);
    c.replace(f, eol - f, fmt::format("freq_hz = {}", kCenter + static_cast<std::int64_t>(offset_of(i, n))));
    out += c;
  }
  return out;
}

struct Recording {
  fs::path dir, file;
  int channels = 0;
  explicit Recording(int n) : channels(n) {
    std::string templ = (fs::temp_directory_path() / "engine_bench_XXXXXX").string();
    if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp");
    dir = templ;
    file = dir / "busy.cu8";
    std::ofstream(dir / "busy.toml") << busy_plan(n);
    const std::string cmd = fmt::format("'{}' --plan '{}' --out '{}' --seconds {} >/dev/null 2>&1", build_paths::txgen,
                                        (dir / "busy.toml").string(), file.string(), kSeconds);
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("txgen");
  }
  ~Recording() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

const Recording& recording(int n) {
  static std::map<int, std::unique_ptr<Recording>> made;
  auto& r = made[n];
  if (!r) r = std::make_unique<Recording>(n);
  return *r;
}

std::vector<std::complex<float>> wideband(const Recording& r) {
  std::ifstream in(r.file, std::ios::binary);
  std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::complex<float>> x(bytes.size() / 2);
  for (std::size_t i = 0; i < x.size(); ++i)
    x[i] = {(bytes[2 * i] - 127.5f) / 127.5f, (bytes[2 * i + 1] - 127.5f) / 127.5f};
  return x;
}

double process_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

config::PresetList busy_presets(int n) {
  config::Preset p;
  p.id = "busy";
  p.label = "busy";
  p.center_hz = kCenter;
  p.tables = config::default_tables();
  for (int i = 0; i < n; ++i) {
    config::Channel c;
    c.id = fmt::format("d{}", i);
    c.name = c.id;
    c.freq_hz = kCenter + static_cast<std::int64_t>(offset_of(i, n));
    c.direction = config::Direction::Down;
    c.kind = config::ChannelKind::Data;
    p.channels.push_back(std::move(c));
  }
  config::PresetList list;
  list.presets.push_back(std::move(p));
  return list;
}

// The whole engine: a cu8 radio monitoring every channel, until the recording is decoded to its end.
void BM_EngineBusyDownlink(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const Recording& rec = recording(n);
  static const bool tables = [] {
    auto t = datalink::load_data_tables(std::string(build_paths::source_dir) + "/data/tables", std::nullopt);
    if (!t) throw std::runtime_error(t.error());
    (void)datalink::set_data_tables(std::move(*t));
    return true;
  }();
  (void)tables;
  double cpu = 0.0, frames = 0.0, air = 0.0;
  for (auto _ : state) {
    engine::EngineEventSender events(engine::kEngineEventCapacity);
    auto feed = events.subscribe();
    engine::Engine eng(events, std::make_shared<const config::PresetList>(busy_presets(n)), nullptr,
                       std::make_shared<engine::ConstellationWatch>());
    config::AppConfig app;
    app.output.dir = rec.dir / "out";
    app.output.write_frames = app.output.write_events = app.output.write_audio = false;
    config::RadioConfig radio;
    radio.id = "bench";
    radio.device.kind = config::DeviceSelector::Cu8{rec.file};
    radio.sample_rate = static_cast<std::uint32_t>(kRate);
    radio.center_hz = kCenter;
    radio.preset = "busy";
    for (int i = 0; i < n; ++i) radio.monitored.push_back(fmt::format("d{}", i));
    app.radios.push_back(radio);
    const double before = process_cpu_seconds();
    if (auto applied = eng.apply_config(app); !applied)
      throw std::runtime_error("configuration refused: " + config::message(applied.error().front()));
    bool done = false;
    while (!done) {
      auto e = feed.recv();
      if (!e) {
        if (e.error().error == BroadcastError::Lagged) continue;
        break;
      }
      if (std::holds_alternative<engine::FrameEvent>(**e)) frames += 1;
      if (const auto* s = std::get_if<engine::RadioStatusEvent>(&**e)) {
        if (std::holds_alternative<engine::RadioState::Error>(s->state.kind)) throw std::runtime_error("radio error");
        done = s->playback && s->playback->ended;
      }
    }
    eng.stop_all();
    cpu += process_cpu_seconds() - before;
    air += kSeconds;
  }
  state.counters["channels_per_core"] = n * air / cpu;
  state.counters["cpu_s_per_air_s"] = cpu / air;
  state.counters["frames"] = frames / static_cast<double>(state.iterations());
}
BENCHMARK(BM_EngineBusyDownlink)->Arg(1)->Arg(8)->Arg(32)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The bare channelizer over the same recording, one channel: time per input sample.
void BM_BareChannelizer(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const auto x = wideband(recording(n));
  const std::size_t block = 262'144;
  double samples = 0;
  for (auto _ : state) {
    auto ch = dsp::build_channelizer(static_cast<float>(offset_of(0, n)), static_cast<float>(kRate));
    if (!ch) throw std::runtime_error("channelizer");
    dsp::ChannelOutput out;
    for (std::size_t at = 0; at + block <= x.size(); at += block) {
      dsp::channelizer_feed(*ch, out, std::span(x).subspan(at, block));
      dsp::trim_channel_output(out);
      samples += static_cast<double>(block);
    }
    benchmark::DoNotOptimize(out.buffer.data());
  }
  state.counters["ns_per_input_sample"] =
      benchmark::Counter(samples, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_BareChannelizer)->Arg(1)->Arg(8)->Arg(32)->Unit(benchmark::kMillisecond);

// The bare rescue decoder on the channel's last 4 s window of the same recording, with the engine's options.
void BM_BareDecodeSpanMlse(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const auto x = wideband(recording(n));
  auto ch = dsp::build_channelizer(static_cast<float>(offset_of(0, n)), static_cast<float>(kRate));
  if (!ch) throw std::runtime_error("channelizer");
  dsp::ChannelOutput out;
  for (std::size_t at = 0; at + 262'144 <= x.size(); at += 262'144)
    dsp::channelizer_feed(*ch, out, std::span(x).subspan(at, 262'144));
  const auto window = std::span<const tavel::Sample>(out.buffer).last(dsp::kDecodeWindow);
  const tavel::RescueOptions options{tavel::SlotRescue::link_blocks, false, true, tavel::MlsePolicy::b_when_a_fails};
  tavel::SlotPhaseHint hint;
  hint.check_grid = true;
  for (auto _ : state) benchmark::DoNotOptimize(tavel::decode_span_mlse(window, options, 0, hint));
  // One decode per decode interval (16 blocks of 262,144 samples, 2.048 s) plus the channelizer's share.
  state.counters["passes_per_air_s"] = kRate / (16.0 * 262'144.0);
}
BENCHMARK(BM_BareDecodeSpanMlse)->Arg(1)->Arg(8)->Arg(32)->Unit(benchmark::kMillisecond);

}  // namespace
