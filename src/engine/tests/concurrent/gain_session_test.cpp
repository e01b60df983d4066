// A receiver's gain on the path a user takes: an engine running an rtl_tcp radio against a real rtl_tcp server on
// 127.0.0.1, whose automatic gain lowers the gain while the server sends clipping samples and raises it again once
// the input has headroom, and whose gain is then changed by the engine while the session runs. The test waits on
// the commands the server receives, never on time.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/engine.h"
#include "engine/tests/session_fixtures.h"
#include "engine/tests/table_registry.h"
#include "rtl_tcp_server.h"

namespace orvek::engine {
namespace {

using G = config::GainConfig;

constexpr std::uint8_t kTunerGain = 0x04;  // rtl_tcp: set the tuner gain, in tenths of a dB

G rtl(float db) { return G{G::RtlSdr{config::RtlGain{config::RtlGain::ManualDb{db}}, false, false}}; }

// The gains the server was told to set, in order.
struct Told {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::uint32_t> gains;

  template <class Pred>
  bool wait(Pred pred) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(60), [&] { return pred(gains); });
  }
  std::vector<std::uint32_t> copy() {
    std::lock_guard lock(mutex);
    return gains;
  }
};

TEST(GainOnALiveSession, AutomaticGainFollowsTheInputAndTheEngineChangesTheGain) {
  testing::registry_set();
  auto server = iqserve::RtlTcpServer::listen("127.0.0.1", 0);
  ASSERT_TRUE(server) << server.error();

  // Full-scale bytes clip every value; bytes around the middle leave about 30 dB of headroom.
  std::vector<std::uint8_t> clipping(1 << 16), quiet(1 << 16);
  for (std::size_t i = 0; i < clipping.size(); ++i) {
    clipping[i] = i % 2 ? 255 : 0;
    quiet[i] = static_cast<std::uint8_t>(i % 4 < 2 ? 131 : 125);
  }
  std::atomic<int> phase{0};  // 0 clipping, 1 quiet, 2 the end
  auto told = std::make_shared<Told>();
  std::thread serving([&] {
    (void)(*server)->serve_one(
        [&]() -> std::span<const std::uint8_t> {
          switch (phase.load()) {
            case 0: return clipping;
            case 1: return quiet;
            default: return {};
          }
        },
        [told](const iqserve::ReceivedCommand& c) {
          if (c.opcode != kTunerGain) return;
          std::lock_guard lock(told->mutex);
          told->gains.push_back(c.value);
          told->changed.notify_all();
        });
  });

  EngineEventSender events(1024);
  auto presets = std::make_shared<config::PresetList>();
  config::Preset preset;
  preset.id = "p";
  preset.tables = "orv-std";
  presets->presets.push_back(preset);
  EngineSeams seams;
  seams.session.decode = testing::taking_blocks();  // the reader runs at the server's pace
  Engine engine(events, presets, nullptr, std::make_shared<ConstellationWatch>(), seams);
  config::RadioConfig radio;
  radio.id = "t";
  radio.device.kind = config::DeviceSelector::RtlTcp{"127.0.0.1", (*server)->port(), true, false};
  radio.center_hz = 158'012'500;
  radio.sample_rate = 1'024'000;
  radio.gain = rtl(40.2f);
  radio.gain_auto = true;
  radio.preset = "p";
  engine.put_radio(radio);
  engine.start_session("t");
  ASSERT_TRUE(engine.entry("t")->running);
  const std::shared_ptr<InputStatus> input = engine.entry("t")->running->shared().input;

  // The open sets 40.2 dB; clipping then lowers it rung by rung, never above it.
  ASSERT_TRUE(told->wait([](const auto& g) { return g.size() >= 3; }));
  const auto lowered = told->copy();
  EXPECT_EQ(lowered[0], 402u);
  EXPECT_LT(lowered[1], 402u);
  EXPECT_LT(lowered[2], lowered[1]);
  // The second lowering was sent after the first was published.
  EXPECT_NE(input->gain_label(), "40.2 dB");

  // With headroom the gain goes up again, one rung at a time, to at most the configured 40.2 dB.
  phase = 1;
  ASSERT_TRUE(told->wait([](const auto& g) {
    for (std::size_t i = 1; i < g.size(); ++i)
      if (g[i] > g[i - 1]) return true;
    return false;
  }));
  for (std::uint32_t g : told->copy()) EXPECT_LE(g, 402u);

  // A new configured gain with automatic gain off: applied between two blocks, and nothing automatic after it.
  engine.set_gain("t", rtl(20.7f), false);
  ASSERT_TRUE(told->wait([](const auto& g) { return g.back() == 207u; }));
  const std::size_t at_command = told->copy().size();
  engine.set_gain("t", rtl(25.4f), std::nullopt);
  ASSERT_TRUE(told->wait([](const auto& g) { return g.back() == 254u; }));
  EXPECT_EQ(told->copy().size(), at_command + 1);
  EXPECT_EQ(engine.entry("t")->config.gain, rtl(25.4f));
  EXPECT_FALSE(engine.entry("t")->config.gain_auto);
  EXPECT_EQ(engine.config().radios.at(0).gain, rtl(25.4f));

  engine.stop_all();
  phase = 2;
  serving.join();
  EXPECT_EQ(input->gain_label(), "25.4 dB");
  EXPECT_EQ(input->auto_state(), AutoGainState::of(AutoGainState::Kind::Manual));
  EXPECT_EQ(input->gain_db.load(), 25.4f);
}

}  // namespace
}  // namespace orvek::engine
