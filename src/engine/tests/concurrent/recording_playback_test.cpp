// A recording made by the test-signal generator played through a real session: the file player, the reader and
// the block queue, to the end of the recording.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/build_paths.h"
#include "base/json/parse.h"
#include "engine/engine.h"
#include "engine/tests/table_registry.h"

namespace orvek::engine {
namespace {

namespace fs = std::filesystem;

// The sample count stays zero if the generator or the parsing of the side file fails; the test
// checks it before anything else.
struct Recording {
  fs::path dir;
  fs::path cu8;
  std::uint64_t samples = 0;  // as its side file says
};

// One second of the sample plan, made once for the whole program.
const Recording& recording() {
  // A function-local static runs its initialiser once, on the first call, and later calls return
  // the same object. A failed generator run returns early with the directory set and no samples.
  static const Recording r = [] {
    Recording out;
    char pattern[] = "/tmp/orvek-replay-XXXXXX";
    out.dir = ::mkdtemp(pattern);
    out.cu8 = out.dir / "sample.cu8";
    const std::string cmd = fmt::format("'{}' --plan '{}' --out '{}' --seconds 1 >/dev/null 2>&1", build_paths::txgen,
                                        build_paths::sample_plan, out.cu8.string());
    if (std::system(cmd.c_str()) != 0) return out;
    std::ifstream in(out.dir / "sample.json");
    std::stringstream text;
    text << in.rdbuf();
    if (auto v = json::parse(text.str())) {
      if (const json::Value* s = v->find("samples")) out.samples = s->as_u64();
    }
    return out;
  }();
  return r;
}

// Shared between the decode thread and the test; the mutex guards every other field. The condition
// is signalled just once, when the end marker arrives.
struct Seen {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> order;  // "B" per block run, "S", "E"
  std::uint64_t samples = 0;
  std::uint64_t blocks = 0;
  bool ended = false;
};

// A decode thread that notes what arrives until the end of the recording.
DecodeMain noting(std::shared_ptr<Seen> seen) {
  // The lambda holds its own reference to the notes, so they live as long as the decode function
  // does. It returns on the end marker, or when the queue closes without one.
  return [seen](DecodeThreadSetup s) {
    for (;;) {
      auto m = s.blocks.recv();
      if (!m) return;
      // Locked only after a message has arrived, so the test can take the mutex while this thread
      // waits in recv.
      std::lock_guard lock(seen->mutex);
      if (auto* b = std::get_if<sdr::ReaderMessage::Block>(&m->kind)) {
        seen->samples += b->samples.size();
        ++seen->blocks;
        // Runs of blocks fold into one entry, so the expected order is B, E whatever the length of
        // the recording. A second B would mean that a seek came in between.
        if (seen->order.empty() || seen->order.back() != "B") seen->order.push_back("B");
      } else if (std::holds_alternative<sdr::ReaderMessage::Seek>(m->kind)) {
        seen->order.push_back("S");
      } else {
        seen->order.push_back("E");
        seen->ended = true;
        seen->changed.notify_all();
        return;
      }
    }
  };
}

TEST(RecordingPlayback, TheGeneratorsRecordingPlaysToItsEndWithAndWithoutItsSideFile) {
  const Recording& rec = recording();
  ASSERT_GT(rec.samples, 0u) << "txgen made no recording";
  testing::registry_set();
  auto presets = std::make_shared<config::PresetList>();
  config::Preset p;
  p.id = "sample-plan";
  p.tables = "orv-std";
  presets->presets.push_back(p);

  for (const bool with_side : {true, false}) {
    const fs::path cu8 = rec.dir / (with_side ? "sample.cu8" : "bare.cu8");
    // The copy has no bare.json beside it, so in this round the rate and centre have to come from
    // the radio settings below.
    if (!with_side) fs::copy_file(rec.cu8, cu8, fs::copy_options::overwrite_existing);
    auto seen = std::make_shared<Seen>();
    EngineSeams seams;
    seams.session.decode = noting(seen);
    EngineEventSender events(1024);
    Engine engine(events, presets, nullptr, nullptr, std::move(seams));
    config::RadioConfig radio;
    radio.id = "replay";
    radio.device.kind = config::DeviceSelector::Cu8{cu8.string()};
    radio.sample_rate = 2'048'000;
    radio.center_hz = 158'000'000;
    radio.preset = "sample-plan";
    engine.put_radio(radio);
    engine.start_session("replay");
    // Borrowed from the engine's entry, so it is not used after stop_session.
    const RunningSession* running = engine.entry("replay")->running.get();
    ASSERT_TRUE(running);
    // As fast as the decode thread takes the blocks.
    running->shared().playback->control->with([](sdr::PlaybackState& s) { s.speed = 0.0f; });
    {
      std::unique_lock lock(seen->mutex);
      // The predicate covers an end that came before the wait began; the 60 s limit turns a
      // stalled playback into a failure.
      ASSERT_TRUE(seen->changed.wait_for(lock, std::chrono::seconds(60), [&] { return seen->ended; }));
      EXPECT_EQ(seen->order, (std::vector<std::string>{"B", "E"})) << with_side;
      EXPECT_EQ(seen->samples, rec.samples) << with_side << ": nothing copied twice or lost";
      // Division rounded up, as the last block may be short: 10 samples in blocks of 4 would give
      // (10 + 3) / 4 = 3.
      EXPECT_EQ(seen->blocks, (rec.samples + sdr::kCu8Block - 1) / sdr::kCu8Block) << with_side;
    }
    // Taken while the session still runs, so it shows the position reached by playing and not an
    // effect of stopping.
    const sdr::PlaybackState state = running->shared().playback->control->snapshot();
    EXPECT_TRUE(state.ended);
    EXPECT_EQ(state.position, rec.samples);
    EXPECT_EQ(running->shared().playback->sample_rate, 2'048'000.0);
    engine.stop_session("replay");
  }
  std::error_code ec;
  // Removes the recording shared through recording(), so this has to stay behind the last use of
  // its files.
  fs::remove_all(rec.dir, ec);
}

}  // namespace
}  // namespace orvek::engine
