// The reader's IQ recording against the real writer thread and the system's files: the manual and voice triggers,
// the pre-roll, the 600-s file limit, and a writer that is held back (its queue fills), dies or never starts.
// The tests wait for the writer's reports, never for time; the session clock is a manual one.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/json/parse.h"
#include "engine/gain_ladder.h"
#include "engine/iq_recorder.h"
#include "engine/tests/failing_recording_fs.h"
#include "engine/tests/run_tool.h"

namespace orvek::engine {
namespace {

namespace fs = std::filesystem;
using config::GainConfig;
using config::RtlGain;

constexpr std::string_view kWriterGone = "書き込みスレッドが異常終了した";

std::string gain_text(float db) {
  return *gain_to_json(GainConfig{GainConfig::RtlSdr{RtlGain{RtlGain::ManualDb{db}}, false, false}});
}

// Everything the writer and the recorder reported, in order, from any thread.
struct Reports {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<IqWriterStatus> all;

  IqStatusCallback callback() {
    return std::make_shared<std::function<void(const IqWriterStatus&)>>([this](const IqWriterStatus& s) {
      std::lock_guard lock(mutex);
      all.push_back(s);
      changed.notify_all();
    });
  }
  template <class Pred>
  bool wait(Pred pred) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(30), [&] { return pred(all); });
  }
  std::vector<IqWriterStatus> copy() {
    std::lock_guard lock(mutex);
    return all;
  }
};

// Recordings the writer finished (a progress report with a path and recording false).
std::size_t finished(const std::vector<IqWriterStatus>& all) {
  return std::count_if(all.begin(), all.end(), [](const IqWriterStatus& s) {
    const auto* r = std::get_if<IqWriterStatus::Recording>(&s.kind);
    return r && !r->recording && r->path;
  });
}
// Whether a progress report of `bytes` arrived.
bool reported_bytes(const std::vector<IqWriterStatus>& all, std::uint64_t bytes) {
  return std::any_of(all.begin(), all.end(), [&](const IqWriterStatus& s) {
    const auto* r = std::get_if<IqWriterStatus::Recording>(&s.kind);
    return r && r->recording && r->bytes == bytes;
  });
}

// How the writer thread starts: normally, held back until released (its queue fills meanwhile), killed before it
// ran (its queue closes), not at all, or throwing after its work.
struct WriterStarts {
  enum class Mode { Run, Hold, Fail, Panic };
  std::mutex mutex;
  std::condition_variable changed;
  Mode mode = Mode::Run;
  bool released = false, kill = false, dead = false;
  int spawned = 0;
  std::vector<std::string> names;

  ThreadSpawner spawner() {
    return [this](std::string_view name, std::move_only_function<void()> body) -> std::expected<Joinable, std::string> {
      std::lock_guard lock(mutex);
      ++spawned;
      names.emplace_back(name);
      switch (mode) {
        case Mode::Fail:
          return std::unexpected(std::string("Resource temporarily unavailable"));
        case Mode::Run:
          return spawn_thread(name, std::move(body));
        case Mode::Panic:
          return spawn_thread(name, [body = std::move(body)]() mutable {
            body();
            throw std::runtime_error("after the queue closed");
          });
        case Mode::Hold:
          break;
      }
      return spawn_thread(name, [this, body = std::move(body)]() mutable {
        std::unique_lock l(mutex);
        changed.wait(l, [&] { return released || kill; });
        if (!released) {
          body = nullptr;  // the queue's receiving end with it
          dead = true;
          changed.notify_all();
          return;
        }
        l.unlock();
        body();
      });
    };
  }
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
  // The held writer ends without having run; later writers run.
  void kill_held() {
    std::unique_lock lock(mutex);
    kill = true;
    changed.notify_all();
    changed.wait(lock, [&] { return dead; });
    mode = Mode::Run;
  }
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The sizes of 10 samples/s (5 s of pre-roll are 100 bytes, 600 s 12,000 bytes, a second 20 bytes) with a queue
// of `capacity`; a test with a running writer keeps below it in all, so the writer's pace never matters.
IqRecorderSizes ten_per_second(std::size_t capacity = 16) { return {100, 12'000, 20, capacity}; }

// 2026-01-15 09:30:12.045 UTC.
ZonedTime start_time() { return ZonedTime::at(1'768'469'412, 45'000'000, TimeZone::utc()); }

struct Rig {
  testing::TempFile tmp{"out"};
  fs::path out = tmp.path();
  std::shared_ptr<testing::FailingRecordingFs> fs = std::make_shared<testing::FailingRecordingFs>();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(start_time());
  std::shared_ptr<std::atomic<bool>> manual = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<std::uint64_t>> last_voice = std::make_shared<std::atomic<std::uint64_t>>(0);
  Reports reports;
  WriterStarts starts;
  std::string history;  // every byte of every block, in order
  std::uint8_t next = 0;
  std::unique_ptr<IqRecorder> rec;

  Rig(IqRecorderSizes sizes, bool iq_on_voice, WriterStarts::Mode mode = WriterStarts::Mode::Run) {
    starts.mode = mode;
    config::RadioConfig radio;
    radio.id = "r1";
    radio.label = "Main";
    radio.device = config::DeviceSelector{config::DeviceSelector::RtlSdr{"7"}};
    radio.gain = GainConfig{GainConfig::RtlSdr{RtlGain{RtlGain::ManualDb{20.7f}}, false, false}};
    IqRecorderSetup setup;
    setup.info = iq_recording_info(radio, 158'000'000.0, 10.0);
    setup.sizes = sizes;
    setup.output_dir = out;
    setup.iq_on_voice = iq_on_voice;
    setup.manual = manual;
    setup.last_voice = last_voice;
    setup.clock = clock;
    setup.status = reports.callback();
    setup.fs = fs;
    setup.spawn = starts.spawner();
    rec = std::make_unique<IqRecorder>(std::move(setup));
  }
  ~Rig() {
    starts.release();  // a held writer must be able to take what the end of the recorder sends it
    rec.reset();
  }

  // One block of n samples whose bytes continue the running count; the file player's samples of those bytes.
  void block(std::size_t n) {
    std::vector<std::complex<float>> samples(n);
    for (auto& s : samples) {
      const std::uint8_t i = next++, q = next++;
      history.push_back(static_cast<char>(i));
      history.push_back(static_cast<char>(q));
      s = {(static_cast<float>(i) - 127.5f) / 127.5f, (static_cast<float>(q) - 127.5f) / 127.5f};
    }
    rec->record_block(samples);
  }
  std::int64_t now_ms() const { return clock->now().unix_millis(); }
  void voice_ago(std::int64_t ms) { last_voice->store(static_cast<std::uint64_t>(now_ms() - ms)); }
  void advance_ms(std::int64_t ms) { clock->advance(std::chrono::milliseconds(ms)); }

  // The recordings in name order (a second one in the same second is "_2").
  std::vector<fs::path> recordings() const {
    std::vector<fs::path> out_files;
    if (fs::exists(out / "iq"))
      for (const auto& e : fs::directory_iterator(out / "iq"))
        if (e.path().extension() == ".cu8") out_files.push_back(e.path());
    std::sort(out_files.begin(), out_files.end());
    return out_files;
  }
  json::Value side(const fs::path& cu8) const {
    fs::path p = cu8;
    p.replace_extension("json");
    return *json::parse(read_file(p));
  }
  std::string span(std::size_t from, std::size_t n) const { return history.substr(from, n); }
};

std::uint64_t u64_of(const json::Value& side, const char* key) { return side.find(key)->as_u64(); }
std::string text_of(const json::Value& side, const char* key) { return side.find(key)->as_string(); }

// ---- triggers ----

TEST(IqRecorderTriggers, VoiceWithinFiveSecondsAndNoFailureWithinThirty) {
  struct Case {
    const char* name;
    bool iq_on_voice, manual;
    std::optional<std::int64_t> voice_ago, failure_ago;
    bool records;
    const char* trigger;
  };
  const Case cases[] = {
      {"voice 5,000 ms ago", true, false, 5'000, {}, true, "voice"},
      {"voice 5,001 ms ago", true, false, 5'001, {}, false, ""},
      {"voice later than now counts as old", true, false, -1, {}, false, ""},
      {"no voice yet", true, false, {}, {}, false, ""},
      {"voice without iq_on_voice", false, false, 0, {}, false, ""},
      {"failure 29,999 ms ago blocks voice", true, false, 0, 29'999, false, ""},
      {"failure 30,000 ms ago does not", true, false, 0, 30'000, true, "voice"},
      {"a clock gone back behind the failure blocks", true, false, 0, -1, false, ""},
      {"manual is not blocked by the failure time", false, true, {}, 0, true, "manual"},
      {"manual while voice is heard is manual", true, true, 0, {}, true, "manual"},
  };
  for (const Case& c : cases) {
    Rig rig(ten_per_second(), c.iq_on_voice);
    rig.manual->store(c.manual);
    if (c.voice_ago) rig.voice_ago(*c.voice_ago);
    if (c.failure_ago) rig.rec->gate()->error_stamp_ms.store(rig.now_ms() - *c.failure_ago);
    rig.block(50);
    EXPECT_EQ(rig.rec->recording(), c.records) << c.name;
    rig.rec->close();
    const auto files = rig.recordings();
    ASSERT_EQ(files.size(), c.records ? 1u : 0u) << c.name;
    if (c.records) {
      EXPECT_EQ(read_file(files[0]), rig.history) << c.name;
      EXPECT_EQ(text_of(rig.side(files[0]), "trigger"), c.trigger) << c.name;
    }
    EXPECT_EQ(rig.starts.spawned, c.records ? 1 : 0) << c.name << ": the writer starts on first use";
  }
}

TEST(IqRecorderTriggers, VoiceOlderThanFiveSecondsFinishesTheRecordingAndFillsThePreroll) {
  Rig rig(ten_per_second(), true);
  rig.voice_ago(0);
  rig.block(50);
  ASSERT_TRUE(rig.rec->recording());
  rig.advance_ms(5'001);
  rig.block(30);
  EXPECT_FALSE(rig.rec->recording());
  ASSERT_TRUE(rig.reports.wait([](const auto& all) { return finished(all) == 1; }));
  // The block after the end rolls into the pre-roll for the next start.
  const auto kept = rig.rec->preroll().copy();
  EXPECT_EQ(std::string(kept.begin(), kept.end()), rig.span(100, 60));
  const auto files = rig.recordings();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(read_file(files[0]), rig.span(0, 100));
  EXPECT_EQ(u64_of(rig.side(files[0]), "samples"), 50u);
}

// The writer's failure clears the switch and blocks voice; switching on again records at once.
TEST(IqRecorderTriggers, AFailedStartClearsTheSwitchAndBlocksVoiceButNotManual) {
  Rig rig(ten_per_second(), true);
  rig.fs->failing_creates = {0};
  rig.manual->store(true);
  rig.block(50);
  ASSERT_TRUE(rig.reports.wait([](const auto& all) {
    return std::any_of(all.begin(), all.end(),
                       [](const IqWriterStatus& s) { return std::holds_alternative<IqWriterStatus::Failed>(s.kind); });
  }));
  EXPECT_FALSE(rig.manual->load());
  rig.voice_ago(0);
  rig.block(50);  // the given-up recording is finished; voice is blocked
  EXPECT_FALSE(rig.rec->recording());
  rig.advance_ms(29'999);
  rig.voice_ago(0);
  rig.block(50);
  EXPECT_FALSE(rig.rec->recording());
  rig.manual->store(true);
  rig.block(50);
  EXPECT_TRUE(rig.rec->recording());
  rig.rec->close();
  const auto files = rig.recordings();
  ASSERT_EQ(files.size(), 1u);
  // The manual start took the pre-roll of the blocks before it (5 s at 10 samples/s: 100 bytes).
  EXPECT_EQ(read_file(files[0]), rig.span(200, 200));
  EXPECT_EQ(u64_of(rig.side(files[0]), "preroll_samples"), 50u);
  EXPECT_EQ(text_of(rig.side(files[0]), "trigger"), "manual");
}

TEST(IqRecorderTriggers, NothingToRecordConvertsNothingAndStartsNoWriter) {
  Rig off(ten_per_second(), false);
  off.manual->store(false);
  off.voice_ago(0);
  off.block(400);
  EXPECT_EQ(off.rec->preroll().size(), 0u);
  Rig idle(ten_per_second(), true);
  idle.block(400);
  idle.block(30);
  EXPECT_EQ(idle.rec->preroll().size(), 100u);
  const auto kept = idle.rec->preroll().copy();
  EXPECT_EQ(std::string(kept.begin(), kept.end()), idle.history.substr(idle.history.size() - 100));
  EXPECT_EQ(off.starts.spawned + idle.starts.spawned, 0);
}

// ---- the file limit ----

// 10 samples/s: 600 s are 12,000 bytes, the pre-roll 100 bytes.
TEST(IqRecorderFileLimit, VoiceGoesOnInANewFileInsideTheSameBlock) {
  Rig rig(ten_per_second(), true);
  rig.block(500);  // no voice yet: the last 100 bytes stay as the pre-roll
  rig.voice_ago(0);
  for (int i = 0; i < 4; ++i) rig.block(1'300);  // 100 + 4 × 2,600 = 10,500 bytes
  EXPECT_EQ(rig.rec->written(), 10'500u);
  rig.block(1'300);  // 1,500 bytes complete the file, 1,100 start the next one
  EXPECT_TRUE(rig.rec->recording());
  EXPECT_EQ(rig.rec->written(), 1'100u);
  rig.rec->close();
  const auto files = rig.recordings();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].filename(), "2026-01-15_093012_Main_158000000_10.cu8");
  EXPECT_EQ(files[1].filename(), "2026-01-15_093012_Main_158000000_10_2.cu8");
  EXPECT_EQ(read_file(files[0]), rig.span(900, 12'000));
  EXPECT_EQ(read_file(files[1]), rig.span(12'900, 1'100));
  const json::Value first = rig.side(files[0]), second = rig.side(files[1]);
  EXPECT_EQ(u64_of(first, "preroll_samples"), 50u);
  EXPECT_EQ(u64_of(first, "samples"), 6'000u);
  EXPECT_EQ(u64_of(second, "preroll_samples"), 0u);
  EXPECT_EQ(text_of(second, "trigger"), "voice");
  EXPECT_FALSE(rig.manual->load());
}

TEST(IqRecorderFileLimit, AManualRecordingStopsAndClearsTheSwitch) {
  Rig rig(ten_per_second(), false);
  rig.manual->store(true);
  for (int i = 0; i < 5; ++i) rig.block(1'300);
  EXPECT_FALSE(rig.rec->recording());
  EXPECT_FALSE(rig.manual->load());
  rig.block(100);
  EXPECT_FALSE(rig.rec->recording());
  rig.rec->close();
  const auto files = rig.recordings();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(read_file(files[0]), rig.span(0, 12'000));
  // Progress once per second of samples, never for the chunk that completes the file.
  for (const IqWriterStatus& s : rig.reports.copy())
    if (const auto* r = std::get_if<IqWriterStatus::Recording>(&s.kind); r && r->recording) {
      EXPECT_LT(r->bytes, 12'000u);
    }
}

// ---- a full writer queue ----

// A queue of 3: a Start, a Chunk and a Finish fill it.
TEST(IqRecorderFullQueue, AWithdrawnStartKeepsThePrerollGrowingToItsLimit) {
  Rig rig(IqRecorderSizes{3'000, 1'200'000, 20, 3}, true, WriterStarts::Mode::Hold);
  rig.manual->store(true);
  rig.block(1'000);  // Start and Chunk
  rig.manual->store(false);
  rig.block(1'000);  // Finish: the queue is full
  EXPECT_FALSE(rig.rec->holding_back());
  rig.manual->store(true);
  const std::size_t since = 2'000;  // the pre-roll began with the block after the first recording
  for (int i = 0; i < 4; ++i) {
    rig.block(700);
    ASSERT_FALSE(rig.rec->recording()) << i;
    EXPECT_EQ(rig.rec->gate()->pending_starts.load(), 1u) << i << ": a withdrawn start is not counted";
    const std::size_t held = std::min<std::size_t>(rig.history.size() - since, 3'000);
    ASSERT_EQ(rig.rec->preroll().size(), held) << i;
  }
  const auto kept = rig.rec->preroll().copy();
  EXPECT_EQ(std::string(kept.begin(), kept.end()), rig.history.substr(rig.history.size() - 3'000));
  rig.starts.release();
  ASSERT_TRUE(rig.reports.wait([](const auto& all) { return finished(all) == 1; }));
  const std::size_t before = rig.history.size();
  rig.block(1'000);
  EXPECT_TRUE(rig.rec->recording());
  rig.rec->close();
  const auto files = rig.recordings();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(read_file(files[0]), rig.span(0, 2'000));
  EXPECT_EQ(read_file(files[1]), rig.span(before - 3'000, 5'000));
  EXPECT_EQ(u64_of(rig.side(files[1]), "preroll_samples"), 1'500u);
}

TEST(IqRecorderFullQueue, LostChunksAreCountedInTheSideFile) {
  Rig rig(ten_per_second(2), false, WriterStarts::Mode::Hold);
  rig.manual->store(true);
  rig.block(100);  // Start and Chunk fill the 2 places
  rig.block(100);
  rig.block(100);
  EXPECT_EQ(rig.rec->dropped_chunks(), 2u);
  EXPECT_EQ(rig.rec->written(), 200u);
  rig.starts.release();
  ASSERT_TRUE(rig.reports.wait([](const auto& all) { return reported_bytes(all, 200); }));
  rig.block(100);
  rig.manual->store(false);
  rig.block(100);
  rig.rec->close();
  const auto files = rig.recordings();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(read_file(files[0]), rig.span(0, 200) + rig.span(600, 200));
  EXPECT_EQ(u64_of(rig.side(files[0]), "dropped_chunks"), 2u);
  EXPECT_EQ(u64_of(rig.side(files[0]), "samples"), 200u);
  const auto all = rig.reports.copy();
  ASSERT_TRUE(reported_bytes(all, 400));
  for (const IqWriterStatus& s : all)
    if (const auto* r = std::get_if<IqWriterStatus::Recording>(&s.kind); r && r->bytes == 400) {
      EXPECT_EQ(r->dropped_chunks, 2u);
    }
}

// A Finish that found the queue full goes first at the next block with room; a gain change marks only the
// recording that was open.
TEST(IqRecorderFullQueue, AHeldBackFinishGoesFirstAndGainChangesMarkOnlyTheOpenRecording) {
  Rig rig(ten_per_second(3), false, WriterStarts::Mode::Hold);
  rig.rec->gain_applied(gain_value(gain_text(30.0f)));  // while idle: only the gain in use changes
  EXPECT_EQ(rig.rec->info().gain, gain_value(gain_text(30.0f)));
  rig.manual->store(true);
  rig.block(100);  // Start, Chunk
  EXPECT_FALSE(rig.rec->gain_changed_flag());
  rig.rec->gain_applied(gain_value(gain_text(30.0f)));  // the same gain again changes nothing
  EXPECT_FALSE(rig.rec->gain_changed_flag());
  rig.rec->gain_changed(gain_text(40.2f));
  EXPECT_TRUE(rig.rec->gain_changed_flag());
  rig.block(100);  // Chunk: the queue is full
  rig.manual->store(false);
  rig.block(100);
  EXPECT_TRUE(rig.rec->holding_back());
  rig.manual->store(true);
  rig.block(100);  // still full: still held, and no start while it waits
  EXPECT_TRUE(rig.rec->holding_back());
  EXPECT_FALSE(rig.rec->recording());
  rig.starts.release();
  ASSERT_TRUE(rig.reports.wait([](const auto& all) { return reported_bytes(all, 400); }));
  rig.block(100);  // Finish, then Start and Chunk
  EXPECT_FALSE(rig.rec->holding_back());
  EXPECT_TRUE(rig.rec->recording());
  EXPECT_FALSE(rig.rec->gain_changed_flag());
  rig.rec->close();
  const auto files = rig.recordings();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(read_file(files[0]), rig.span(0, 400));
  EXPECT_EQ(read_file(files[1]), rig.span(800, 200));
  const json::Value first = rig.side(files[0]), second = rig.side(files[1]);
  EXPECT_EQ(*first.find("gain"), gain_value(gain_text(40.2f)));
  EXPECT_TRUE(first.find("gain_changed")->as_bool());
  EXPECT_EQ(*second.find("gain"), gain_value(gain_text(40.2f)));
  EXPECT_FALSE(second.find("gain_changed")->as_bool());
}

// A queue of 7, so room is left when the two starts hold the third.
TEST(IqRecorderFullQueue, TwoStartsNotYetTakenHoldANewStart) {
  Rig rig(ten_per_second(7), false, WriterStarts::Mode::Hold);
  for (int i = 0; i < 2; ++i) {
    rig.manual->store(true);
    rig.block(100);  // Start, Chunk
    rig.manual->store(false);
    rig.block(100);  // Finish
  }
  EXPECT_EQ(rig.rec->gate()->pending_starts.load(), 2u);
  rig.manual->store(true);
  rig.block(100);
  EXPECT_FALSE(rig.rec->recording());
  EXPECT_FALSE(rig.rec->holding_back());
  rig.starts.release();
  ASSERT_TRUE(rig.reports.wait([](const auto& all) { return finished(all) == 2; }));
  EXPECT_EQ(rig.rec->gate()->pending_starts.load(), 0u);
  rig.block(100);
  EXPECT_TRUE(rig.rec->recording());
  rig.rec->close();
  EXPECT_EQ(rig.recordings().size(), 3u);
}

TEST(IqRecorderFullQueue, TheEndWaitsForRoomForAHeldBackFinish) {
  Rig rig(ten_per_second(2), false, WriterStarts::Mode::Hold);
  rig.manual->store(true);
  rig.block(100);
  rig.manual->store(false);
  rig.block(100);
  ASSERT_TRUE(rig.rec->holding_back());
  std::thread closing([&] { rig.rec->close(); });
  rig.starts.release();
  closing.join();
  const auto files = rig.recordings();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(u64_of(rig.side(files[0]), "samples"), 100u);
  EXPECT_FALSE(rig.rec->writer_running());
}

// ---- a writer that is gone ----

const IqWriterStatus::Failed* failure_at(const std::vector<IqWriterStatus>& all, std::size_t i) {
  return i < all.size() ? std::get_if<IqWriterStatus::Failed>(&all[i].kind) : nullptr;
}
// The two reports of a recorder failure: the writer error, then nothing recording.
void expect_failure_reports(const std::vector<IqWriterStatus>& all, std::size_t at, const fs::path& out,
                            std::string_view message) {
  const auto* f = failure_at(all, at);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->path, (out / "iq").string());
  EXPECT_EQ(f->message, message);
  ASSERT_GT(all.size(), at + 1);
  const auto* r = std::get_if<IqWriterStatus::Recording>(&all[at + 1].kind);
  ASSERT_NE(r, nullptr);
  EXPECT_FALSE(r->path);
  EXPECT_EQ(r->bytes, 0u);
  EXPECT_EQ(r->dropped_chunks, 0u);
  EXPECT_FALSE(r->recording);
  EXPECT_FALSE(r->trigger);
}

TEST(IqRecorderWriterGone, ADeadWriterIsReportedClearsTheSwitchAndBlocksVoiceForThirtySeconds) {
  Rig rig(ten_per_second(), true, WriterStarts::Mode::Hold);
  rig.manual->store(true);
  rig.block(50);
  ASSERT_TRUE(rig.rec->recording());
  rig.starts.kill_held();
  rig.block(50);  // the chunk finds the queue closed
  EXPECT_FALSE(rig.rec->recording());
  EXPECT_FALSE(rig.rec->writer_running());
  EXPECT_FALSE(rig.manual->load());
  EXPECT_EQ(rig.rec->gate()->pending_starts.load(), 0u);
  EXPECT_EQ(rig.rec->gate()->error_stamp_ms.load(), rig.now_ms());
  const auto all = rig.reports.copy();
  ASSERT_EQ(all.size(), 2u);
  expect_failure_reports(all, 0, rig.out, kWriterGone);
  // The unsent chunk went to the pre-roll.
  EXPECT_EQ(rig.rec->preroll().size(), 100u);

  rig.advance_ms(29'999);
  rig.voice_ago(0);
  rig.block(50);
  EXPECT_FALSE(rig.rec->recording());
  rig.advance_ms(1);
  rig.voice_ago(0);
  rig.block(50);
  EXPECT_TRUE(rig.rec->recording());
  EXPECT_EQ(rig.starts.spawned, 2) << "the next trigger starts a new writer";
  rig.rec->close();
  const auto files = rig.recordings();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(read_file(files[0]), rig.span(200, 200));
  EXPECT_EQ(text_of(rig.side(files[0]), "trigger"), "voice");
}

TEST(IqRecorderWriterGone, AWriterThatCannotStartIsReportedWithTheSystemsText) {
  Rig rig(ten_per_second(), false, WriterStarts::Mode::Fail);
  rig.manual->store(true);
  rig.block(50);
  EXPECT_FALSE(rig.rec->recording());
  EXPECT_FALSE(rig.rec->writer_running());
  EXPECT_FALSE(rig.manual->load());
  EXPECT_EQ(rig.rec->gate()->error_stamp_ms.load(), rig.now_ms());
  EXPECT_EQ(rig.rec->gate()->pending_starts.load(), 0u);
  const auto all = rig.reports.copy();
  ASSERT_EQ(all.size(), 2u);
  expect_failure_reports(all, 0, rig.out, "Resource temporarily unavailable");
}

TEST(IqRecorderWriterGone, AWriterThatThrowsIsReportedWhenJoinedAtTheEnd) {
  Rig rig(ten_per_second(), false, WriterStarts::Mode::Panic);
  rig.manual->store(true);
  rig.block(50);
  rig.rec->close();
  const auto all = rig.reports.copy();
  ASSERT_GE(all.size(), 2u);
  expect_failure_reports(all, all.size() - 2, rig.out, kWriterGone);
  // What the writer did before it threw stands.
  const auto files = rig.recordings();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(u64_of(rig.side(files[0]), "samples"), 50u);
  EXPECT_EQ(rig.starts.names, std::vector<std::string>{"orvek-iq-r1"});
}

}  // namespace
}  // namespace orvek::engine
