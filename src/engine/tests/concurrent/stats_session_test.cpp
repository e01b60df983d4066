// The decode thread's books on its own loop: the minute statistics reaching the day's file, the reception quality
// of each channel kind in id order, the housekeeping after every block and every empty wait with its failures
// published; and two radios whose flushes share one file. Channel passes are scripted and the session clock is
// set by hand from inside them, so nothing waits for time to pass.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/parse.h"
#include "engine/decode_coordinator.h"
#include "engine/stats_tick.h"
#include "engine/tests/run_tool.h"
#include "engine/tests/table_registry.h"

namespace orvek::engine {
namespace {

namespace fs = std::filesystem;
using config::ChannelKind;
using config::Direction;

constexpr std::uint64_t kCentre = 158'000'000;
constexpr double kRate = 192'000.0;  // one decode pass per block
const TimeZone kJst = TimeZone::fixed(9 * 3600);

ZonedTime jst(std::uint32_t h, std::uint32_t m, std::uint32_t s) {
  return *ZonedTime::from_local(LocalDateTime{2024, 5, 1, h, m, s, 0}, kJst);
}

config::Channel channel(std::string id, std::int64_t offset, Direction dir, ChannelKind kind) {
  config::Channel c;
  c.name = "名" + id;
  c.id = std::move(id);
  c.freq_hz = static_cast<std::uint64_t>(static_cast<std::int64_t>(kCentre) + offset);
  c.direction = dir;
  c.kind = kind;
  return c;
}

std::vector<std::string> file_lines(const fs::path& p) { return testing::lines_of(testing::read_file(p)); }

// EventSteps with the recorder's part of the housekeeping played by `close_idle_wav`.
class HousekeepingSteps final : public DecodeSteps {
 public:
  explicit HousekeepingSteps(CloseIdleWav close) : close_(std::move(close)) {}
  void write_outputs(DecodeState& s, const std::string& id, const std::string& name, ChannelOutput& out) override {
    inner_.write_outputs(s, id, name, out);
  }
  void reset_line_counters(DecodeState&, bool) override {}
  void channel_housekeeping(DecodeState& s) override { engine::channel_housekeeping(s, close_); }
  std::vector<WriterError> stats_tick(DecodeState& s, std::uint64_t d, std::uint64_t o, bool now) override {
    return inner_.stats_tick(s, d, o, now);
  }
  std::vector<WriterError> close_all_wav(DecodeState&) override { return {}; }

 private:
  EventSteps inner_;
  CloseIdleWav close_;
};

struct Rig {
  EngineEventSender events{4096};
  Broadcast<EngineEvent>::Receiver rx = events.subscribe();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(jst(12, 0, 10));
  FakeMonotonicClock monotonic;
  Bounded<sdr::ReaderMessage> blocks{64};
  Unbounded<SessionCommand> commands;
  testing::TempFile tmp{"unused"};
  std::vector<config::Channel> preset{channel("zz", 20'000, Direction::Down, ChannelKind::Voice),
                                      channel("B", -20'000, Direction::Down, ChannelKind::Data),
                                      channel("aa", 15'000, Direction::Up, ChannelKind::Data)};
  // Per channel and unforced pass: 100 slots, one well-synchronised data frame; voice channels also 160 samples while `voice`.
  std::function<void(ChannelState&)> before_pass = [](ChannelState&) {};
  bool voice = true;

  fs::path dir() const { return tmp.path().parent_path() / "out"; }

  std::unique_ptr<DecodeState> state(DecodeOptions& o) {
    SessionShared shared("r1", events);
    config::OutputConfig output;
    output.dir = dir();
    DecodeThreadSetup setup{std::move(blocks.receiver), std::move(commands.receiver),
                            "r1", output, shared, {"zz", "B", "aa"}, clock,
                            std::make_shared<const std::vector<config::Channel>>(preset), testing::registry_set(),
                            nullptr, nullptr, nullptr, nullptr, kCentre, kRate, 64, nullptr, nullptr};
    o.pass = [this](ChannelState& c, const ZonedTime&, bool force) {
      ChannelOutput out;
      if (force) return out;
      before_pass(c);
      c.decoded_this_block = true;
      out.slots_elapsed = 100;
      FrameRecord r;
      r.kind = FrameKind::Data;
      r.midamble = 1.0f;
      out.frames.push_back(r);
      if (c.channel.kind == ChannelKind::Voice && voice) out.pcm.assign(160, 1000);
      return out;
    };
    o.monotonic = &monotonic;
    auto s = std::make_unique<DecodeState>(make_decode_state(setup, o));
    EXPECT_TRUE(update_channels(*s, setup.monitored));
    receivers_.emplace(std::move(setup.blocks), std::move(setup.commands));
    return s;
  }
  void block() { ASSERT_TRUE(blocks.sender.try_send(sdr::ReaderMessage{sdr::ReaderMessage::Block{sdr::IqBlock(64)}})); }
  void run(DecodeState& s) { decode_coordinator_loop(s, receivers_->first, receivers_->second, 64); }

  template <class E>
  std::vector<E> all() {
    std::vector<E> out;
    while (auto e = rx.try_recv())
      if (auto* r = std::get_if<E>(&**e)) out.push_back(*r);
    return out;
  }

 private:
  std::optional<std::pair<Receiver<sdr::ReaderMessage>, Receiver<SessionCommand>>> receivers_;
};

TEST(StatsSession, TheMinuteTurningBetweenBlocksWritesThatMinutesLinesAndTheEndWritesTheRest) {
  Rig rig;
  DecodeOptions o;  // the stand-in steps
  o.steps = [] { return std::make_unique<EventSteps>(); };  // statistics only, no recorder files
  auto s = rig.state(o);
  int passes = 0;
  rig.before_pass = [&](ChannelState& c) {
    if (c.channel.id == "B" && ++passes == 2) rig.clock->set(jst(12, 1, 5));
  };
  rig.block();
  rig.block();
  rig.block();
  rig.blocks.sender.close();
  rig.run(*s);
  const auto lines = file_lines(rig.dir() / "2024-05-01_stats.jsonl");
  ASSERT_EQ(lines.size(), 8u);
  // Blocks 1 and 2 under 12:00, the third under 12:01 (written by the end's flush); "aa" expects nothing.
  for (int minute = 0; minute < 2; ++minute) {
    const std::string head = std::string("{\"ts\":\"2024-05-01T12:0") + char('0' + minute) +
                             ":00.000+09:00\",\"radio\":\"r1\",";
    const std::string n = minute == 0 ? "2" : "1";
    const std::string expected[] = {
        head + "\"ch\":\"B\",\"frames\":" + n + ",\"received\":" + n + ",\"events\":0,\"expected\":" +
            (minute == 0 ? "175" : "87") + ",\"verified\":0}",
        head + "\"ch\":\"aa\",\"frames\":" + n + ",\"received\":" + n + ",\"events\":0,\"expected\":0,\"verified\":0}",
        head + "\"ch\":\"zz\",\"frames\":" + n + ",\"received\":" + n + ",\"events\":0,\"expected\":" +
            (minute == 0 ? "200" : "100") + ",\"verified\":0}",
        head + "\"queue_fill_max\":" + (minute == 0 ? "0.03125" : "0.0") + ",\"dropped\":0,\"overflow\":0}"};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(lines[static_cast<std::size_t>(minute * 4 + i)], expected[i]);
  }
  EXPECT_TRUE(rig.all<WriterErrorEvent>().empty());
}

TEST(StatsSession, AnOutputFolderThatIsAFileGivesAWriterErrorPerFlushWhileDecodingGoesOn) {
  Rig rig;
  fs::create_directories(rig.dir().parent_path());
  std::ofstream(rig.dir()) << "a file";
  DecodeOptions o;
  o.steps = [] { return std::make_unique<EventSteps>(); };  // statistics only, no recorder files
  auto s = rig.state(o);
  int passes = 0;
  rig.before_pass = [&](ChannelState& c) {
    if (c.channel.id != "B") return;
    ++passes;
    if (passes == 2) rig.clock->set(jst(12, 1, 5));
    if (passes == 3) rig.clock->set(jst(12, 2, 5));
  };
  rig.block();
  rig.block();
  rig.block();
  rig.blocks.sender.close();
  rig.run(*s);
  // The ticks after blocks 2 and 3 and the end's flush; block 3 is decoded after the first failure.
  std::vector<std::string> seen;
  while (auto e = rig.rx.try_recv()) {
    if (const auto* w = std::get_if<WriterErrorEvent>(&**e)) {
      EXPECT_EQ(w->path, (rig.dir() / "2024-05-01_stats.jsonl").string());
      seen.push_back("error");
    } else if (std::holds_alternative<FrameEvent>(**e) && (seen.empty() || seen.back() != "frames")) {
      seen.push_back("frames");
    } else if (const auto* r = std::get_if<RadioStatusEvent>(&**e)) {
      if (std::holds_alternative<RadioState::Running>(r->state.kind)) seen.push_back("running");
      if (std::holds_alternative<RadioState::Idle>(r->state.kind)) seen.push_back("idle");
      if (std::holds_alternative<RadioState::Error>(r->state.kind)) seen.push_back("failed");
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"running", "frames", "error", "frames", "error", "error", "idle"}));
}

TEST(StatsSession, ReceptionQualityPerChannelKindInByteOrderWithTheInputStatus) {
  Rig rig;
  DecodeOptions o;
  o.steps = [] { return std::make_unique<EventSteps>(); };  // statistics only, no recorder files
  auto s = rig.state(o);
  s->shared.input->clipped = 7;
  s->shared.input->samples = 9000;
  s->shared.input->publish("12.5 dB", AutoGainState::of(AutoGainState::Kind::AtCeiling));
  rig.block();
  rig.blocks.sender.close();
  rig.run(*s);
  const auto quality = rig.all<RxQualityEvent>();
  ASSERT_FALSE(quality.empty());
  // 100 slots: a downlink data channel 1400 sixteenths, a voice channel one frame a slot, an uplink none.
  EXPECT_EQ(quality.back(), (RxQualityEvent{"r1",
                                            {ChannelQuality{"B", 87, 0, 1, 1}, ChannelQuality{"aa", 0, 0, 1, 1},
                                             ChannelQuality{"zz", 100, 0, 1, 1}},
                                            InputReport{7, 9000, "12.5 dB",
                                                        AutoGainState::of(AutoGainState::Kind::AtCeiling)}}));
}

TEST(StatsSession, HousekeepingAfterEveryBlockAndEveryEmptyWaitPublishesItsFailures) {
  Rig rig;
  std::vector<bool> voice_open;  // the voice segment of "zz" as each housekeeping left it
  Sender<SessionCommand> stop = rig.commands.sender;
  DecodeOptions o;
  o.steps = [&] {
    return std::make_unique<HousekeepingSteps>([&](DecodeState& st) {
      voice_open.push_back(st.voice.states.at("zz").active);
      const std::string name = "/out/" + std::to_string(voice_open.size()) + ".wav";
      // The third call comes from the empty wait after the two blocks: end the session there.
      if (voice_open.size() == 3) {
        EXPECT_TRUE(stop.try_send(SessionCommand{SessionCommand::Stop{}}));
      }
      return std::vector<WriterError>{WriterError{name, "disk full"}};
    });
  };
  auto s = rig.state(o);
  int passes = 0;
  rig.before_pass = [&](ChannelState& c) {
    // The second block has no voice and comes five seconds later: the segment ends in its housekeeping.
    if (c.channel.id == "zz" && ++passes == 2) {
      rig.voice = false;
      rig.clock->set(jst(12, 0, 15));
    }
  };
  rig.block();
  rig.block();  // the queue stays open: the loop then waits for a block in vain
  rig.run(*s);
  EXPECT_EQ(voice_open, (std::vector<bool>{true, false, false}));
  std::vector<std::string> paths;
  for (const WriterErrorEvent& e : rig.all<WriterErrorEvent>()) paths.push_back(e.path + " " + e.message);
  EXPECT_EQ(paths, (std::vector<std::string>{"/out/1.wav disk full", "/out/2.wav disk full", "/out/3.wav disk full"}));
}

TEST(StatsSession, TwoRadiosFlushingIntoOneFolderNeverSplitOrMixTheirLines) {
  testing::TempFile tmp("unused");
  const fs::path dir = tmp.path().parent_path() / "shared";
  constexpr int kFlushes = 200;
  constexpr int kChannels = 40;
  const auto radio = [&](std::string id) {
    auto clock = std::make_shared<ManualClock>(jst(12, 0, 0));
    config::OutputConfig out;
    out.dir = dir;
    ReceptionStats s = make_reception_stats(id, out, clock);
    for (int f = 0; f < kFlushes; ++f) {
      for (int c = 0; c < kChannels; ++c) s.channels["ch" + std::to_string(c)].frames = static_cast<std::uint64_t>(f + 1);
      EXPECT_TRUE(flush_stats(s, jst(12, 0, 0), 0, 0).empty());
    }
  };
  std::thread a(radio, "r1");
  std::thread b(radio, "r2");
  a.join();
  b.join();
  const auto lines = file_lines(dir / "2024-05-01_stats.jsonl");
  ASSERT_EQ(lines.size(), 2u * kFlushes * (kChannels + 1));
  // Each flush is one run: its channel lines in order, then its radio line, all of one radio.
  std::size_t i = 0;
  int next[2] = {1, 1};
  while (i < lines.size()) {
    auto first = json::parse(lines[i]);
    ASSERT_TRUE(first) << lines[i];
    const std::string id(first->find("radio")->as_string());
    const int r = id == "r1" ? 0 : 1;
    for (int c = 0; c <= kChannels; ++c, ++i) {
      auto v = json::parse(lines[i]);
      ASSERT_TRUE(v) << lines[i];
      ASSERT_EQ(v->find("radio")->as_string(), id) << i;
      if (c < kChannels) EXPECT_EQ(v->find("frames")->as_u64(), static_cast<std::uint64_t>(next[r])) << i;
      else EXPECT_TRUE(v->find("queue_fill_max")) << i;
    }
    ++next[r];
  }
  EXPECT_EQ(next[0], kFlushes + 1);
  EXPECT_EQ(next[1], kFlushes + 1);
}

}  // namespace
}  // namespace orvek::engine
