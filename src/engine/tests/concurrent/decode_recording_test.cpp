// A generator recording of eight downlink channels played through a real session: the reader, the decode thread
// with one worker per channel per block, the flush at the end of the recording, the constellation while a viewer
// holds the lease. Run under ThreadSanitizer too.
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/build_paths.h"
#include "engine/decode_coordinator.h"
#include "engine/engine.h"
#include "engine/business_day.h"
#include "engine/jsonl.h"
#include "engine/tests/table_registry.h"

namespace orvek::engine {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kCentre = 158'000'000;
// The offsets are symmetric about the centre and none is zero. At 2,048,000 samples a second the
// band reaches 1,024,000 Hz either side, so the outermost channels at 500,000 Hz lie well inside
// it.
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
    // Channels 1 and 5 carry voice and the other six data, which puts one voice channel on each
    // side of the centre. The plan and the preset take the kind from this same flag.
    const bool voice = i % 4 == 1;
    plan += fmt::format("[[channel]]\nid = \"ch{}\"\noffset_hz = {}\ndirection = \"down\"\nslots = {}\n", i,
                        kOffsets[i], voice ? R"([{ kind = "voice" }, { kind = "voice" }, { kind = "idle" }])"
                                           : R"([{ kind = "idle" }, { kind = "link" }, { kind = "fill" }])");
    config::Channel c;
    c.id = fmt::format("ch{}", i);
    c.name = fmt::format("試験{}", i);
    // The sum is made in signed numbers because half the offsets are negative: ch0 gives
    // 158,000,000 - 500,000 = 157,500,000.
    c.freq_hz = static_cast<std::uint64_t>(static_cast<std::int64_t>(kCentre) + kOffsets[i]);
    c.kind = voice ? config::ChannelKind::Voice : config::ChannelKind::Data;
    preset.channels.push_back(c);
  }
  presets->presets.push_back(preset);
  // The temporary stream is closed at the end of this statement, so the plan is complete on disk
  // before the generator reads it.
  std::ofstream(dir / "plan.toml") << plan;
  const fs::path cu8 = dir / "eight.cu8";
  const std::string cmd = fmt::format("'{}' --plan '{}' --out '{}' --seconds 1.5 >/dev/null 2>&1", build_paths::txgen,
                                      (dir / "plan.toml").string(), cu8.string());
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;

  testing::registry_set();
  EngineEventSender events(kEngineEventCapacity);
  // Subscribed before the session starts, so the frame and row counts below begin with the first
  // event.
  auto rx = events.subscribe();
  auto watch = std::make_shared<ConstellationWatch>();
  watch->renew();
  // The decoded speech of every pass, as the decoder handed it to the recorder.
  struct Speech {
    // Passes of different channels run on different workers and may append at the same time. The
    // test itself reads pcm without the lock, but only after stop_session.
    std::mutex mutex;
    std::map<std::string, std::vector<std::int16_t>> pcm;
  };
  auto speech = std::make_shared<Speech>();
  EngineSeams seams;
  seams.session.decode = [speech](DecodeThreadSetup d) {
    DecodeOptions o;
    o.pass = [speech](ChannelState& c, const ZonedTime& now, bool force) {
      ChannelOutput out = tavel_pass(c, now, force);
      // Taken after the pass has decoded, so the workers still decode side by side and wait for
      // each other only while copying.
      std::lock_guard lock(speech->mutex);
      auto& all = speech->pcm[c.channel.id];
      all.insert(all.end(), out.pcm.begin(), out.pcm.end());
      return out;
    };
    run_decode_coordinator(std::move(d), o);
  };
  Engine engine(events, presets, nullptr, watch, std::move(seams));
  config::OutputConfig output;
  output.dir = dir / "out";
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
  // Speed 0 plays as fast as the blocks can be decoded instead of in real time.
  running->shared().playback->control->with([](sdr::PlaybackState& s) { s.speed = 0.0f; });

  std::map<std::string, std::size_t> frames;
  std::map<std::string, std::size_t> clouds;
  std::size_t rows = 0;
  bool ended = false;
  // One limit for the whole playback, not for each event.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  while (!ended) {
    auto e = rx.recv_until(deadline);
    ASSERT_TRUE(e) << "the recording was not decoded to its end";
    if (auto* f = std::get_if<FrameEvent>(&**e)) frames[f->channel_id] += 1;
    if (std::holds_alternative<WaterfallEvent>(**e)) rows += 1;
    // Only a measured cloud counts: an event without an EVM or without points is passed over.
    if (auto* c = std::get_if<ConstellationEvent>(&**e); c && c->evm && !c->points.empty()) clouds[c->channel_id] += 1;
    watch->renew();  // the viewer is still looking
    if (auto* r = std::get_if<RadioStatusEvent>(&**e)) {
      ASSERT_FALSE(std::holds_alternative<RadioState::Error>(r->state.kind));
      ended = r->playback && r->playback->ended;
    }
  }
  // The session ends before the files and the collected speech are read, since the decode side
  // could still be adding to both.
  engine.stop_session("replay");
  // 1.5 s is 3,072,000 samples, or 11.7 blocks: eleven full ones and a short last one that gets
  // its row too.
  EXPECT_EQ(rows, 12u);  // 1.5 s in 262,144-sample blocks
  for (const auto& c : preset.channels) {
    EXPECT_GT(frames[c.id], 20u) << c.id;
    EXPECT_EQ(clouds[c.id], 1u) << c.id << ": the flush's pass measures the constellation once";
  }

  // What the recorder left in the recording's folder: a frames file per channel with a line per frame event, and
  // for the voice channels one call's WAV file holding exactly the speech the decoder produced.
  const fs::path replay = dir / "out" / "replay";
  // Named by the business day of the recording's own time in the system's zone.
  const std::string day = business_day_text(ZonedTime::at(1'797'289'200, 0, TimeZone::system()), 3);
  std::map<std::string, std::vector<fs::path>> wavs;
  for (const auto& entry : fs::directory_iterator(replay))
    if (entry.path().extension() == ".wav") wavs[entry.path().filename().string()].push_back(entry.path());
  for (const auto& c : preset.channels) {
    std::size_t lines = 0;
    // A frames file that is absent reads as zero lines and fails the comparison, as over 20 frames
    // were expected above.
    std::ifstream in(replay / jsonl_file_name(day, c.name, JsonlKind::Frames));
    for (std::string l; std::getline(in, l);) lines += 1;
    EXPECT_EQ(lines, frames[c.id]) << c.id;
    const auto& pcm = speech->pcm[c.id];
    if (c.kind != config::ChannelKind::Voice) {
      EXPECT_TRUE(pcm.empty()) << c.id;
      continue;
    }
    ASSERT_FALSE(pcm.empty()) << c.id;
    std::vector<fs::path> files;
    for (const auto& [name, paths] : wavs)
      if (name.starts_with(day + "_" + c.name + "_voice_")) files.insert(files.end(), paths.begin(), paths.end());
    ASSERT_EQ(files.size(), 1u) << c.id;
    std::ifstream wav(files[0], std::ios::binary);
    std::vector<char> bytes{std::istreambuf_iterator<char>(wav), {}};
    // A 44-byte header, then two bytes a sample: 8,000 samples would make 16,044 bytes. The size
    // is asserted first so that the comparison below cannot run past the end of bytes.
    ASSERT_EQ(bytes.size(), 44 + 2 * pcm.size()) << c.id;
    EXPECT_EQ(std::memcmp(bytes.data() + 44, pcm.data(), 2 * pcm.size()), 0) << c.id;
  }
  // With an error code the removal does not throw when it fails, so cleaning up cannot fail the
  // test.
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace orvek::engine
