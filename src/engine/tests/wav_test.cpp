// Voice WAV files: the header as a function of the byte count, the file names, and the recorder on real files
// (read back by Python's wave and soxi after every block) and on a file system that fails chosen calls.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <map>
#include <set>

#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/build_paths.h"
#include "engine/tests/run_tool.h"
#include "engine/wav.h"

namespace orvek::engine {
namespace {

namespace fs = std::filesystem;

// In seconds, so nine hours make 32400.
constexpr std::int32_t kJapan = 9 * 3600;

// Reads four bytes, lowest first, without a bounds check: b must hold at least at + 4 bytes.
std::uint32_t u32_at(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
         std::uint32_t{b[at + 3]} << 24;
}

// A path that cannot be opened gives an empty vector, not an error.
std::vector<std::uint8_t> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Local time in Japan.
ZonedTime japan(int y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s, unsigned ms = 0) {
  // The result is dereferenced unchecked, so the fields must form a real date and time. The
  // milliseconds become nanoseconds here: 999 is passed on as 999'000'000.
  return *ZonedTime::from_local(LocalDateTime{y, mo, d, h, mi, s, ms * 1'000'000}, TimeZone::fixed(kJapan));
}

// Each instance owns a fresh directory and removes it with all its contents, so anything that
// still writes there has to be destroyed first.
struct TempDir {
  TempDir() {
    // mkdtemp replaces the six X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/orvek-wav-XXXXXX";
    path = ::mkdtemp(pattern);
  }
  ~TempDir() {
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

// Samples that climb by 97 and wrap at 65536: ramp(3) is -32768, -32671, -32574. As 97 is odd, no
// value repeats within 65536 samples, so a lost, doubled or swapped sample shows up in a
// comparison.
std::vector<std::int16_t> ramp(std::size_t n, int from = 0) {
  std::vector<std::int16_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::int16_t>((from + static_cast<int>(i) * 97) % 65536 - 32768);
  return v;
}

TEST(WavHeader, SizesFollowTheByteCountUpToTheCap) {
  struct Case {
    std::uint64_t bytes;
    std::uint32_t riff, data;
  };
  // The RIFF size is the data size plus 36, as 640 gives 676. The largest count for which that sum
  // still fits 32 bits is 0xFFFFFFDB, whose sum is exactly 0xFFFFFFFF; one byte more, or 2^40
  // bytes, must leave both fields at those values instead of wrapping round.
  for (const Case c : {Case{0, 36, 0}, Case{640, 676, 640}, Case{1280, 1316, 1280},
                       Case{0xFFFFFFDAu, 0xFFFFFFFEu, 0xFFFFFFDAu}, Case{0xFFFFFFDBu, 0xFFFFFFFFu, 0xFFFFFFDBu},
                       Case{0xFFFFFFDCu, 0xFFFFFFFFu, 0xFFFFFFDBu}, Case{1ull << 40, 0xFFFFFFFFu, 0xFFFFFFDBu}}) {
    const auto h = wav_header(c.bytes);
    EXPECT_EQ(u32_at(h, 4), c.riff) << c.bytes;
    EXPECT_EQ(u32_at(h, 40), c.data) << c.bytes;
  }
  // The fixed fields, byte for byte.
  const auto h = wav_header(0);
  const std::uint8_t want[44] = {'R', 'I', 'F', 'F', 36, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
                                 16,  0,   0,   0,   1,  0, 1, 0, 0x40, 0x1f, 0, 0, 0x80, 0x3e, 0, 0,
                                 2,   0,   16,  0,   'd', 'a', 't', 'a', 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(h.data(), want, 44), 0);
}

TEST(WavFileName, DayKeyAndOpeningTime) {
  struct Case {
    ZonedTime t;
    // The hour at which the date in the name changes. With 3, half past two on the 26th still
    // belongs to the 25th, while the time part stays 023000; with 0 the date changes at midnight.
    std::uint8_t boundary;
    std::string key;
    // Number 1 adds nothing to the name; from 2 on the number stands before the extension.
    int n;
    // Fractions of a second are dropped. In the key a space turns into an underscore, while a
    // slash and a colon vanish.
    std::string want;
  };
  const Case cases[] = {
      {japan(2026, 9, 25, 13, 45, 1), 3, "D1ch_データ波_基地局", 1, "2026-09-25_D1ch_データ波_基地局_voice_134501.wav"},
      {japan(2026, 9, 25, 13, 45, 1), 3, "D1ch_データ波_基地局", 2, "2026-09-25_D1ch_データ波_基地局_voice_134501_2.wav"},
      {japan(2026, 9, 25, 13, 45, 1, 999), 3, "D1ch_データ波_基地局", 1000,
       "2026-09-25_D1ch_データ波_基地局_voice_134501_1000.wav"},
      {japan(2026, 9, 26, 2, 30, 0), 3, "v", 1, "2026-09-25_v_voice_023000.wav"},  // before the boundary
      {japan(2026, 9, 26, 3, 0, 0), 3, "v", 1, "2026-09-26_v_voice_030000.wav"},
      {japan(2026, 9, 26, 0, 0, 0), 0, "v", 1, "2026-09-26_v_voice_000000.wav"},
      {japan(2026, 9, 26, 9, 5, 7), 3, "試験 下り/音声:1", 1, "2026-09-26_試験_下り音声1_voice_090507.wav"},
  };
  for (const Case& c : cases) EXPECT_EQ(wav_file_name(c.t, c.boundary, c.key, c.n), c.want) << c.want;
}

// Members are destroyed in reverse order, so wav goes before dir and the recorder can still finish
// its files in a directory that exists. folder is built from dir.path and therefore has to follow
// dir.
struct Recorder {
  TempDir dir;
  // Time stands still unless a test moves it, which makes every opening time, and so every file
  // name, predictable.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(japan(2026, 9, 25, 13, 45, 1));
  std::shared_ptr<WavFs> fs = system_wav_fs();
  std::unique_ptr<WavRecorder> wav;
  // The member called fs does not get in the way here: a name before :: is looked up among
  // namespaces and types only. The folder is not created by the fixture; that is left to the
  // recorder.
  fs::path folder = dir.path / "out";

  explicit Recorder(bool write_audio = true, std::shared_ptr<WavFs> files = nullptr) {
    if (files) fs = files;
    wav = std::make_unique<WavRecorder>(folder, write_audio, 3, clock, fs);
  }
  // Only for a key whose file is open: open_file gives null otherwise, and the result is
  // dereferenced unchecked.
  fs::path path(std::string_view key) const { return wav->open_file(key)->path; }
  void advance_ms(std::int64_t ms) { clock->advance(std::chrono::milliseconds(ms)); }
};

TEST(WavRecorder, EveryBlockLeavesAFileThatAudioToolsOpen) {
  Recorder r;
  // 1984 samples, exactly the sum of the four block sizes below.
  const auto voice = ramp(320 * 3 + 1024);
  std::size_t written = 0;
  for (const std::size_t n : {320u, 320u, 1024u, 320u}) {
    ASSERT_EQ(r.wav->append_voice("D1ch_データ波_基地局", std::span(voice).subspan(written, n)), std::nullopt);
    written += n;
    // The file is read while the recorder still has it open, so these checks pass only if the
    // samples and the new header sizes reach the file with every block and not at closing.
    const fs::path p = r.path("D1ch_データ波_基地局");
    EXPECT_EQ(p, r.folder / "2026-09-25_D1ch_データ波_基地局_voice_134501.wav");
    const auto bytes = read_file(p);
    ASSERT_EQ(bytes.size(), 44 + 2 * written);
    EXPECT_EQ(u32_at(bytes, 40), 2 * written);
    EXPECT_EQ(u32_at(bytes, 4), 2 * written + 36);
    const std::string seen = testing::run_and_capture("/usr/bin/python3 " + std::string(build_paths::source_dir) +
                                                      "/src/engine/tests/wav_reader.py '" + p.string() + "'");
    // After the second block this is "640 8000 1 2 640": the sample count has to agree at both
    // ends of the line.
    EXPECT_EQ(seen, std::to_string(written) + " 8000 1 2 " + std::to_string(written) + "\n");
    r.advance_ms(40);
  }
  // The samples as they were given, little-endian after the header.
  const auto bytes = read_file(r.path("D1ch_データ波_基地局"));
  // The two bytes join into an int from 0 to 65535, and the cast restores the sign: 0x00 and 0x80
  // make 0x8000, which is -32768.
  for (std::size_t i = 0; i < voice.size(); ++i)
    ASSERT_EQ(static_cast<std::int16_t>(bytes[44 + 2 * i] | bytes[45 + 2 * i] << 8), voice[i]) << i;
}

TEST(WavRecorder, AnotherBlockOf320SamplesGrowsBothSizesBy640) {
  Recorder r;
  // append_voice returns an optional error. An empty one means that the block was written or,
  // during a back-off, silently dropped, so tests that must tell these apart also look at
  // open_file.
  ASSERT_FALSE(r.wav->append_voice("k", ramp(320)));
  const auto before = read_file(r.path("k"));
  ASSERT_FALSE(r.wav->append_voice("k", ramp(320, 5)));
  const auto after = read_file(r.path("k"));
  EXPECT_EQ(u32_at(after, 4) - u32_at(before, 4), 640u);
  EXPECT_EQ(u32_at(after, 40) - u32_at(before, 40), 640u);
  EXPECT_EQ(after.size() - before.size(), 640u);
}

TEST(WavRecorder, ATakenNameGetsANumberAndAThousandTakenNamesBackOffThirtySeconds) {
  Recorder r;
  fs::create_directories(r.folder);
  const ZonedTime s = r.clock->now();
  // Occupies the name the recorder would choose first.
  std::ofstream(r.folder / wav_file_name(s, 3, "k", 1)) << "taken";
  ASSERT_FALSE(r.wav->append_voice("k", ramp(320)));
  EXPECT_EQ(r.path("k").filename(), "2026-09-25_k_voice_134501_2.wav");
  EXPECT_EQ(read_file(r.folder / wav_file_name(s, 3, "k", 1)).size(), 5u) << "the other file is left alone";

  // Numbers 2 to 1000, and 1 just after, leave no free name for this key in this second.
  for (int n = 2; n <= 1000; ++n) std::ofstream(r.folder / wav_file_name(s, 3, "m", n)) << "";
  std::ofstream(r.folder / wav_file_name(s, 3, "m", 1)) << "";
  const auto error = r.wav->append_voice("m", ramp(320));
  ASSERT_TRUE(error);
  // The path reported is the last name tried.
  EXPECT_EQ(error->path, r.folder / "2026-09-25_m_voice_134501_1000.wav");
  EXPECT_EQ(error->message, "File exists (os error 17)");
  EXPECT_EQ(r.wav->open_file("m"), nullptr);

  // Blocked, silently, until second S + 30; other keys go on.
  r.clock->set(ZonedTime::at(s.seconds + 29, 999'999'999, s.zone));
  // One nanosecond before the back-off ends the block is still dropped: no error comes back, yet
  // no file is open.
  EXPECT_EQ(r.wav->append_voice("m", ramp(320)), std::nullopt);
  EXPECT_EQ(r.wav->open_file("m"), nullptr);
  // The back-off belongs to one key, so "k" is served while "m" waits.
  EXPECT_FALSE(r.wav->append_voice("k", ramp(320)));
  // Exactly 30 seconds is enough. The new second also gives a new name, 134531, which none of the
  // taken names blocks.
  r.clock->set(ZonedTime::at(s.seconds + 30, 0, s.zone));
  EXPECT_EQ(r.wav->append_voice("m", ramp(320)), std::nullopt);
  ASSERT_NE(r.wav->open_file("m"), nullptr);
  EXPECT_EQ(r.path("m").filename(), "2026-09-25_m_voice_134531.wav");
}

TEST(WavRecorder, IdleFilesCloseAtFiveSecondsAndAllCloseWhenRecordingIsOff) {
  Recorder r;
  ASSERT_FALSE(r.wav->append_voice("a", ramp(320)));
  r.advance_ms(1000);
  ASSERT_FALSE(r.wav->append_voice("b", ramp(320)));
  const fs::path a = r.path("a");
  r.advance_ms(3999);  // a: 4.999 s
  EXPECT_TRUE(r.wav->close_idle_wav().empty());
  EXPECT_EQ(r.wav->open_count(), 2u);
  r.advance_ms(1);  // a: 5.000 s, b: 4.000 s
  // Empty although "a" closes in this very pass, so the result is not a list of closed files.
  EXPECT_TRUE(r.wav->close_idle_wav().empty());
  EXPECT_EQ(r.wav->open_file("a"), nullptr);
  EXPECT_NE(r.wav->open_file("b"), nullptr);
  EXPECT_EQ(u32_at(read_file(a), 40), 640u);
  // A new call on the same key is a new file, named by its own opening time.
  ASSERT_FALSE(r.wav->append_voice("a", ramp(640)));
  // The clock now stands at 13:45:06, five seconds after the first file was opened.
  EXPECT_NE(r.path("a"), a);

  Recorder off(false);
  ASSERT_FALSE(off.wav->append_voice("a", ramp(320)));
  ASSERT_FALSE(off.wav->append_voice("b", ramp(320)));
  EXPECT_TRUE(off.wav->close_idle_wav().empty());
  EXPECT_EQ(off.wav->open_count(), 0u) << "recording off: every file closes at the next pass, however fresh";
}

TEST(WavRecorder, CloseAllAndTheDropFinishEveryFile) {
  fs::path a, b;
  {
    Recorder r;
    ASSERT_FALSE(r.wav->append_voice("a", ramp(320)));
    ASSERT_FALSE(r.wav->append_voice("b", ramp(960)));
    a = r.path("a");
    b = r.path("b");
    EXPECT_TRUE(r.wav->close_all_wav().empty());
    EXPECT_EQ(r.wav->open_count(), 0u);
    // The clock has not moved, so the closed file still holds the plain name for this second and
    // the new one has to take number 2.
    ASSERT_FALSE(r.wav->append_voice("a", ramp(320)));
    EXPECT_EQ(r.path("a").filename(), a.stem().string() + "_2.wav");
    a = r.path("a");
    // Destroys the recorder alone. The temporary directory lives until the end of the block, so
    // the finished files can still be read.
    r.wav.reset();  // the session ends
    EXPECT_EQ(u32_at(read_file(a), 40), 640u);
    EXPECT_EQ(u32_at(read_file(b), 40), 1920u);
  }
}

// A file system whose calls fail on demand: by number of the write at the end, of the header write, of the open.
class FailingWavFs final : public WavFs {
 public:
  // Zero-based call numbers, counted over all files of this object. A number in zero_appends makes
  // the call succeed but take no bytes, which is a different outcome from an error.
  std::set<int> failing_appends, failing_headers, failing_opens, zero_appends;
  bool fail_dirs = false;
  std::size_t chunk = 0;  // > 0: no call takes more bytes than this
  // Counted before the check, so calls that are made to fail use up a number too.
  int appends = 0, headers = 0, opens = 0;
  // Returned by failing opens and writes; a failing create_dir_all reports ENOTDIR whatever is set
  // here.
  int error = ENOSPC;

  std::expected<void, int> create_dir_all(const fs::path& dir) override {
    if (fail_dirs) return std::unexpected(ENOTDIR);
    return real_->create_dir_all(dir);
  }
  std::expected<std::unique_ptr<WavFile>, int> create_new(const fs::path& path) override {
    // Returns before the real file system is touched, so a failed open leaves no file behind.
    if (failing_opens.contains(opens++)) return std::unexpected(error);
    auto f = real_->create_new(path);
    if (!f) return std::unexpected(f.error());
    // The file keeps a reference to this object and counts its calls here, so this object must
    // outlive it. The tests declare it before the Recorder, which is therefore destroyed first.
    return std::make_unique<File>(*this, std::move(*f));
  }

 private:
  class File final : public WavFile {
   public:
    File(FailingWavFs& fs, std::unique_ptr<WavFile> real) : fs_(fs), real_(std::move(real)) {}
    std::expected<std::size_t, int> write_some(std::span<const std::uint8_t> b) override {
      const int n = fs_.appends++;
      if (fs_.failing_appends.contains(n)) return std::unexpected(fs_.error);
      if (fs_.zero_appends.contains(n)) return 0;
      // Handing on only the first chunk bytes makes a genuine short write, and the caller has to
      // come back for the rest.
      return real_->write_some(fs_.chunk ? b.first(std::min(b.size(), fs_.chunk)) : b);
    }
    std::expected<std::size_t, int> write_some_at(std::span<const std::uint8_t> b, std::uint64_t at) override {
      if (fs_.failing_headers.contains(fs_.headers++)) return std::unexpected(fs_.error);
      return real_->write_some_at(fs_.chunk ? b.first(std::min(b.size(), fs_.chunk)) : b, at);
    }

   private:
    FailingWavFs& fs_;
    std::unique_ptr<WavFile> real_;
  };
  std::shared_ptr<WavFs> real_ = system_wav_fs();
};

TEST(WavRecorder, AFailedAppendClosesTheFileAndBacksOff) {
  struct Case {
    const char* name;
    std::set<int> appends, headers, zeros;  // writes at the end: 0 the opening header, 1 the first block
    std::string message;
  };
  const Case cases[] = {
      {"samples", {2}, {}, {}, "No space left on device (os error 28)"},
      {"header", {}, {1}, {}, "No space left on device (os error 28)"},
      {"nothing taken", {}, {}, {2}, "failed to write whole buffer"},
  };
  for (const Case& c : cases) {
    // A fresh object for each case, because the call counters run on and the numbers in the table
    // count from the first open.
    auto failing = std::make_shared<FailingWavFs>();
    failing->failing_appends = c.appends;
    failing->failing_headers = c.headers;
    failing->zero_appends = c.zeros;
    Recorder r(true, failing);
    ASSERT_FALSE(r.wav->append_voice("k", ramp(320))) << c.name;
    const fs::path first = r.path("k");
    r.advance_ms(40);
    const auto error = r.wav->append_voice("k", ramp(320));
    ASSERT_TRUE(error) << c.name;
    EXPECT_EQ(error->path, first) << c.name;
    EXPECT_EQ(error->message, c.message) << c.name;
    EXPECT_EQ(r.wav->open_file("k"), nullptr) << c.name;
    // Finished with what was written before the failure: a valid file.
    const auto bytes = read_file(first);
    // Compared with the real file size because the cases differ: when the header write fails, the
    // second block's samples have already been written.
    EXPECT_EQ(u32_at(bytes, 40), bytes.size() - 44) << c.name;
    // Backing off: blocks dropped without another error, then a new file.
    r.advance_ms(29'000);
    // 29 seconds after the failure the block is dropped; the next step reaches 30 seconds exactly
    // and opens a file again.
    EXPECT_EQ(r.wav->append_voice("k", ramp(320)), std::nullopt) << c.name;
    EXPECT_EQ(r.wav->open_file("k"), nullptr) << c.name;
    r.advance_ms(1'000);
    EXPECT_EQ(r.wav->append_voice("k", ramp(320)), std::nullopt) << c.name;
    ASSERT_NE(r.wav->open_file("k"), nullptr) << c.name;
    EXPECT_NE(r.path("k"), first) << c.name;
  }
}

TEST(WavRecorder, AFailedOpenIsReportedWithThePathItWouldHaveHad) {
  auto failing = std::make_shared<FailingWavFs>();
  failing->fail_dirs = true;
  Recorder r(true, failing);
  auto error = r.wav->append_voice("k", ramp(320));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->path, r.folder / "2026-09-25_k_voice_134501.wav");
  EXPECT_EQ(error->message, "Not a directory (os error 20)");

  failing->fail_dirs = false;
  // The earlier attempt failed at the folder and never reached create_new, so the next open is
  // still number 0.
  failing->failing_opens = {0};
  failing->error = EACCES;
  // A failed open starts the same 30-second back-off, which must be over before another attempt is
  // made.
  r.advance_ms(30'000);
  error = r.wav->append_voice("k", ramp(320));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message, "Permission denied (os error 13)");
  EXPECT_FALSE(fs::exists(error->path));
}

TEST(WavRecorder, WritesThatTakeLittleAtATimeStillMakeTheWholeFile) {
  auto failing = std::make_shared<FailingWavFs>();
  // Seven divides neither the 44-byte header nor the 1282 bytes of samples, and being odd it
  // splits samples between two writes.
  failing->chunk = 7;
  Recorder r(true, failing);
  const auto voice = ramp(641);
  ASSERT_FALSE(r.wav->append_voice("k", voice));
  const auto bytes = read_file(r.path("k"));
  ASSERT_EQ(bytes.size(), 44 + 1282u);
  EXPECT_EQ(u32_at(bytes, 40), 1282u);
  // Compares raw memory, so it relies on a machine that stores integers little-endian, as the file
  // does.
  EXPECT_EQ(std::memcmp(bytes.data() + 44, voice.data(), 1282), 0);
}

// A recording process killed without warning in the middle of a call leaves a file audio tools open, its header
// at most one block behind the samples on disk.
TEST(WavRecorder, AProcessKilledMidCallLeavesAReadableFile) {
  TempDir dir;
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // The recorder is created only in the child, so the parent has none that could finish the file
  // after the kill.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    auto clock = std::make_shared<ManualClock>(japan(2026, 9, 25, 13, 45, 1));
    WavRecorder wav(dir.path, true, 3, clock);
    const auto block = ramp(1024);
    // Bounded, should the parent never get to the kill.
    for (int i = 0; i < 5000; ++i) {
      // _exit skips destructors and the test framework. The parent then finds a normal exit
      // instead of a signal, and the test fails.
      if (wav.append_voice("k", block)) ::_exit(3);
      // Sent after 21 blocks, i from 0 to 20, which is where the lower bound of 21 * 2048 bytes
      // below comes from.
      if (i == 20) (void)!::write(ready[1], "x", 1);
    }
    // Leaving this scope would destroy the recorder and finish the file, so the child waits here
    // to be killed.
    for (;;) ::pause();
  }
  ::close(ready[1]);
  // The parent has closed its own writing end, so if the child dies early the read returns 0
  // instead of waiting for ever.
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  const fs::path p = dir.path / "2026-09-25_k_voice_134501.wav";
  const auto bytes = read_file(p);
  const std::uint64_t on_disk = bytes.size() - 44;
  const std::uint64_t header = u32_at(bytes, 40);
  // Samples are written before the header that counts them, so a kill between the two leaves the
  // header short by one block of 1024 samples, or 2048 bytes, but never too large.
  EXPECT_LE(header, on_disk);
  EXPECT_LE(on_disk - header, 2048u) << "more than a block behind";
  EXPECT_GE(header, 21u * 2048u);
  const std::string seen = testing::run_and_capture("/usr/bin/python3 " + std::string(build_paths::source_dir) +
                                                    "/src/engine/tests/wav_reader.py '" + p.string() + "'");
  EXPECT_EQ(seen, fmt::format("{} 8000 1 2 {}\n", header / 2, header / 2));
}

}  // namespace
}  // namespace orvek::engine
