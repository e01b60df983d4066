// The engine's playback commands and manual IQ-recording switch on running sessions: a played-back recording, a
// live rtl_tcp receiver on 127.0.0.1, a receiver in error and one never started; and a manual recording made while
// a generated recording plays, compared byte for byte with what was played.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "base/build_paths.h"
#include "base/json/parse.h"
#include "base/testing/scoped_home.h"
#include "engine/engine.h"
#include "engine/tests/run_tool.h"
#include "engine/tests/session_fixtures.h"
#include "engine/tests/table_registry.h"
#include "rtl_tcp_server.h"
#include "sdr/cu8.h"

namespace orvek::engine {
namespace {

namespace fs = std::filesystem;
using C = config::Cu8Command;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The output folder of every engine below is $HOME/orvek-captures: point it at a folder of the test.
struct HomeFolder {
  testing::TempFile tmp{"home"};
  orvek::testing::ScopedHome home;
  HomeFolder() {
    fs::create_directories(tmp.path());
    home.set(tmp.path());
  }
  fs::path iq_replay() const { return tmp.path() / "orvek-captures" / "replay" / "iq"; }
};

std::shared_ptr<const config::PresetList> presets() {
  auto list = std::make_shared<config::PresetList>();
  list->presets.push_back(testing::one_channel_preset());
  return list;
}

config::RadioConfig radio(std::string id, config::DeviceSelector device, std::string preset = "p") {
  config::RadioConfig r;
  r.id = std::move(id);
  r.device = std::move(device);
  r.sample_rate = 1'024'000;
  r.center_hz = 158'000'000;
  r.preset = std::move(preset);
  r.monitored = {"d1"};
  return r;
}

struct Rig {
  HomeFolder home;
  EngineEventSender events{4096};
  EngineEventSender::Receiver watch = events.subscribe();
  std::unique_ptr<Engine> engine;

  explicit Rig(EngineSeams seams) {
    testing::registry_set();
    engine = std::make_unique<Engine>(events, presets(), nullptr, std::make_shared<ConstellationWatch>(),
                                      std::move(seams));
  }
  ~Rig() { engine->stop_all(); }
  // The radio_status events of `id` published since the last call.
  std::vector<RadioStatusEvent> statuses(std::string_view id) {
    std::vector<RadioStatusEvent> out;
    while (auto e = watch.try_recv())
      if (const auto* r = std::get_if<RadioStatusEvent>(&**e); r && r->radio_id == id) out.push_back(*r);
    return out;
  }
};

std::string error_of(const std::expected<void, std::string>& r) { return r ? std::string("(success)") : r.error(); }

TEST(EngineCu8Control, RefusalsInTheirOrderAndOneStatusPerAcceptedCommand) {
  auto server = iqserve::RtlTcpServer::listen("127.0.0.1", 0);
  ASSERT_TRUE(server) << server.error();
  std::vector<std::uint8_t> quiet(1 << 16, 128);
  std::atomic<bool> serving_done{false};
  std::thread serving([&] {
    (void)(*server)->serve_one(
        [&]() -> std::span<const std::uint8_t> { return serving_done ? std::span<const std::uint8_t>() : quiet; },
        [](const iqserve::ReceivedCommand&) {});
  });

  testing::TempFile rec("r.cu8");
  rec.write(std::string(2'000'000, '\x80'));  // 1,000,000 samples
  EngineSeams seams;
  seams.session.decode = testing::taking_blocks();
  Rig rig(seams);
  rig.engine->put_radio(radio("f", config::DeviceSelector{config::DeviceSelector::Cu8{rec.path().string()}}));
  rig.engine->put_radio(
      radio("live", config::DeviceSelector{config::DeviceSelector::RtlTcp{"127.0.0.1", (*server)->port(), true, false}}));
  rig.engine->put_radio(radio("e", config::DeviceSelector{config::DeviceSelector::Cu8{rec.path().string()}}, "gone"));
  rig.engine->put_radio(radio("idle", config::DeviceSelector{config::DeviceSelector::Cu8{rec.path().string()}}));
  rig.engine->start_session("f");
  rig.engine->start_session("live");
  rig.engine->start_session("e");
  ASSERT_TRUE(rig.engine->entry("f")->running);
  ASSERT_TRUE(rig.engine->entry("live")->running);
  ASSERT_FALSE(rig.engine->entry("e")->running);
  ASSERT_TRUE(rig.engine->cu8_control("f", C{C::Pause{}}));
  (void)rig.statuses("f");

  const std::string not_receiving = "受信していないので操作できません";
  const std::string not_cu8 = "cu8 の再生ではありません";
  auto speed_text = [](std::string_view s) {
    return fmt::format("再生速度 {} には対応していない（0.5 / 1 / 2 / 4 倍か最速）", s);
  };
  struct Refusal {
    const char* id;
    C command;
    std::string message;
  };
  const Refusal refusals[] = {
      {"nope", C{C::Pause{}}, "無線機 nope が無い"},
      {"e", C{C::Speed{3.0f}}, not_receiving},  // the error state before the source kind and the speed
      {"idle", C{C::Seek{1}}, not_receiving},
      {"live", C{C::Pause{}}, not_cu8},
      {"live", C{C::Speed{3.0f}}, not_cu8},  // the source kind before the speed
      {"f", C{C::Speed{3.0f}}, speed_text("3")},
      {"f", C{C::Speed{0.25f}}, speed_text("0.25")},
      {"f", C{C::Speed{std::numeric_limits<float>::quiet_NaN()}}, speed_text("nan")},
      {"f", C{C::Speed{std::numeric_limits<float>::infinity()}}, speed_text("inf")},
  };
  // What a command writes; the position and the end are the source's, which may still finish the block it was
  // reading when the pause came.
  auto commanded = [&] {
    const sdr::PlaybackState p = rig.engine->entry("f")->running->shared().playback->control->snapshot();
    return std::tuple(p.pending_seek, p.speed, p.paused, p.total);
  };
  const auto before = commanded();
  for (const Refusal& r : refusals) EXPECT_EQ(error_of(rig.engine->cu8_control(r.id, r.command)), r.message) << r.id;
  EXPECT_EQ(commanded(), before);
  EXPECT_TRUE(rig.statuses("f").empty()) << "a refused command publishes nothing";
  EXPECT_TRUE(rig.statuses("live").empty());

  for (float speed : {0.0f, 0.5f, 1.0f, 2.0f, 4.0f}) {
    ASSERT_TRUE(rig.engine->cu8_control("f", C{C::Speed{speed}})) << speed;
    const auto s = rig.statuses("f");
    ASSERT_EQ(s.size(), 1u) << speed;
    ASSERT_TRUE(s[0].playback);
    EXPECT_EQ(s[0].playback->speed, speed);
    EXPECT_TRUE(s[0].playback->paused);
    EXPECT_EQ(s[0].playback->total, 1'000'000u);
  }
  // Paused, the source carries out a seek but reads nothing: the position stays where the command put it.
  ASSERT_TRUE(rig.engine->cu8_control("f", C{C::Seek{5'000'000}}));
  auto s = rig.statuses("f");
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].playback->pos, 1'000'000u);
  EXPECT_FALSE(s[0].playback->ended);
  const sdr::PlaybackState after_seek = rig.engine->entry("f")->running->shared().playback->control->snapshot();
  EXPECT_EQ(after_seek.position, 1'000'000u);
  EXPECT_FALSE(after_seek.ended);
  // Resumed, the file ends at once; the source's end is no status of its own.
  ASSERT_TRUE(rig.engine->cu8_control("f", C{C::Resume{}}));
  EXPECT_EQ(rig.statuses("f").size(), 1u);

  rig.engine->stop_all();
  serving_done = true;
  serving.join();
}

TEST(EngineIqRecordingSwitch, OnNeedsAReceivingSessionOffNeverFailsForAKnownRadio) {
  testing::TempFile rec("r.cu8");
  rec.write(std::string(2'000'000, '\x80'));
  EngineSeams seams;
  seams.session.decode = testing::taking_blocks();
  Rig rig(seams);
  const config::DeviceSelector file{config::DeviceSelector::Cu8{rec.path().string()}};
  rig.engine->put_radio(radio("f", file));
  rig.engine->put_radio(radio("e", file, "gone"));
  rig.engine->put_radio(radio("idle", file));
  rig.engine->start_session("f");
  rig.engine->start_session("e");
  ASSERT_TRUE(rig.engine->cu8_control("f", C{C::Pause{}}));  // nothing more is read, so nothing is recorded

  const std::string refused = "受信していないので録音できません";
  EXPECT_EQ(error_of(rig.engine->set_iq_recording("nope", true)), "無線機 nope が無い");
  EXPECT_EQ(error_of(rig.engine->set_iq_recording("nope", false)), "無線機 nope が無い");
  EXPECT_EQ(error_of(rig.engine->set_iq_recording("e", true)), refused);
  EXPECT_TRUE(rig.engine->set_iq_recording("e", false));
  EXPECT_EQ(error_of(rig.engine->set_iq_recording("idle", true)), refused);
  EXPECT_TRUE(rig.engine->set_iq_recording("idle", false));

  const auto manual = rig.engine->entry("f")->running->iq_manual();
  ASSERT_TRUE(rig.engine->set_iq_recording("f", true));
  EXPECT_TRUE(manual->load());
  ASSERT_TRUE(rig.engine->set_iq_recording("f", false));
  EXPECT_FALSE(manual->load());
  rig.engine->stop_session("f");
  EXPECT_EQ(error_of(rig.engine->set_iq_recording("f", true)), refused);
  EXPECT_TRUE(rig.engine->set_iq_recording("f", false));
}

// The user's path: a generated recording plays, the switch goes on while it is paused, and it plays to its end
// as fast as it can be decoded. The recording is the played span's bytes, and its side file plays it back.
TEST(EngineIqRecordingSwitch, AManualRecordingOfAPlaybackIsTheSameBytesAsThePlayedSpan) {
  Rig rig(EngineSeams{});
  const fs::path signal = rig.home.tmp.path() / "signal.cu8";
  // Under ThreadSanitizer the generator of the normal build makes the recording.
  const char* native = std::getenv("ORVEK_TXGEN_NATIVE");
  const std::string gen = fmt::format("'{}' --plan '{}' --out '{}' --seconds 1 >/dev/null 2>&1",
                                      native ? native : build_paths::txgen, build_paths::sample_plan, signal.string());
  if (std::system(gen.c_str()) != 0 || !fs::exists(signal)) GTEST_SKIP() << "txgen cannot run in this build";
  auto original = sdr::open_cu8(signal);
  ASSERT_TRUE(original) << original.error().message;

  rig.engine->put_radio(radio("f", config::DeviceSelector{config::DeviceSelector::Cu8{signal.string()}}));
  rig.engine->start_session("f");
  ASSERT_TRUE(rig.engine->cu8_control("f", C{C::Pause{}}));
  ASSERT_TRUE(rig.engine->set_iq_recording("f", true));
  ASSERT_TRUE(rig.engine->cu8_control("f", C{C::Speed{0.0f}}));
  ASSERT_TRUE(rig.engine->cu8_control("f", C{C::Resume{}}));
  // Until the decoder has taken the end of the recording.
  bool ended = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!ended) {
    auto e = rig.watch.recv_until(deadline);
    ASSERT_TRUE(e) << "the playback did not end";
    if (const auto* r = std::get_if<RadioStatusEvent>(&**e); r && r->radio_id == "f" && r->playback)
      ended = r->playback->ended;
  }
  rig.engine->stop_session("f");  // finishes the recording with its side file

  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(rig.home.iq_replay()))
    if (e.path().extension() == ".cu8") files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  const std::uint64_t recorded = fs::file_size(files[0]), played = fs::file_size(signal);
  ASSERT_GT(recorded, 0u);
  ASSERT_LE(recorded, played);
  // The recording runs from a block boundary to the end of the file.
  const std::uint64_t skip = played - recorded;
  EXPECT_EQ(skip % (2 * sdr::kCu8Block), 0u);
  const std::string cmp = fmt::format("/usr/bin/cmp -i {}:0 '{}' '{}'", skip, signal.string(), files[0].string());
  EXPECT_EQ(std::system(cmp.c_str()), 0) << cmp;

  auto again = sdr::open_cu8(files[0]);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ((*again)->sample_rate_hz(), (*original)->sample_rate_hz());
  EXPECT_EQ((*again)->center_freq_hz(), (*original)->center_freq_hz());
  EXPECT_EQ((*again)->total_samples(), recorded / 2);
  fs::path side = files[0];
  side.replace_extension("json");
  const auto text = json::parse(read_file(side));
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find("trigger")->as_string(), "manual");
  EXPECT_EQ(text->find("preroll_samples")->as_u64(), 0u);
  EXPECT_EQ(text->find("device")->find("type")->as_string(), "cu8");
}

}  // namespace
}  // namespace orvek::engine
