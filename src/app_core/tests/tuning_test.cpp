// The voice-tuning operations: when the generation rises, what a failed write keeps, and the preview's limits,
// sessions, gain seeding, tail, bypass and meters, checked against a chain driven by hand.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app_core/tests/temp_folder.h"
#include "app_core/tuning.h"
#include "base/read_file.h"

namespace orvek::app {
namespace {

namespace fs = std::filesystem;
using audio_dsp::Params;
using audio_dsp::VoiceSpeed;
using testing::slurp;
using testing::TempFolder;

// A state whose voice-tuning store lives in "voice_tuning.json" of a temporary folder.
struct Tuning {
  Tuning() {
    store = engine::load_voice_tuning(dir / "voice_tuning.json");
    AppStateParts parts;
    parts.config_path = dir / "config.json";
    parts.presets = config::PresetList{};
    parts.voice_tuning = store;
    state = std::make_shared<AppState>(std::move(parts));
  }

  std::vector<std::string> order() {
    return state->with_preview_sessions([](PreviewSessions& s) {
      EXPECT_EQ(s.chains.size(), s.order.size());
      for (const std::string& name : s.order) EXPECT_TRUE(s.chains.contains(name)) << name;
      return std::vector<std::string>(s.order.begin(), s.order.end());
    });
  }
  // The chain object itself, to tell a kept chain from a new one.
  const audio_dsp::VoiceProcessor* chain(const std::string& name) {
    return state->with_preview_sessions([&](PreviewSessions& s) -> const audio_dsp::VoiceProcessor* {
      auto it = s.chains.find(name);
      return it == s.chains.end() ? nullptr : &it->second;
    });
  }

  TempFolder dir;
  std::shared_ptr<engine::VoiceTuningStore> store;
  std::shared_ptr<AppState> state;
};

// A voice-like test signal: 440 Hz with a slow envelope and a little deterministic noise.
std::vector<std::int16_t> speech(std::size_t n, std::uint32_t seed = 1) {
  std::vector<std::int16_t> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    seed = seed * 1664525u + 1013904223u;
    const double env = 0.5 + 0.5 * std::sin(2 * M_PI * 3.0 * static_cast<double>(i) / 8000);
    const double v = 6000 * env * std::sin(2 * M_PI * 440.0 * static_cast<double>(i) / 8000) +
                     static_cast<double>(static_cast<std::int32_t>(seed >> 20) - 2048);
    out[i] = static_cast<std::int16_t>(v);
  }
  return out;
}

PreviewRequest request(std::string session, std::vector<std::int16_t> pcm, bool last = false, bool bypass = false) {
  PreviewRequest r;
  r.session = std::move(session);
  r.pcm = std::move(pcm);
  r.last = last;
  r.bypass = bypass;
  return r;
}

// ---- settings ----

TEST(SetVoiceTuning, TheGenerationRisesOnlyWhenASettingChanges) {
  Tuning t;
  Params p;
  p.compression = 40;
  p.noise_reduction = 500;  // beyond its range: stored clamped
  const std::uint64_t g0 = t.store->generation.load();
  ASSERT_TRUE(tuning::set_voice_tuning(*t.store, p));
  ASSERT_TRUE(tuning::set_voice_tuning(*t.store, p));
  EXPECT_EQ(t.store->generation.load(), g0 + 1);
  {
    std::lock_guard lock(t.store->lock);
    EXPECT_EQ(t.store->params.noise_reduction, 100.0f);
  }
  p.speed = VoiceSpeed::fast;
  ASSERT_TRUE(tuning::set_voice_tuning(*t.store, p));
  EXPECT_EQ(t.store->generation.load(), g0 + 2);

  // The file holds what the store holds, and loads back to it.
  auto reloaded = engine::load_voice_tuning(t.dir / "voice_tuning.json");
  EXPECT_TRUE(audio_dsp::same_params(reloaded->params, audio_dsp::sanitize_voice_params(p)));
}

TEST(SetVoiceTuning, WithoutAFilePathNothingIsWrittenAndItSucceeds) {
  auto store = engine::load_voice_tuning(std::nullopt);
  store->channel_gains["ch"] = 3;
  Params p;
  p.fixed_gain_db = 6;
  EXPECT_TRUE(tuning::set_voice_tuning(*store, p));
  EXPECT_TRUE(tuning::clear_channel_gains(*store));
  EXPECT_TRUE(store->channel_gains.empty());
}

// CI runs as root: a folder where the file should be makes the write fail.
TEST(VoiceTuningFile, AFailedWriteKeepsWhatIsInMemory) {
  Tuning t;
  t.store->channel_gains["ch"] = 9.5f;
  fs::create_directories(t.dir / "voice_tuning.json");

  Params p;
  p.auto_ = true;
  p.presence_db = 4;
  auto set = tuning::set_voice_tuning(*t.store, p);
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().rfind((t.dir / "voice_tuning.json").string() + ": ", 0), 0u) << set.error();
  EXPECT_EQ(t.store->params.presence_db, 4.0f) << "the new settings stay in memory";

  const std::uint64_t generation = t.store->generation.load();
  auto cleared = tuning::clear_channel_gains(*t.store);
  ASSERT_FALSE(cleared);
  EXPECT_EQ(cleared.error().rfind((t.dir / "voice_tuning.json").string() + ": ", 0), 0u) << cleared.error();
  EXPECT_EQ(engine::lookup_channel_gain(*t.store, "ch"), 9.5f) << "the channels keep using their gains";
  EXPECT_EQ(t.store->generation.load(), generation);

  fs::remove(t.dir / "voice_tuning.json");
  ASSERT_TRUE(tuning::clear_channel_gains(*t.store));
  EXPECT_FALSE(engine::lookup_channel_gain(*t.store, "ch"));
  EXPECT_EQ(t.store->generation.load(), generation);
  EXPECT_EQ(slurp(t.dir / "voice_tuning.json"), engine::voice_tuning_text({}, t.store->params));
}

// ---- preview: limits ----

TEST(Preview, LimitsOnTheChunkAndTheSessionName) {
  Tuning t;
  EXPECT_TRUE(tuning::preview(*t.state, request("a", std::vector<std::int16_t>(8000))));
  EXPECT_EQ(tuning::preview(*t.state, request("b", std::vector<std::int16_t>(8001))).error(),
            "pcm は 8000 サンプルまでです");

  std::string name;
  for (int i = 0; i < 64; ++i) name += "音";
  ASSERT_EQ(name.size(), 192u);
  EXPECT_TRUE(tuning::preview(*t.state, request(name, {})));
  EXPECT_EQ(tuning::preview(*t.state, request(name + "x", {})).error(), "session の名前は 64 文字までです");
  EXPECT_EQ(t.order(), (std::vector<std::string>{"a", name})) << "a refused call makes no session";
}

// ---- preview: sessions ----

TEST(Preview, TheOldestMadeSessionGoesFirst) {
  Tuning t;
  auto use = [&](const std::string& name, bool reset = false) {
    PreviewRequest r = request(name, speech(160));
    r.reset = reset;
    ASSERT_TRUE(tuning::preview(*t.state, std::move(r)));
  };
  for (const char* name : {"A", "B", "C", "D", "E"}) use(name);
  EXPECT_EQ(t.order(), (std::vector<std::string>{"B", "C", "D", "E"}));
  use("A");
  EXPECT_EQ(t.order(), (std::vector<std::string>{"C", "D", "E", "A"}));

  // Use does not protect a session; reset makes it new and moves it to the back.
  use("C");
  use("C");
  use("D", true);
  EXPECT_EQ(t.order(), (std::vector<std::string>{"C", "E", "A", "D"}));
  EXPECT_NE(t.chain("D"), nullptr);
  for (const char* name : {"F", "G", "H"}) use(name);
  EXPECT_EQ(t.order(), (std::vector<std::string>{"D", "F", "G", "H"}));
}

// A kept session continues its stream: two chunks give what one chunk of both gives on a fresh chain.
TEST(Preview, ASessionKeepsItsChainBetweenCalls) {
  Tuning t;
  const auto signal = speech(3200);
  auto first = tuning::preview(*t.state, request("s", {signal.begin(), signal.begin() + 1100}));
  auto second = tuning::preview(*t.state, request("s", {signal.begin() + 1100, signal.end()}));
  ASSERT_TRUE(first && second);

  auto whole = tuning::preview(*t.state, request("w", signal));
  ASSERT_TRUE(whole);
  std::vector<std::int16_t> joined = first->pcm;
  joined.insert(joined.end(), second->pcm.begin(), second->pcm.end());
  EXPECT_EQ(joined, whole->pcm);
  EXPECT_EQ(second->input_db, whole->input_db);
  EXPECT_EQ(second->gain_db, whole->gain_db);
  EXPECT_EQ(second->output_db, whole->output_db);

  // Reset starts the session over: the same chunk again gives the first answer again.
  PreviewRequest again = request("s", {signal.begin(), signal.begin() + 1100});
  again.reset = true;
  EXPECT_EQ(*tuning::preview(*t.state, std::move(again)), *first);
}

// ---- preview: the seeded gain ----

TEST(Preview, ANewChainStartsAtTheGainTheChannelWouldStartAt) {
  struct Case {
    std::string name;
    bool auto_;
    bool agc;
    float max_boost;
    std::optional<float> learned;  // under the channel's file-name form
    bool name_channel;
    float seeded;     // the chain's gain
    float gain_meter; // what the first short chunk reports
  };
  const std::vector<Case> cases = {
      {"auto off ignores the learned gain", false, true, 24, 30, true, 12, 12},
      {"auto off, max boost below 12", false, true, 6, 30, true, 6, 6},
      {"auto off, no gain control", false, false, 24, 30, true, 12, 0},
      {"auto on, learned 30 is held to 24", true, true, 0, 30, true, 24, 24},
      {"auto on, learned 5", true, true, 0, 5, true, 5, 5},
      {"auto on, nothing learned", true, true, 0, std::nullopt, true, 12, 12},
      {"auto on, no channel named", true, true, 0, 30, false, 12, 12},
      {"auto on, a stored value below the range", true, true, 0, -40, true, -12, -12},
  };
  for (const Case& c : cases) {
    Tuning t;
    Params p;
    p.auto_ = c.auto_;
    p.agc_enabled = c.agc;
    p.max_boost_db = c.max_boost;
    ASSERT_TRUE(tuning::set_voice_tuning(*t.store, p));
    if (c.learned) t.store->channel_gains[config::channel_file_name("下り 音声")] = *c.learned;

    PreviewRequest r = request("s", speech(100));
    if (c.name_channel) r.channel = "下り 音声";
    auto out = tuning::preview(*t.state, std::move(r));
    ASSERT_TRUE(out) << c.name;
    EXPECT_EQ(t.chain("s")->gain_db_state, c.seeded) << c.name;
    EXPECT_FLOAT_EQ(t.chain("s")->g_cur, std::pow(10.0f, c.seeded / 20)) << c.name;
    EXPECT_EQ(out->gain_db, c.gain_meter) << c.name;
    EXPECT_EQ(out->input_db, -120.0f) << c.name;
    EXPECT_EQ(out->output_db, -120.0f) << c.name;
    EXPECT_EQ(t.store->channel_gains.size(), c.learned ? 1u : 0u) << "a preview never changes the store";
  }
}

// ---- preview: tail, bypass, meters ----

TEST(Preview, LastAddsTheTailAndBypassReturnsTheInput) {
  Tuning t;
  const auto chunk = speech(800);
  auto processed = tuning::preview(*t.state, request("p", chunk, true));
  ASSERT_TRUE(processed);
  EXPECT_EQ(processed->pcm.size(), 1056u);

  auto bypassed = tuning::preview(*t.state, request("b", chunk, true, true));
  ASSERT_TRUE(bypassed);
  EXPECT_EQ(bypassed->pcm, chunk);
  // The chain ran all the same: its meters are those of the processed run.
  EXPECT_EQ(bypassed->input_db, processed->input_db);
  EXPECT_EQ(bypassed->gain_db, processed->gain_db);
  EXPECT_EQ(bypassed->output_db, processed->output_db);
  EXPECT_GT(processed->input_db, -60.0f);

  EXPECT_EQ(tuning::preview(*t.state, request("p", {}))->pcm.size(), 0u);
  EXPECT_EQ(tuning::preview(*t.state, request("p", {}, true))->pcm.size(), 256u);
}

// The preview is the real chain: the same steps by hand on a chain of the same settings give the same samples,
// "last" included (flush with 256 zeros, then a new stream on the same gain).
TEST(Preview, EqualsTheCleanUpChainDrivenByHand) {
  Tuning t;
  Params p;
  p.noise_reduction = 60;
  p.compression = 30;
  p.presence_db = 3;
  ASSERT_TRUE(tuning::set_voice_tuning(*t.store, p));
  const auto a = speech(2000, 7), b = speech(1500, 9);

  audio_dsp::VoiceProcessor ref = audio_dsp::new_voice_processor(p);
  audio_dsp::seed_gain_control(ref, 12.0f);
  std::vector<std::int16_t> expected = audio_dsp::denoise_process(ref, a);
  const auto tail = audio_dsp::denoise_process(ref, std::vector<std::int16_t>(256));
  expected.insert(expected.end(), tail.begin(), tail.end());
  audio_dsp::reset_voice_processor(ref.denoiser);
  const auto next = audio_dsp::denoise_process(ref, b);

  auto got_a = tuning::preview(*t.state, request("s", a, true));
  auto got_b = tuning::preview(*t.state, request("s", b));
  ASSERT_TRUE(got_a && got_b);
  EXPECT_EQ(got_a->pcm, expected);
  EXPECT_EQ(got_b->pcm, next);
  EXPECT_EQ(got_b->input_db, ref.input_db);
  EXPECT_EQ(got_b->gain_db, ref.gain_db);
  EXPECT_EQ(got_b->output_db, ref.output_db);
}

// Settings changed between two chunks reach the running session at its next chunk.
TEST(Preview, ChangedSettingsReachARunningSession) {
  Tuning t;
  Params p;
  p.auto_ = false;
  p.agc_enabled = false;
  ASSERT_TRUE(tuning::set_voice_tuning(*t.store, p));
  const auto chunk = speech(1600);
  ASSERT_TRUE(tuning::preview(*t.state, request("s", chunk)));
  ASSERT_TRUE(tuning::preview(*t.state, request("same", chunk)));

  p.fixed_gain_db = -12;
  ASSERT_TRUE(tuning::set_voice_tuning(*t.store, p));
  auto quieter = tuning::preview(*t.state, request("s", chunk));
  p.fixed_gain_db = 0;
  ASSERT_TRUE(tuning::set_voice_tuning(*t.store, p));
  auto unchanged = tuning::preview(*t.state, request("same", chunk));
  ASSERT_TRUE(quieter && unchanged);
  EXPECT_NEAR(quieter->output_db, unchanged->output_db - 12.0f, 1.5f);
}

}  // namespace
}  // namespace orvek::app
