#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "sdr/cu8.h"

namespace {

using namespace orvek::sdr;
namespace fs = std::filesystem;

// The engine's side writes commands into the control while the reader thread plays flat out on the real clock:
// every seek is carried out once, reported by one marker or overtaken by a later one, and the fields stay whole.
TEST(Cu8PlaybackThreads, CommandsFromAnotherThreadWhilePlaying) {
  std::string templ = (fs::temp_directory_path() / "cu8_threads_XXXXXX").string();
  ASSERT_TRUE(mkdtemp(templ.data()));
  const fs::path dir = templ;
  std::ofstream(dir / "r.cu8", std::ios::binary) << std::string(2 * 3000, '\x40');
  std::ofstream(dir / "r.json") << R"({"sample_rate":1000,"center_hz":1})";

  auto opened = open_cu8(dir / "r.cu8");
  ASSERT_TRUE(opened) << opened.error().message;
  std::unique_ptr<Cu8Source> source = std::move(*opened);
  auto playback = std::make_shared<Cu8Playback>(source->total_samples());
  playback->with([](PlaybackState& p) { p.speed = 0.0f; });
  source->set_playback(playback);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  source->set_stop_flag(stop);

  std::vector<SourceMarker> markers;
  std::optional<IoError> ended;
  std::thread reader([&] {
    IqBlock block;
    for (;;) {
      auto n = source->read_chunk(block);
      if (!n) {
        ended = n.error();
        return;
      }
      if (auto m = source->take_marker()) markers.push_back(*m);
    }
  });

  std::set<std::uint64_t> asked;
  for (std::uint64_t k = 1; k <= 300; ++k) {
    const std::uint64_t target = (k * 7919) % 3500;  // some beyond the end (3000)
    asked.insert(std::min<std::uint64_t>(target, 3000));
    playback->with([&](PlaybackState& p) {
      p.pending_seek = target;
      p.position = std::min<std::uint64_t>(target, p.total);
      p.ended = false;
      p.paused = k % 100 == 0;  // now and then a pause, released by the next command
    });
    // The reader takes each seek before the next one is written.
    while (playback->with([](const PlaybackState& p) { return p.pending_seek.has_value(); }))
      std::this_thread::yield();
  }
  stop->store(true);
  reader.join();

  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended, (IoError{IoErrorKind::interrupted, "停止の要求"}));
  std::size_t seeks = 0;
  for (const SourceMarker& m : markers) {
    if (const auto* s = std::get_if<SourceMarker::Seek>(&m.kind)) {
      ++seeks;
      EXPECT_TRUE(asked.contains(s->position)) << s->position;
    }
  }
  EXPECT_GT(seeks, 0u);
  const PlaybackState last = playback->snapshot();
  EXPECT_LE(last.position, last.total);
  EXPECT_FALSE(last.pending_seek);
  fs::remove_all(dir);
}

}  // namespace
