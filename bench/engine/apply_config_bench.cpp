// Applying a configuration that changes nothing to an engine with eight running sessions (no TCP sink): what a
// save from the page costs the engine while every receiver keeps running. Beside it the configuration check
// alone, which the apply starts with. Goal: under 10 ms.
//
// The sessions run on a stand-in live source (a short block every 5 ms) and a decode thread that only takes its
// commands, so the figure is the engine's own work.

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "config/config_check.h"
#include "core/tavel/datalink/table_loading.h"
#include "engine/engine.h"

namespace {

using namespace orvek;
using namespace orvek::engine;

class IdleSource final : public sdr::IqSource {
 public:
  sdr::IoResult<std::size_t> read_chunk(sdr::IqBlock& block) override {
    if (stop_ && stop_->load()) return std::unexpected(sdr::IoError{sdr::IoErrorKind::interrupted, "stop"});
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    block.assign(64, sdr::Iq{0.0f, 0.0f});
    return block.size();
  }
  double sample_rate_hz() const override { return 1'024'000.0; }
  double center_freq_hz() const override { return 158e6; }
  std::uint64_t dropped_total() const override { return 0; }
  void set_stop_flag(sdr::StopFlag flag) override { stop_ = std::move(flag); }
  sdr::SourceCounters counters() const override { return {}; }
  sdr::GainSteps gain_steps() const override { return {}; }

 private:
  sdr::StopFlag stop_;
};

std::shared_ptr<const config::PresetList> presets() {
  auto list = std::make_shared<config::PresetList>();
  for (int p = 0; p < 8; ++p) {
    config::Preset preset;
    preset.id = fmt::format("p{}", p);
    preset.label = preset.id;
    preset.tables = config::default_tables();
    for (int c = 0; c < 12; ++c) {
      config::Channel ch;
      ch.id = fmt::format("p{}c{}", p, c);
      ch.name = fmt::format("チャンネル{}-{}", p, c);
      ch.freq_hz = 158'020'000 + 25'000 * static_cast<std::uint64_t>(c);
      ch.kind = c % 2 ? config::ChannelKind::Voice : config::ChannelKind::Data;
      preset.channels.push_back(ch);
    }
    list->presets.push_back(preset);
  }
  return list;
}

config::AppConfig eight_radios() {
  config::AppConfig c;
  c.output.dir = "/tmp/orvek-apply-bench";
  for (int r = 0; r < 8; ++r) {
    config::RadioConfig radio;
    radio.id = fmt::format("radio{}", r);
    radio.label = radio.id;
    radio.device.kind = config::DeviceSelector::RtlSdr{fmt::format("{:08}", r)};
    radio.center_hz = 158'000'000;
    radio.sample_rate = 1'024'000;
    radio.gain.kind = config::GainConfig::RtlSdr{config::RtlGain{config::RtlGain::Auto{}}, false, false};
    radio.preset = fmt::format("p{}", r);
    for (int ch = 0; ch < 12; ch += 3) radio.monitored.push_back(fmt::format("p{}c{}", r, ch));
    c.radios.push_back(radio);
  }
  return c;
}

std::unique_ptr<Engine> running_engine(EngineEventSender& events) {
  EngineSeams seams;
  seams.open_source = [](const config::RadioConfig&) -> sdr::IoResult<std::unique_ptr<sdr::IqSource>> {
    return std::make_unique<IdleSource>();
  };
  seams.session.decode = [](DecodeThreadSetup s) {
    for (;;) {
      auto c = s.commands.recv();
      if (!c || std::holds_alternative<SessionCommand::Stop>(c->kind)) break;
    }
  };
  // An empty table set under the presets' id: the bench needs no names.
  datalink::DataTables tables;
  tables.sets[config::default_tables()] = std::make_shared<const datalink::TableSet>();
  (void)datalink::set_data_tables(std::move(tables));
  auto engine = std::make_unique<Engine>(events, presets(), nullptr, std::make_shared<ConstellationWatch>(),
                                         std::move(seams));
  if (!engine->apply_config(eight_radios())) std::abort();
  return engine;
}

void BM_ApplyConfig_Unchanged_8Sessions(benchmark::State& state) {
  EngineEventSender events(16'384);
  auto engine = running_engine(events);
  const config::AppConfig c = eight_radios();
  for (auto _ : state) {
    auto r = engine->apply_config(c);
    benchmark::DoNotOptimize(r);
  }
  // Nothing restarted: every session still runs the thread it started with.
  for (const RadioStateEntry& s : engine->states())
    if (!engine->entry(s.radio_id)->running) state.SkipWithError("a session stopped");
}
BENCHMARK(BM_ApplyConfig_Unchanged_8Sessions)->Unit(benchmark::kMicrosecond);

void BM_ValidateConfig_8Radios(benchmark::State& state) {
  const auto list = presets();
  const config::AppConfig c = eight_radios();
  for (auto _ : state) {
    auto r = config::validate_config(c, list->presets);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ValidateConfig_8Radios)->Unit(benchmark::kMicrosecond);

}  // namespace
