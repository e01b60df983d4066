// A generator recording of eight downlink channels played through a real session: the reader, the decode thread
// with one worker per channel per block, the flush at the end of the recording, the constellation while a viewer
// holds the lease. Run under ThreadSanitizer too.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/engine.h"
#include "engine/tests/table_registry.h"

namespace orvek::engine {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kCentre = 158'000'000;
constexpr std::int64_t kOffsets[8] = {-500'000, -375'000, -250'000, -125'000, 125'000, 250'000, 375'000, 500'000};

TEST(DecodeRecording, EightChannelsOfAGeneratorRecordingDecodeToTheEnd) {
  char pattern[] = "/tmp/orvek-decode-XXXXXX";
  const fs::path dir = ::mkdtemp(pattern);
  std::string plan = fmt::format("sample_rate = 2048000\ncenter_hz = {}\nseed = 3\nsnr_db = 30\n"
                                 "started_utc = \"20261214_230000000\"\n",
                                 kCentre);
  auto presets = std::make_shared<config::PresetList>();
  config::Preset preset;
  preset.id = "eight";
  preset.tables = "orv-std";
  for (int i = 0; i < 8; ++i) {
    const bool voice = i % 4 == 1;
    plan += fmt::format("[[channel]]\nid = \"ch{}\"\noffset_hz = {}\ndirection = \"down\"\nslots = {}\n", i,
                        kOffsets[i], voice ? R"([{ kind = "voice" }, { kind = "voice" }, { kind = "idle" }])"
                                           : R"([{ kind = "idle" }, { kind = "link" }, { kind = "fill" }])");
    config::Channel c;
    c.id = fmt::format("ch{}", i);
    c.name = fmt::format("試験{}", i);
    c.freq_hz = static_cast<std::uint64_t>(static_cast<std::int64_t>(kCentre) + kOffsets[i]);
    c.kind = voice ? config::ChannelKind::Voice : config::ChannelKind::Data;
    preset.channels.push_back(c);
  }
  presets->presets.push_back(preset);
  std::ofstream(dir / "plan.toml") << plan;
  const fs::path cu8 = dir / "eight.cu8";
  const std::string cmd = fmt::format("'{}' --plan '{}' --out '{}' --seconds 1.5 >/dev/null 2>&1", ORVEK_TXGEN,
                                      (dir / "plan.toml").string(), cu8.string());
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;

  testing::registry_set();
  EngineEventSender events(kEngineEventCapacity);
  auto rx = events.subscribe();
  auto watch = std::make_shared<ConstellationWatch>();
  watch->renew();
  Engine engine(events, presets, nullptr, watch);
  config::OutputConfig output;
  output.dir = dir / "out";  // the session's files stay in the test's folder
  engine.set_output(output);
  config::RadioConfig radio;
  radio.id = "replay";
  radio.device.kind = config::DeviceSelector::Cu8{cu8.string()};
  radio.sample_rate = 2'048'000;
  radio.center_hz = kCentre;
  radio.preset = "eight";
  for (const auto& c : preset.channels) radio.monitored.push_back(c.id);
  engine.put_radio(radio);
  engine.start_session("replay");
  const RunningSession* running = engine.entry("replay")->running.get();
  ASSERT_TRUE(running);
  running->shared().playback->control->with([](sdr::PlaybackState& s) { s.speed = 0.0f; });

  std::map<std::string, std::size_t> frames;
  std::map<std::string, std::size_t> clouds;
  std::size_t rows = 0;
  bool ended = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  while (!ended) {
    auto e = rx.recv_until(deadline);
    ASSERT_TRUE(e) << "the recording was not decoded to its end";
    if (auto* f = std::get_if<FrameEvent>(&**e)) frames[f->channel_id] += 1;
    if (std::holds_alternative<WaterfallEvent>(**e)) rows += 1;
    if (auto* c = std::get_if<ConstellationEvent>(&**e); c && c->evm && !c->points.empty()) clouds[c->channel_id] += 1;
    watch->renew();  // the viewer is still looking
    if (auto* r = std::get_if<RadioStatusEvent>(&**e)) {
      ASSERT_FALSE(std::holds_alternative<RadioState::Error>(r->state.kind));
      ended = r->playback && r->playback->ended;
    }
  }
  engine.stop_session("replay");
  EXPECT_EQ(rows, 12u);  // 1.5 s in 262,144-sample blocks
  for (const auto& c : preset.channels) {
    EXPECT_GT(frames[c.id], 20u) << c.id;
    EXPECT_EQ(clouds[c.id], 1u) << c.id << ": the flush's pass measures the constellation once";
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace orvek::engine
