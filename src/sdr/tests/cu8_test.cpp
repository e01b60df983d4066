/*
 * Tests the player of recordings made of unsigned byte I/Q pairs: its JSON side file, conversion,
 * end of file, seeks, file errors and real-time pacing. A test sets pause, speed or a pending seek
 * in a shared PlaybackState, calls read_chunk, and then looks at the block, the position, the
 * counters and the marker that the read left to be taken. Time comes from a scripted clock that
 * the source itself advances by sleeping, so due times compare exactly and a long wait costs no
 * real time. Commands that must arrive in the middle of a wait are issued from the clock's sleep
 * callback on the same thread. Most of these tests use real files in a temporary folder, while
 * injected errors and some pacing tests use a file held in memory.
 */
#include "sdr/cu8.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/testing/temp_folder.h"
#include "sdr/gain.h"

namespace orvek::sdr {
// Failures show the error's kind and text.
void PrintTo(const IoError& e, std::ostream* os) { *os << to_string(e.kind) << ": " << e.message; }
}  // namespace orvek::sdr

namespace {

using namespace orvek::sdr;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Monotonic time that moves only by the sleeps of the code under test; `on_sleep` runs after each, so a test can
// resume, seek or stop at a chosen moment of a wait without a second thread.
class ScriptedClock final : public orvek::MonotonicClock {
 public:
  time_point now() const override { return t_; }
  void sleep_for(std::chrono::nanoseconds d) override {
    // Time and the log move before the callback runs, so a callback that sees slept.size() == 3 is
    // inside the third sleep and since_start() already includes it.
    t_ += d;
    slept.push_back(d);
    // A wait that never ends would hang the test instead of failing it.
    if (slept.size() > 1'000'000) throw std::runtime_error("endless wait");
    if (on_sleep) on_sleep();
  }
  std::chrono::nanoseconds since_start() const { return t_ - time_point{}; }

  // Each sleep as it was requested, in order; the tests check from it that long waits are cut into
  // polls.
  std::vector<std::chrono::nanoseconds> slept;
  std::function<void()> on_sleep;

 private:
  time_point t_{};
};

class TempDir : public orvek::testing::TempFolder {
 public:
  TempDir() : orvek::testing::TempFolder("cu8_test") {}
  fs::path file(const std::string& name, const std::string& bytes) const { return write(name, bytes); }
};

std::string bytes_of(std::size_t n, unsigned seed = 1) {
  // The standard fixes the output of mt19937, so a seed gives the same bytes on any platform.
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng() & 0xff);
  return s;
}

constexpr const char* kMegahertz = R"({"sample_rate":1000000,"center_hz":158000000})";

struct Played {
  // Members are destroyed in reverse order, so the source goes before the clock it was opened with
  // and before the folder that holds its recording.
  TempDir dir;
  ScriptedClock clock;
  std::shared_ptr<Cu8Playback> playback;
  std::unique_ptr<Cu8Source> source;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);

  // A recording of `bytes` with the side file `side` (none when empty), opened as the engine opens it.
  explicit Played(const std::string& bytes, const std::string& side = kMegahertz, bool control = true) {
    const fs::path rec = dir.file("r.cu8", bytes);
    // Both files share the stem r, which is how the side file is found. Without it the source runs
    // at the 48000 and 100 passed to the open call.
    if (!side.empty()) dir.file("r.json", side);
    auto s = open_cu8_or_configured(rec, 48000, 100, clock);
    // A constructor cannot use the ASSERT macros, because they return from the function; throwing
    // fails the test instead.
    if (!s) throw std::runtime_error(s.error().message);
    source = std::move(*s);
    // The control is optional because the source behaves differently without one: no markers, no
    // pause at the end, and speed 1.
    if (control) {
      playback = std::make_shared<Cu8Playback>(source->total_samples());
      source->set_playback(playback);
    }
    // The flag is shared with the source, so a test can raise it from the sleep callback while a
    // read is waiting.
    source->set_stop_flag(stop);
  }
  IoResult<std::size_t> read() { return source->read_chunk(block); }
  IqBlock block;
};

// ---- the side file ----

TEST(Cu8Sidecar, RecordingJsonBeforePlainJsonAndNotFoundNamesThePath) {
  // The recording is empty throughout, since only the choice of side file matters here. The sample
  // rates 1 and 3 show which of the two JSON files was read.
  TempDir dir;
  const fs::path rec = dir.file("x.cu8", "");
  EXPECT_FALSE(find_sidecar(rec));
  ScriptedClock clock;
  auto none = open_cu8(rec, clock);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), (IoError{IoErrorKind::not_found, rec.string() + " のサイドカー JSON が無い"}));

  dir.file("x.json", R"({"sample_rate":1,"center_hz":2})");
  EXPECT_EQ(find_sidecar(rec), dir / "x.json");
  auto plain = open_cu8(rec, clock);
  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_EQ((*plain)->sample_rate_hz(), 1);

  dir.file("x.cu8.json", R"({"sample_rate":3,"center_hz":4})");
  EXPECT_EQ(find_sidecar(rec), dir / "x.cu8.json");
  auto both = open_cu8(rec, clock);
  ASSERT_TRUE(both);
  EXPECT_EQ((*both)->sample_rate_hz(), 3);
  EXPECT_EQ((*both)->center_freq_hz(), 4);
}

TEST(Cu8Sidecar, ReadsStrictly) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: read as `want`
    Sidecar want;
  };
  // Accepted input may be an object in any field order, with unknown fields ignored and null
  // counting as absent, or an array in field order whose last two entries may be left out. Columns
  // in the errors count from 1: in the object followed by a space and x, the closing brace is
  // column 31 and x is column 33.
  const Case cases[] = {
      {R"({"sample_rate":2048000,"center_hz":158000000})", nullptr, {2048000, 158000000, std::nullopt, 0}},
      {R"({"center_hz":1.5e8,"sample_rate":2.5e5,"started_utc":null,"samples":9,"device":{"type":"cu8"}})",
       nullptr,
       {250000, 150000000, std::nullopt, 0}},
      {R"({"sample_rate":1,"center_hz":-2,"started_utc":"2024-05-01T00:00:00Z","preroll_samples":18446744073709551615})",
       nullptr,
       {1, -2, "2024-05-01T00:00:00Z", 18446744073709551615ull}},
      {"[2048000, 158000000]", nullptr, {2048000, 158000000, std::nullopt, 0}},
      {R"([1, 2, "t", 5])", nullptr, {1, 2, "t", 5}},
      {R"({"sample_rate":1,"center_hz":2,"sample_rate":1})", "duplicate field `sample_rate` at line 1 column 32", {}},
      {R"({"sample_rate":1})", "missing field `center_hz`", {}},
      {R"({"center_hz":1})", "missing field `sample_rate`", {}},
      {"[1]", "invalid length 1, expected struct Sidecar with 4 elements", {}},
      {R"({"sample_rate":1,"center_hz":2,"preroll_samples":-1})", "invalid value: integer `-1`, expected u64", {}},
      {R"({"sample_rate":1,"center_hz":2,"preroll_samples":1.5})",
       "invalid type: floating point `1.5`, expected u64", {}},
      {R"({"sample_rate":"2048000","center_hz":2})", "invalid type: string \"2048000\", expected f64", {}},
      {R"({"sample_rate":1,"center_hz":2,"started_utc":5})", "invalid type: integer `5`, expected a string", {}},
      {R"({"sample_rate":1,"center_hz":2} x)", "trailing characters at line 1 column 33", {}},
      {R"({"sample_rate":1,"center_hz":2}{})", "trailing characters at line 1 column 32", {}},
      {"", "EOF while parsing a value at line 1 column 0", {}},
      {"7", "invalid type: integer `7`, expected struct Sidecar", {}},
      // Pacing divides by the rate: none that cannot pace.
      {R"({"sample_rate":0,"center_hz":2})", "サイドカー JSON の sample_rate が正の有限値でない: 0.0", {}},
      {R"({"sample_rate":-0.0,"center_hz":2})", "サイドカー JSON の sample_rate が正の有限値でない: -0.0", {}},
      {R"({"sample_rate":-8000,"center_hz":2})", "サイドカー JSON の sample_rate が正の有限値でない: -8000.0", {}},
      {R"({"sample_rate":1e999,"center_hz":2})", "number out of range at line 1 column 20", {}},
  };
  for (const Case& c : cases) {
    auto r = read_sidecar(c.text);
    if (c.error == nullptr) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().message;
      EXPECT_EQ(*r, c.want) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      // The comparison covers kind and text, so a change in the wording of a parse error fails
      // here too.
      EXPECT_EQ(r.error(), (IoError{IoErrorKind::invalid_data, c.error})) << c.text;
    }
  }
}

// Whatever is wrong with the side file, the radio still plays the recording, at its configured settings.
TEST(Cu8Sidecar, AnUnusableSideFileFallsBackSilentlyToTheConfiguredRates) {
  // In order: no file, a missing field, a rate that cannot pace, broken JSON, and bytes that are
  // not UTF-8.
  const char* sides[] = {"", R"({"sample_rate":2048000})", R"({"sample_rate":0,"center_hz":1})", "{oops",
                         "\xff\xfe"};
  for (const char* side : sides) {
    Played p(bytes_of(8), side);
    EXPECT_EQ(p.source->sample_rate_hz(), 48000) << side;
    EXPECT_EQ(p.source->center_freq_hz(), 100) << side;
    EXPECT_FALSE(p.source->started_utc());
    auto n = p.read();
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 4u);
  }
  // The counterpart with a usable file shows that the configured values are a fallback and do not
  // override what the side file says.
  Played good(bytes_of(8), R"({"sample_rate":2048000,"center_hz":158000000,"started_utc":"t","preroll_samples":7})");
  EXPECT_EQ(good.source->sample_rate_hz(), 2048000);
  EXPECT_EQ(good.source->center_freq_hz(), 158000000);
  EXPECT_EQ(good.source->started_utc(), "t");
  EXPECT_EQ(good.source->preroll_samples(), 7u);
}

TEST(Cu8Sidecar, ARecordingThatCannotBeOpenedIsTheError) {
  TempDir dir;
  // A valid side file beside a missing recording: the fallback covers only the side file, so the
  // error of the recording itself must come through.
  dir.file("gone.json", kMegahertz);
  ScriptedClock clock;
  auto r = open_cu8_or_configured(dir / "gone.cu8", 48000, 100, clock);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoErrorKind::not_found);
  EXPECT_EQ(r.error().message, "No such file or directory");
}

// ---- blocks ----

TEST(Cu8Source, AFiveByteFileGivesTwoSamplesThenEndAndAnEmptyBlock) {
  // The explicit length is needed because the first byte is zero; as a plain C string the
  // recording would be empty. Five bytes make two pairs and one byte left over.
  Played p(std::string("\x00\xff\x7f\x80\x10", 5));
  EXPECT_EQ(p.playback->snapshot().total, 2u);
  auto n = p.read();
  ASSERT_TRUE(n);
  ASSERT_EQ(*n, 2u);
  ASSERT_EQ(p.block.size(), 2u);
  // Reading the last samples does not yet report the end. That takes another read, which finds
  // nothing left.
  EXPECT_FALSE(p.source->take_marker());
  EXPECT_EQ(p.playback->snapshot().position, 2u);

  n = p.read();
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
  EXPECT_TRUE(p.block.empty());
  EXPECT_EQ(p.source->take_marker(), (SourceMarker{SourceMarker::End{}}));
  EXPECT_FALSE(p.source->take_marker());
  const PlaybackState s = p.playback->snapshot();
  // Reaching the end pauses the playback, so with a control a further read would wait there until
  // someone resumes or stops it.
  EXPECT_TRUE(s.paused);
  EXPECT_TRUE(s.ended);
  EXPECT_EQ(p.source->counters().converted, 2u);  // the odd last byte is never played
  EXPECT_EQ(p.source->counters().peak, 0.0f);
}

TEST(Cu8Source, WithoutAControlTheEndIsEmptyBlocksAtOnce) {
  Played p(std::string("\x00\xff\x7f\x80\x10", 5), kMegahertz, false);
  ASSERT_EQ(*p.read(), 2u);
  // With no control there is nobody to resume, so repeated reads must neither sleep nor raise a
  // marker. The caller sees nothing but zero counts.
  for (int i = 0; i < 3; ++i) {
    const auto before = p.clock.since_start();
    auto n = p.read();
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 0u);
    EXPECT_EQ(p.clock.since_start(), before);
    EXPECT_FALSE(p.source->take_marker());
  }
}

TEST(Cu8Source, ConvertsAroundTheCentreAndCountsClipsAndPeak) {
  struct Case {
    std::string bytes;
    std::vector<Iq> samples;
    std::uint64_t clipped;
    float peak;
  };
  // A byte b becomes (b - 127.5) / 127.5, so 0 gives -1, 255 gives 1, and 127 and 128 lie 1/255
  // either side of zero. Clips count samples, not components: the pair 0 and 255 is one clip, and
  // 1 is not a clip. The peak is the largest absolute component, not the magnitude: bytes 64 and
  // 127 give 63.5 / 127.5 = 127/255.
  const Case cases[] = {
      {std::string("\x00\xff", 2), {{-1.0f, 1.0f}}, 1, 1.0f},
      {std::string("\x7f\x80", 2), {{-1.0f / 255.0f, 1.0f / 255.0f}}, 0, 1.0f / 255.0f},
      {std::string("\x7f\x80\xc0\x01\x80\xff", 6),
       {{-1.0f / 255.0f, 1.0f / 255.0f}, {(192 - 127.5f) / 127.5f, (1 - 127.5f) / 127.5f}, {1.0f / 255.0f, 1.0f}},
       1,
       1.0f},
      {std::string("\x40\x7f", 2), {{(64 - 127.5f) / 127.5f, -1.0f / 255.0f}}, 0, 127.0f / 255.0f},
  };
  for (const Case& c : cases) {
    Played p(c.bytes);
    ASSERT_TRUE(p.read());
    EXPECT_EQ(p.block, c.samples);
    EXPECT_EQ(p.source->counters(), (SourceCounters{c.clipped, c.samples.size(), c.peak}));
    // The next read (the end) sets the peak back to 0 and keeps the counts.
    ASSERT_TRUE(p.read());
    EXPECT_EQ(p.source->counters(), (SourceCounters{c.clipped, c.samples.size(), 0.0f}));
  }
}

TEST(Cu8Source, BlocksAreAtMostOneBlockAndFollowTheFile) {
  // Room for one full block, 1000 further samples and an odd byte that must not turn into a
  // sample.
  const std::string bytes = bytes_of(2 * kCu8Block + 2 * 1000 + 1, 7);
  Played p(bytes, R"({"sample_rate":1e9,"center_hz":1})");
  std::vector<std::size_t> sizes;
  IqBlock all;
  for (;;) {
    auto n = p.read();
    ASSERT_TRUE(n);
    if (*n == 0) break;
    sizes.push_back(*n);
    all.insert(all.end(), p.block.begin(), p.block.end());
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{kCu8Block, 1000}));
  ASSERT_EQ(all.size(), kCu8Block + 1000);
  // Checking every 997th sample is enough to notice a shift or a lost block without comparing them
  // all.
  for (std::size_t k = 0; k < all.size(); k += 997) {
    // Where char is signed, byte 0xff would read as -1; the cast restores 255 before the
    // conversion.
    const auto i = static_cast<std::uint8_t>(bytes[2 * k]), q = static_cast<std::uint8_t>(bytes[2 * k + 1]);
    EXPECT_EQ(all[k], Iq((i - 127.5f) / 127.5f, (q - 127.5f) / 127.5f)) << k;
  }
}

// The player has no gain to change, and answers the simple operations with constants.
TEST(Cu8Source, RefusesEveryGainAndHasNoControlOrDrops) {
  Played p(bytes_of(4));
  // The refusal must be the same whichever kind of receiver the gain is meant for.
  const SourceGain gains[] = {
      {SourceGain::Rtl{}}, {SourceGain::Airspy{}}, {SourceGain::HackRf{}}, {SourceGain::Soapy{}},
      {SourceGain::SpyServer{}}};
  for (const SourceGain& g : gains) {
    auto r = p.source->set_gain(g);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (IoError{IoErrorKind::unsupported, "このソースはゲイン変更に対応していない"}));
  }
  EXPECT_EQ(p.source->gain_steps(), (GainSteps{GainSteps::NoControl{}}));
  ASSERT_TRUE(p.read());
  EXPECT_EQ(p.source->dropped_total(), 0u);
}

// ---- seeking ----

TEST(Cu8Source, SeekMovesRaisesOneMarkerAndBeyondTheEndPlaysFromTotal) {
  const std::string bytes = bytes_of(20, 3);
  Played p(bytes);
  p.playback->with([](PlaybackState& s) { s.pending_seek = 7; });
  // Twenty bytes are ten samples, so a seek to 7 leaves three. Sample 7 starts at byte 14, which
  // the next check compares.
  ASSERT_EQ(*p.read(), 3u);
  EXPECT_EQ(p.block[0], Iq((static_cast<std::uint8_t>(bytes[14]) - 127.5f) / 127.5f,
                           (static_cast<std::uint8_t>(bytes[15]) - 127.5f) / 127.5f));
  EXPECT_EQ(p.source->take_marker(), (SourceMarker{SourceMarker::Seek{7}}));
  EXPECT_FALSE(p.source->take_marker());

  // Two seeks before the marker is taken: the later one replaces the first.
  p.playback->with([](PlaybackState& s) { s.pending_seek = 2; });
  // The marker of this seek is left untaken on purpose, so that the next seek finds one waiting.
  ASSERT_EQ(*p.read(), 8u);
  p.playback->with([](PlaybackState& s) { s.pending_seek = 9; });
  ASSERT_EQ(*p.read(), 1u);
  EXPECT_EQ(p.source->take_marker(), (SourceMarker{SourceMarker::Seek{9}}));
  EXPECT_FALSE(p.source->take_marker());

  // Beyond total: at once at the end, whose marker replaces the seek's.
  p.playback->with([](PlaybackState& s) { s.pending_seek = 1000; });
  ASSERT_EQ(*p.read(), 0u);
  // The target is cut down to the ten samples there are, and the position reports 10, not 1000.
  EXPECT_EQ(p.source->position(), 10u);
  EXPECT_EQ(p.source->take_marker(), (SourceMarker{SourceMarker::End{}}));
  const PlaybackState s = p.playback->snapshot();
  EXPECT_EQ(s.position, 10u);
  EXPECT_TRUE(s.ended && s.paused);
  EXPECT_FALSE(s.pending_seek);
}

TEST(Cu8Source, SeekWhilePausedMovesRaisesSeekAndStaysPaused) {
  Played p(bytes_of(20, 3));
  // Both are set in one call, so the read finds the pause and the seek together and has to carry
  // out the seek before it starts to wait.
  p.playback->with([](PlaybackState& s) {
    s.paused = true;
    s.pending_seek = 4;
  });
  std::vector<PlaybackState> seen;
  p.clock.on_sleep = [&] {
    seen.push_back(p.playback->snapshot());
    // Nothing lifts the pause in this test, so the stop flag is the only way out of the read.
    if (seen.size() == 5) p.stop->store(true);
  };
  auto r = p.read();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (IoError{IoErrorKind::interrupted, "停止の要求"}));
  ASSERT_EQ(seen.size(), 5u);
  // By the first poll the seek is already done, so a listener who seeks while paused sees the new
  // position at once.
  EXPECT_EQ(seen[0].position, 4u);
  EXPECT_TRUE(seen[0].paused);
  EXPECT_FALSE(seen[0].pending_seek);
  for (auto d : p.clock.slept) EXPECT_EQ(d, kCu8Poll);
  EXPECT_EQ(p.source->position(), 4u);
  // The marker outlives the interrupted read and can still be taken after it.
  EXPECT_EQ(p.source->take_marker(), (SourceMarker{SourceMarker::Seek{4}}));
}

// Resume after the end starts over: the engine's resume seeks to 0 and clears paused.
TEST(Cu8Source, ResumeAfterTheEndPlaysFromTheStartAgain) {
  Played p(bytes_of(6, 2));
  ASSERT_EQ(*p.read(), 3u);
  ASSERT_EQ(*p.read(), 0u);
  ASSERT_EQ(p.source->take_marker(), (SourceMarker{SourceMarker::End{}}));
  // The position is already 0 when the read looks at it, yet the pending seek must still raise a
  // marker, so that whoever takes it knows the signal has jumped.
  p.playback->with([](PlaybackState& s) {
    s.paused = false;
    s.pending_seek = 0;
    s.position = 0;
  });
  ASSERT_EQ(*p.read(), 3u);
  EXPECT_EQ(p.source->take_marker(), (SourceMarker{SourceMarker::Seek{0}}));
  // The test never clears ended itself; the source has to do so when it plays on.
  EXPECT_FALSE(p.playback->snapshot().ended);
}

Sidecar rate(double hz) {
  Sidecar s;
  s.sample_rate = hz;
  s.center_hz = 1;
  return s;
}

// ---- failures of the file ----

// A file that fails its Nth read or any seek on request.
class FailingFile final : public Cu8File {
 public:
  // Each read gives at most `part` bytes.
  FailingFile(std::string bytes, int fail_read, std::size_t part = SIZE_MAX)
      : bytes_(std::move(bytes)), fail_read_(fail_read), part_(part) {}
  IoResult<std::size_t> read(std::span<std::uint8_t> buf) override {
    // The count starts at 0, so fail_read = 3 fails the fourth read and -1 fails none. It also
    // advances on the failing read, so a retry would succeed.
    if (reads_++ == fail_read_) return std::unexpected(IoError{IoErrorKind::other, "Input/output error"});
    // At the end of the bytes this gives 0, which the source takes as the end of the file.
    const std::size_t n = std::min({buf.size(), bytes_.size() - at_, part_});
    std::copy_n(bytes_.data() + at_, n, buf.data());
    at_ += n;
    return n;
  }
  IoResult<void> seek(std::uint64_t offset) override {
    // The read position stays where it was, as after a real seek that failed.
    if (fail_seek) return std::unexpected(IoError{IoErrorKind::invalid_input, "Invalid argument"});
    at_ = static_cast<std::size_t>(offset);
    return {};
  }
  std::optional<std::uint64_t> length() const override { return bytes_.size(); }
  // Public so that a test can read normally first and make seeks fail afterwards.
  bool fail_seek = false;

 private:
  std::string bytes_;
  std::size_t at_ = 0;
  int fail_read_;
  std::size_t part_;
  int reads_ = 0;
};

TEST(Cu8Source, AReadErrorKeepsThePositionAndDropsThePartBlock) {
  // The file gives half a block per read: the fourth read (the second block's second half) fails.
  ScriptedClock clock;
  // A block of samples takes 2 * kCu8Block bytes, so each full block needs two reads. The first
  // block also shows that short reads are joined, not handed out as short blocks.
  auto file = std::make_unique<FailingFile>(bytes_of(4 * kCu8Block, 5), 3, kCu8Block);
  Cu8Source source(std::move(file), rate(1e6), clock);
  auto playback = std::make_shared<Cu8Playback>(2 * kCu8Block);
  source.set_playback(playback);
  IqBlock block;
  ASSERT_EQ(*source.read_chunk(block), kCu8Block);
  auto r = source.read_chunk(block);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Input/output error");
  // Half of the second block had been read when the error came. None of it may be delivered, and
  // position and converted count stay at the first block, so that they agree with what the caller
  // received.
  EXPECT_TRUE(block.empty());
  EXPECT_EQ(source.position(), kCu8Block);
  EXPECT_EQ(playback->snapshot().position, kCu8Block);
  EXPECT_EQ(source.counters().converted, kCu8Block);
  EXPECT_EQ(source.counters().peak, 0.0f);
}

TEST(Cu8Source, AFailedSeekConsumesTheRequestAndChangesNothingElse) {
  ScriptedClock clock;
  auto file = std::make_unique<FailingFile>(bytes_of(40), -1);
  // Moving the unique_ptr does not move the object, so this reference stays valid for as long as
  // the source owns the file.
  FailingFile& f = *file;
  Cu8Source source(std::move(file), rate(1e6), clock);
  auto playback = std::make_shared<Cu8Playback>(20);
  source.set_playback(playback);
  IqBlock block;
  ASSERT_EQ(*source.read_chunk(block), 20u);
  f.fail_seek = true;
  playback->with([](PlaybackState& s) { s.pending_seek = 3; });
  auto r = source.read_chunk(block);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Invalid argument");
  EXPECT_EQ(source.position(), 20u);
  EXPECT_FALSE(source.take_marker());
  // No seek is left pending, so the next read will not run into the same failure again. The
  // position equals the total, but ended is still false because no read has come back empty yet.
  EXPECT_EQ(playback->snapshot(), (PlaybackState{std::nullopt, 20, 20, 1.0f, false, false}));
}

// ---- pacing ----

TEST(Cu8Pacing, BlocksAreDueAtSpeedTimesRateFromTheAnchor) {
  struct Case {
    float speed;
    double rate;
    std::chrono::nanoseconds per_block;
  };
  // A block is 262144 samples and lasts 262144 / (rate * speed) seconds: at 1 MHz and speed 2 that
  // is 131.072 ms, at speed 0.5 it is 524.288 ms. Speed 0 means no waiting at all.
  const Case cases[] = {
      {2.0f, 1'000'000, 131'072'000ns},
      {1.0f, 2'048'000, 128'000'000ns},
      {4.0f, 1'024'000, 64'000'000ns},
      {0.5f, 1'000'000, 524'288'000ns},
      {0.0f, 1'000'000, 0ns},
  };
  for (const Case& c : cases) {
    ScriptedClock clock;
    Cu8Source source(std::make_unique<FailingFile>(bytes_of(6 * kCu8Block), -1), rate(c.rate), clock);
    auto playback = std::make_shared<Cu8Playback>(3 * kCu8Block);
    playback->with([&](PlaybackState& s) { s.speed = c.speed; });
    source.set_playback(playback);
    // Sets the anchor at clock time 0. Block k is then due at exactly k blocks' duration, with no
    // rounding carried from one block to the next.
    source.start_pacing();
    IqBlock block;
    for (int k = 1; k <= 3; ++k) {
      ASSERT_EQ(*source.read_chunk(block), kCu8Block);
      // A read returns when its block has been played out, not when it begins, so even the first
      // one waits a full block.
      EXPECT_EQ(clock.since_start(), k * c.per_block) << c.speed << " block " << k;
    }
    // No sleep is longer than a poll, so a stop or a command is seen within one.
    for (auto d : clock.slept) EXPECT_LE(d, kCu8Poll);
  }
}

TEST(Cu8Pacing, ALateBlockIsFollowedByShorterWaitsUntilTheScheduleIsMet) {
  ScriptedClock clock;
  Cu8Source source(std::make_unique<FailingFile>(bytes_of(8 * kCu8Block), -1), rate(1'048'576), clock);
  source.start_pacing();  // no control: speed 1, a block per 250 ms
  IqBlock block;
  ASSERT_TRUE(source.read_chunk(block));
  EXPECT_EQ(clock.since_start(), 250ms);
  // Called by the test itself, this stands for time that the reader spent elsewhere. Due times
  // count from the anchor and not from the previous block, so the delay does not push back the
  // blocks that follow.
  clock.sleep_for(400ms);  // the reader was held up: 650 ms
  ASSERT_TRUE(source.read_chunk(block));
  EXPECT_EQ(clock.since_start(), 650ms);  // due at 500 ms: no wait
  ASSERT_TRUE(source.read_chunk(block));
  EXPECT_EQ(clock.since_start(), 750ms);  // due at 750 ms: the lag is made up
}

TEST(Cu8Pacing, NoBurstOfCatchUpBlocksAfterAPause) {
  Played p(bytes_of(8 * kCu8Block), R"({"sample_rate":1048576,"center_hz":1})");
  ASSERT_TRUE(p.read());
  EXPECT_EQ(p.clock.since_start(), 250ms);
  p.playback->with([](PlaybackState& s) { s.paused = true; });
  std::chrono::nanoseconds resumed{};
  int polls = 0;
  // The callback also runs during the waits after the resume, but the count equals 500 only once,
  // so it acts a single time.
  p.clock.on_sleep = [&] {
    if (++polls == 500) {  // ten seconds paused
      p.playback->with([](PlaybackState& s) { s.paused = false; });
      resumed = p.clock.since_start();
    }
  };
  ASSERT_TRUE(p.read());
  EXPECT_EQ(resumed, 250ms + 500 * kCu8Poll);
  // The schedule starts again at the resume. Counted from the old anchor, this block would have
  // been due at 500 ms, long past after ten seconds of pause, and would have come at once.
  EXPECT_EQ(p.clock.since_start() - resumed, 250ms);
  ASSERT_TRUE(p.read());
  EXPECT_EQ(p.clock.since_start() - resumed, 500ms);
  EXPECT_EQ(p.source->position(), 3 * kCu8Block);
}

TEST(Cu8Pacing, ASpeedChangeStartsTheScheduleAfresh) {
  Played p(bytes_of(16 * kCu8Block), R"({"sample_rate":1048576,"center_hz":1})");
  ASSERT_TRUE(p.read());
  ASSERT_TRUE(p.read());
  EXPECT_EQ(p.clock.since_start(), 500ms);
  p.playback->with([](PlaybackState& s) { s.speed = 4.0f; });
  ASSERT_TRUE(p.read());
  // At speed 4 a block lasts 62.5 ms, counted from the change. With the old anchor the third block
  // would have been due at 187.5 ms and not waited for.
  EXPECT_EQ(p.clock.since_start(), 500ms + 62500us);
  p.playback->with([](PlaybackState& s) { s.speed = 0.0f; });
  ASSERT_TRUE(p.read());
  ASSERT_TRUE(p.read());
  // Speed 0 removes the wait from the very next block, so two reads pass without the clock moving.
  EXPECT_EQ(p.clock.since_start(), 500ms + 62500us);
}

// The old wait slept until the block was due in one go: at half speed an 8 kHz recording ignored a stop, a pause
// or a seek for 65 s. The wait is now cut into polls that look at both.
TEST(Cu8Pacing, AStopEndsALongWaitWithinOnePollWithOrWithoutAControl) {
  // At 8 kHz a block lasts about 32.8 s, and 65.5 s at half speed, so ending after three polls can
  // only be the work of the stop flag.
  for (bool control : {true, false}) {
    Played p(bytes_of(4 * kCu8Block), R"({"sample_rate":8000,"center_hz":1})", control);
    if (control) p.playback->with([](PlaybackState& s) { s.speed = 0.5f; });
    p.clock.on_sleep = [&] {
      if (p.clock.slept.size() == 3) p.stop->store(true);
    };
    auto r = p.read();
    ASSERT_FALSE(r) << control;
    EXPECT_EQ(r.error(), (IoError{IoErrorKind::interrupted, "停止の要求"}));
    EXPECT_EQ(p.clock.since_start(), 3 * kCu8Poll) << control;
    // Set before a read, the flag ends it before anything is read.
    const auto at = p.source->position();
    EXPECT_FALSE(p.read());
    EXPECT_EQ(p.source->position(), at);
  }
}

TEST(Cu8Pacing, APendingCommandEndsTheWaitEarly) {
  using Change = std::function<void(PlaybackState&)>;
  struct Case {
    const char* name;
    Change change;
    std::optional<SourceMarker> marker_after_next;
  };
  // Each change arrives during the second poll of a wait of about 65 s. Only the seek moves the
  // position, so only the seek leaves a marker on the following read.
  const Case cases[] = {
      {"seek", [](PlaybackState& s) { s.pending_seek = 5; }, SourceMarker{SourceMarker::Seek{5}}},
      {"pause", [](PlaybackState& s) { s.paused = true; }, std::nullopt},
      {"speed", [](PlaybackState& s) { s.speed = 0.0f; }, std::nullopt},
  };
  for (const Case& c : cases) {
    Played p(bytes_of(4 * kCu8Block), R"({"sample_rate":8000,"center_hz":1})");
    p.playback->with([](PlaybackState& s) { s.speed = 0.5f; });
    bool paused_polls = false;
    p.clock.on_sleep = [&] {
      if (p.clock.slept.size() == 2) p.playback->with(c.change);
      // Held in the pause of the next read: let it go after a while.
      if (p.clock.slept.size() == 10) {
        paused_polls = true;
        p.playback->with([](PlaybackState& s) { s.paused = false; });
      }
    };
    auto n = p.read();
    ASSERT_TRUE(n) << c.name;
    // The block was already read when the command came, so it is delivered whole and early, not
    // thrown away.
    EXPECT_EQ(*n, kCu8Block);
    EXPECT_EQ(p.clock.since_start(), 2 * kCu8Poll) << c.name;
    // In the pause case the callback has to stay, as it alone lifts the pause, at the tenth sleep
    // counted over both reads. The other cases need no more changes.
    if (std::string(c.name) != "pause") p.clock.on_sleep = nullptr;
    ASSERT_TRUE(p.read()) << c.name;
    EXPECT_EQ(p.source->take_marker(), c.marker_after_next) << c.name;
    if (std::string(c.name) == "pause") {
      EXPECT_TRUE(paused_polls);
    }
  }
}

// ---- robustness ----

// Side files mutated at random and recordings of every small length give a value or a clear error, never a crash.
TEST(Cu8Robustness, MutatedSideFilesAndOddLengths) {
  const std::string seed_text =
      R"({"center_hz": 158000000.0, "sample_rate": 2048000.0, "samples": 4096000,
  "started_utc": "2024-05-01T00:00:00Z", "preroll_samples": 0, "radio_label": "r", "device": {"type": "cu8"},
  "gain": {"type": "none"}, "gain_changed": false, "ppm": 0.0, "trigger": null, "dropped_chunks": 0})";
  // A fixed seed makes a failing text come up again on the next run.
  std::mt19937 rng(2024);
  // Mostly characters with a meaning in JSON, so that many edits get past the first token, plus
  // two bytes that break UTF-8.
  const std::string alphabet = "{}[]\":,0123456789.-+eE \\nulltruefalse\x80\xff";
  for (int i = 0; i < 3000; ++i) {
    std::string t = seed_text;
    const int edits = 1 + static_cast<int>(rng() % 4);
    // Cutting the text at index 0 leaves it empty, and the next edit would then take a remainder
    // by zero.
    for (int e = 0; e < edits && !t.empty(); ++e) {
      const std::size_t at = rng() % t.size();
      switch (rng() % 4) {
        case 0: t[at] = alphabet[rng() % alphabet.size()]; break;
        case 1: t.erase(at, 1 + rng() % 8); break;
        case 2: t.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
        default: t.resize(at); break;
      }
    }
    auto r = read_sidecar(t);
    if (r) {
      // Edits may leave valid JSON with another rate, so success is allowed, but only with a rate
      // that pacing can divide by.
      EXPECT_TRUE(std::isfinite(r->sample_rate) && r->sample_rate > 0) << t;
    } else {
      EXPECT_EQ(r.error().kind, IoErrorKind::invalid_data);
      EXPECT_FALSE(r.error().message.empty()) << t;
    }
  }
  // Lengths 0 and 1 hold no whole sample, so their first read is already the end. The loop must
  // stop at that first empty read, because the end pauses the playback.
  for (std::size_t len = 0; len < 12; ++len) {
    Played p(bytes_of(len, static_cast<unsigned>(len)), R"({"sample_rate":1e6,"center_hz":1})");
    std::size_t total = 0;
    for (;;) {
      auto n = p.read();
      ASSERT_TRUE(n);
      if (*n == 0) break;
      total += *n;
    }
    EXPECT_EQ(total, len / 2);
  }
}

TEST(Cu8Radio, OpensWithTheControlTheEngineCreates) {
  TempDir dir;
  orvek::config::RadioConfig radio;
  // Eleven bytes give five samples. There is no side file, so the rate has to come from the
  // radio's own settings.
  radio.device.kind = orvek::config::DeviceSelector::Cu8{dir.file("a.cu8", bytes_of(11))};
  radio.sample_rate = 1000;
  radio.gain.kind = orvek::config::GainConfig::None{};
  ScriptedClock clock;
  auto r = open_cu8_radio(radio, clock);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->playback->snapshot(), (PlaybackState{std::nullopt, 0, 5, 1.0f, false, false}));
  EXPECT_EQ(r->source->sample_rate_hz(), 1000);
  IqBlock block;
  ASSERT_EQ(*r->source->read_chunk(block), 5u);
  // Five samples at 1000 Hz last 5 ms: a short last block waits for its own length, not for that
  // of a full block.
  EXPECT_EQ(clock.since_start(), 5ms);  // paced from the opening
  EXPECT_EQ(r->playback->snapshot().position, 5u);

  // Only the device kind changes here, so the refusal comes from asking this opener for something
  // other than a recording.
  radio.device.kind = orvek::config::DeviceSelector::RtlSdr{};
  EXPECT_EQ(open_cu8_radio(radio, clock).error().kind, IoErrorKind::invalid_input);
}

}  // namespace
