/*
 * Drives the recording writer through its messages and checks the `.cu8` file, the JSON side file
 * beside it, the status reports and the flags shared with the reader. Rig hands Start, Chunk and
 * Stop straight to handle_iq_message on the test's own thread, so each effect can be checked as
 * soon as the call returns; one test goes through the real queue instead. FailingRecordingFs makes
 * the Nth call of a chosen kind fail and counts calls, and ManualClock fixes the time. The first
 * tests cover the system's file functions and the byte, name and text helpers the writer builds
 * on.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/clock.h"
#include "engine/iq_writer.h"
#include "failing_recording_fs.h"
#include "run_tool.h"
#include "sdr/cu8.h"

namespace orvek::engine {
namespace {

namespace fs = std::filesystem;
using testing::FailingRecordingFs;

// 2026-01-15 09:30:12.045 UTC, seen from +09:00: 18:30:12 local.
ZonedTime start_time() {
  return ZonedTime::at(days_from_civil(2026, 1, 15) * 86400 + 9 * 3600 + 30 * 60 + 12, 45'000'000,
                       TimeZone::fixed(9 * 3600));
}

// A file that can't be opened reads as an empty string, so a missing side file shows up as a text
// that isn't found, not as an exception.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The values wrap at 256. As 7 is odd, the pattern repeats only after 256 bytes, and different
// seeds start it at different points, so lost or swapped pieces change the file's contents.
std::vector<std::uint8_t> bytes_of(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 7);
  return v;
}

config::RadioConfig main_radio() {
  config::RadioConfig r;
  r.id = "r1";
  r.label = "Main";
  r.device = config::DeviceSelector{config::DeviceSelector::RtlSdr{"00000001"}};
  r.center_hz = 158'000'000;
  r.sample_rate = 2'400'000;
  r.ppm = 1.5;
  r.gain = config::GainConfig{config::GainConfig::RtlSdr{config::RtlGain{config::RtlGain::ManualDb{49.6f}}, false, false}};
  return r;
}

// The radio's description as the session makes it, with the configured gain in its widened form (the golden
// side files below hold 49.599998474121094; the session hands over the gain control's form, 49.6).
IqRecordingInfo described(const config::RadioConfig& radio, double centre, double rate) {
  IqRecordingInfo info = iq_recording_info(radio, centre, rate);
  info.gain = gain_json(radio.gain);
  return info;
}

// A writer over a fresh output folder, with its reports collected.
struct Rig {
  // Declared before `out`, which is initialised from it; members are set up in the order of their
  // declaration.
  testing::TempFile tmp{"out"};
  fs::path out = tmp.path();
  // This member has the same name as the namespace alias. A name in front of :: is looked up among
  // namespaces and types only, so fs::path inside this struct still means the alias.
  std::shared_ptr<FailingRecordingFs> fs = std::make_shared<FailingRecordingFs>();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(start_time());
  std::shared_ptr<std::atomic<bool>> manual = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<IqRecordingShared> shared = std::make_shared<IqRecordingShared>();
  std::shared_ptr<std::vector<IqWriterStatus>> reports = std::make_shared<std::vector<IqWriterStatus>>();
  IqWriterState state;

  // With empty_dir the writer gets an empty output path, the case of no folder configured. The
  // fraction in the centre frequency reaches neither the file name nor the side file: both show
  // 158000000.
  explicit Rig(config::RadioConfig radio = main_radio(), bool empty_dir = false) {
    state = iq_writer_state(
        described(radio, 158'000'000.7, 2'400'000.0), empty_dir ? fs::path() : out, fs,
        std::make_shared<std::function<void(const IqWriterStatus&)>>(
            [r = reports](const IqWriterStatus& s) { r->push_back(s); }),
        manual, clock, shared);
  }

  std::shared_ptr<std::atomic<bool>> start(std::vector<std::uint8_t> preroll = {}, bool voice = false,
                                           ZonedTime t = start_time()) {
    IqWriterMessage::Start s;
    s.preroll = std::move(preroll);
    s.time = t;
    s.voice = voice;
    // Copied before the message is moved away, so the test can see the writer clear the flag when
    // the start or a later write fails.
    auto active = s.active;
    // The sender counts a Start before handing it over and the writer counts it down when taking
    // it, so the count is back at 0 after this call.
    shared->pending_starts.fetch_add(1);
    handle_iq_message(state, IqWriterMessage{std::move(s)});
    return active;
  }
  // `dropped` is the running total since the recording began, not an addition: totals of 1, 3 and
  // then 4 at the Stop end as 4 in the side file. `report` marks a chunk after which the writer
  // flushes, renews the side file and sends a status.
  void chunk(std::vector<std::uint8_t> data, std::uint64_t dropped = 0, bool report = false) {
    handle_iq_message(state, IqWriterMessage{IqWriterMessage::Chunk{std::move(data), dropped, report}});
  }
  void stop(std::uint64_t dropped = 0, bool gain_changed = false) {
    handle_iq_message(state, IqWriterMessage{IqWriterMessage::Stop{gain_json(main_radio().gain), dropped, gain_changed}});
  }
  fs::path iq(const std::string& name) const { return out / "iq" / name; }
  std::size_t files() const {
    std::size_t n = 0;
    // Iterating over a missing folder throws, and a start that failed early never made the folder,
    // so it is checked first.
    if (fs::exists(out / "iq"))
      for ([[maybe_unused]] const auto& e : fs::directory_iterator(out / "iq")) ++n;
    return n;
  }
};

// Local date and time, label, centre frequency and sample rate. The time is 18:30:12 here although
// the side file's started_utc says 09:30:12.
const std::string kStem = "2026-01-15_183012_Main_158000000_2400000";

// std::get throws if the report is of the other kind, so a report out of its expected order fails
// the test by itself.
const IqWriterStatus::Recording& progress(const IqWriterStatus& s) {
  return std::get<IqWriterStatus::Recording>(s.kind);
}
const IqWriterStatus::Failed& failure(const IqWriterStatus& s) { return std::get<IqWriterStatus::Failed>(s.kind); }

// ---- the system's files ----

TEST(RecordingFs, NewFilesAreNewAndErrorsTellWhy) {
  testing::TempFile tmp("f.cu8");
  auto fs = system_recording_fs();
  auto f = fs->create_new_file(tmp.path());
  ASSERT_TRUE(f);
  const std::uint8_t bytes[] = {1, 2, 3};
  ASSERT_TRUE((*f)->write_all(bytes));
  ASSERT_TRUE((*f)->flush());
  EXPECT_EQ((*f)->length().value(), 3u);
  struct stat st {};
  ASSERT_EQ(::stat(tmp.path().c_str(), &st), 0);
  // The process's umask as the system shows it (setting it to read it back would race other threads).
  const std::string status = read_file("/proc/self/status");
  const auto at = status.find("Umask:");
  ASSERT_NE(at, std::string::npos);
  // The value follows the six characters of "Umask:" and is octal; stoul skips the blank before it
  // and stops at the line's end. A mask of 0022 leaves 0644 as it is, while 0077 would make it
  // 0600.
  const mode_t mask = static_cast<mode_t>(std::stoul(status.substr(at + 6), nullptr, 8));
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~mask);

  // The writer relies on this error to find a free name: only already-exists leads it to try the
  // next number, and the file that is there must keep its bytes.
  auto again = fs->create_new_file(tmp.path());
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().already_exists());
  EXPECT_EQ(again.error().message(), "File exists (os error 17)");
  EXPECT_EQ(read_file(tmp.path()), std::string("\1\2\3", 3));  // untouched

  auto missing = fs->create_new_file(tmp.path().parent_path() / "no" / "f.cu8");
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().already_exists());
  EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
  // A file where a folder should be (CI runs as root: no permission case).
  auto dir = fs->create_dir_all(tmp.path() / "sub");
  ASSERT_FALSE(dir);
  EXPECT_FALSE(dir.error().already_exists());
  // Asked twice for the same folders: one already there counts as success, since each recording
  // start asks for its folder again.
  EXPECT_TRUE(fs->create_dir_all(tmp.path().parent_path() / "a" / "b"));
  EXPECT_TRUE(fs->create_dir_all(tmp.path().parent_path() / "a" / "b"));

  // The second text is shorter than the first, so a write that did not replace the whole file
  // would leave the tail of "long text" behind it.
  ASSERT_TRUE(fs->write_whole_file(tmp.path().parent_path() / "s.json", "long text"));
  ASSERT_TRUE(fs->write_whole_file(tmp.path().parent_path() / "s.json", "{}"));
  EXPECT_EQ(read_file(tmp.path().parent_path() / "s.json"), "{}");
  auto whole = fs->write_whole_file(tmp.path() / "s.json", "{}");
  ASSERT_FALSE(whole);
  EXPECT_FALSE(whole.error().message().empty());
  // An error without a system code, for a write that stopped short with no errno to tell about,
  // has its own text.
  EXPECT_EQ((RecordingFsError{0, {}}.message()), "failed to write whole buffer");
}

// ---- bytes, names and texts ----

TEST(IqBytes, ConversionTable) {
  struct Case {
    float x;
    std::uint8_t byte;
  };
  // The byte is 127.5 + 127.5·x rounded with halves going up, then held to 0..255. Zero falls on
  // 127.5 and so becomes 128, and NaN becomes 0.
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  for (const Case& c : std::vector<Case>{{0.0f, 128},
                                         {-0.0f, 128},
                                         {-1.0f, 0},
                                         {1.0f, 255},
                                         {0.5f, 191},  // 191.25
                                         {-0.5f, 64},  // 63.75
                                         {1.5f, 255},
                                         {-3.0f, 0},
                                         {inf, 255},
                                         {-inf, 0},
                                         {nan, 0}})
    EXPECT_EQ(cu8_byte(c.x), c.byte) << c.x;
}

// Every byte the file player turns into a sample comes back as the same byte.
TEST(IqBytes, PlayerSamplesConvertBackToTheirBytes) {
  for (int b = 0; b < 256; ++b) {
    const float x = (static_cast<float>(b) - 127.5f) / 127.5f;
    EXPECT_EQ(cu8_byte(x), b);
  }
  std::vector<std::uint8_t> out{9};
  const std::complex<float> s[] = {{0.0f, -1.0f}, {1.0f, 0.5f}};
  append_cu8_bytes(out, s);
  EXPECT_EQ(out, (std::vector<std::uint8_t>{9, 128, 0, 255, 191}));
}

TEST(IqNames, RatesTowardZeroAndQueueCapacity) {
  EXPECT_EQ(hz_toward_zero(2'400'000.0), 2'400'000u);
  EXPECT_EQ(hz_toward_zero(2'400'000.99), 2'400'000u);
  EXPECT_EQ(hz_toward_zero(-5.0), 0u);
  EXPECT_EQ(hz_toward_zero(std::nan("")), 0u);
  // Converting a double that doesn't fit into an integer is undefined in C++, so values out of
  // range must be held to the ends first: negatives and NaN go to 0, too large ones to the
  // maximum.
  EXPECT_EQ(hz_toward_zero(1e30), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(hz_toward_zero(18446744073709549568.0), 18446744073709549568u);  // the largest double below 2^64

  // The results follow rate / 131072 rounded up, with 2 as the least, which also covers a zero or
  // NaN rate. For example 2'400'000 / 131072 = 18.3 gives 19.
  EXPECT_EQ(iq_queue_capacity(2'400'000.0), 19u);  // ⌈18.3⌉
  EXPECT_EQ(iq_queue_capacity(2'048'000.0), 16u);  // ⌈15.6⌉
  EXPECT_EQ(iq_queue_capacity(393'216.0), 3u);     // exactly 3
  EXPECT_EQ(iq_queue_capacity(262'144.0), 2u);
  EXPECT_EQ(iq_queue_capacity(0.0), 2u);
  EXPECT_EQ(iq_queue_capacity(std::nan("")), 2u);
}

TEST(IqNames, StemAndStartText) {
  EXPECT_EQ(iq_file_stem(start_time(), "Main", "r1", 158'000'000, 2'400'000.0), kStem);
  // Slash and colon are dropped and the space becomes an underscore, so "A/B: 1" turns into
  // "AB_1". When nothing of the label remains, as in the next case, the radio's id is used and
  // cleaned the same way. The rate is cut toward zero: 2.5 gives 2, and -3 gives 0.
  EXPECT_EQ(iq_file_stem(start_time(), "A/B: 1", "r1", 1, 2.5), "2026-01-15_183012_AB_1_1_2");
  EXPECT_EQ(iq_file_stem(start_time(), "/:*?\t", "r 1", 1, -3.0), "2026-01-15_183012_r_1_1_0");
  EXPECT_EQ(iq_file_stem(start_time(), "", "r1", 1, 1e300), "2026-01-15_183012_r1_1_18446744073709551615");
  EXPECT_EQ(started_utc_text(start_time()), "20260115_093012045");
  // Milliseconds cut, not rounded; the local day differs from the UTC day.
  const auto late = ZonedTime::at(days_from_civil(2025, 12, 31) * 86400 + 23 * 3600 + 59 * 60 + 59, 999'999'999,
                                  TimeZone::fixed(9 * 3600));
  EXPECT_EQ(started_utc_text(late), "20251231_235959999");
  EXPECT_EQ(iq_file_stem(late, "x", "r", 0, 0), "2026-01-01_085959_x_0_0");
}

TEST(IqSideFile, NonFiniteFloatsAndEmptyValuesInTheirForms) {
  IqSideFile s;
  s.center_hz = 0;
  // JSON has no form for infinity or NaN, so both are written as null. A whole number keeps its
  // ".0", and text outside ASCII stays unescaped. Fields not set here appear with their defaults
  // instead of being left out.
  s.sample_rate = std::numeric_limits<double>::infinity();
  s.ppm = std::nan("");
  s.radio_label = "無線 \"1\"";
  s.device = json::Value(json::Object{});
  s.gain = json::Value(json::Object{{"type", json::Value("none")}});
  s.trigger = IqTrigger::Voice;
  EXPECT_EQ(iq_side_file_text(s),
            "{\n"
            "  \"center_hz\": 0.0,\n"
            "  \"sample_rate\": null,\n"
            "  \"samples\": 0,\n"
            "  \"started_utc\": \"\",\n"
            "  \"preroll_samples\": 0,\n"
            "  \"radio_label\": \"無線 \\\"1\\\"\",\n"
            "  \"device\": {},\n"
            "  \"gain\": {\n"
            "    \"type\": \"none\"\n"
            "  },\n"
            "  \"gain_changed\": false,\n"
            "  \"ppm\": null,\n"
            "  \"trigger\": \"voice\",\n"
            "  \"dropped_chunks\": 0\n"
            "}");
}

// ---- a recording ----

const char* const kGoldenSide =
    "{\n"
    "  \"center_hz\": 158000000.0,\n"
    "  \"sample_rate\": 2400000.0,\n"
    "  \"samples\": 203,\n"
    "  \"started_utc\": \"20260115_093012045\",\n"
    "  \"preroll_samples\": 3,\n"
    "  \"radio_label\": \"Main\",\n"
    "  \"device\": {\n"
    "    \"serial\": \"00000001\",\n"
    "    \"type\": \"rtl_sdr\"\n"
    "  },\n"
    "  \"gain\": {\n"
    "    \"bias_t\": false,\n"
    "    \"direct_sampling\": false,\n"
    "    \"gain\": {\n"
    "      \"db\": 49.599998474121094,\n"
    "      \"mode\": \"manual_db\"\n"
    "    },\n"
    "    \"type\": \"rtl_sdr\"\n"
    "  },\n"
    "  \"gain_changed\": true,\n"
    "  \"ppm\": 1.5,\n"
    "  \"trigger\": \"manual\",\n"
    "  \"dropped_chunks\": 4\n"
    "}";

TEST(IqWriter, RecordingGivesNamedFileSideFileAndReports) {
  Rig rig;
  // Any value but 0 would do: it stands for an earlier failure, and creating the file must set it
  // back to 0.
  rig.shared->error_stamp_ms = 77;
  const auto preroll = bytes_of(6, 1);
  const auto a = bytes_of(100, 2), b = bytes_of(300, 3);
  rig.start(preroll);
  rig.chunk(a, 1, true);
  rig.chunk(b, 3, false);
  rig.stop(4, true);

  const fs::path cu8 = rig.iq(kStem + ".cu8");
  std::string want(preroll.begin(), preroll.end());
  want.append(a.begin(), a.end());
  want.append(b.begin(), b.end());
  EXPECT_EQ(read_file(cu8), want);
  // Compared as whole text, so key order and indentation count too. The 203 samples are (6 + 100 +
  // 300) / 2 bytes, the pre-roll's 3 are 6 / 2, and gain_changed and the 4 dropped chunks come
  // with the Stop.
  EXPECT_EQ(read_file(rig.iq(kStem + ".json")), kGoldenSide);
  EXPECT_EQ(rig.files(), 2u);
  EXPECT_EQ(rig.shared->error_stamp_ms.load(), 0);  // a created file lifts the block
  EXPECT_EQ(rig.shared->pending_starts.load(), 0u);
  EXPECT_TRUE(rig.manual->load());

  ASSERT_EQ(rig.reports->size(), 3u);
  struct Want {
    std::uint64_t bytes, dropped;
    bool recording;
    std::optional<IqTrigger> trigger;
  };
  // One report at the start, one for the chunk that asked for it and one at the Stop; the second
  // chunk asked for none. The byte counts include what is still buffered, hence 6 at once for the
  // pre-roll. The last report has no trigger, as nothing is being recorded any more.
  const Want wants[] = {{6, 0, true, IqTrigger::Manual}, {106, 1, true, IqTrigger::Manual}, {406, 4, false, {}}};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& p = progress((*rig.reports)[i]);
    EXPECT_EQ(p.path, cu8) << i;
    EXPECT_EQ(p.bytes, wants[i].bytes) << i;
    EXPECT_EQ(p.dropped_chunks, wants[i].dropped) << i;
    EXPECT_EQ(p.recording, wants[i].recording) << i;
    EXPECT_EQ(p.trigger, wants[i].trigger) << i;
  }

  // What every JSON reader takes, and what the file player reads back.
  EXPECT_EQ(orvek::engine::testing::run_and_capture("/usr/bin/jq -c .samples '" + rig.iq(kStem + ".json").string() + "'"),
            "203\n");
  auto player = sdr::open_cu8(cu8);
  ASSERT_TRUE(player) << player.error().message;
  EXPECT_EQ((*player)->sample_rate_hz(), 2'400'000.0);
  EXPECT_EQ((*player)->center_freq_hz(), 158'000'000.0);
  EXPECT_EQ((*player)->started_utc(), "20260115_093012045");
  EXPECT_EQ((*player)->preroll_samples(), 3u);
  EXPECT_EQ((*player)->total_samples(), 203u);
}

TEST(IqWriter, VoiceStartedRecordingStoppedAtOnceHoldsOnlyThePreroll) {
  Rig rig;
  rig.start(bytes_of(10, 5), true);
  // No chunk came between Start and Stop, so both sample counts are the pre-roll's 10 / 2 = 5.
  rig.stop();
  const std::string side = read_file(rig.iq(kStem + ".json"));
  EXPECT_NE(side.find("\"samples\": 5,"), std::string::npos) << side;
  EXPECT_NE(side.find("\"preroll_samples\": 5,"), std::string::npos) << side;
  EXPECT_NE(side.find("\"trigger\": \"voice\","), std::string::npos) << side;
  EXPECT_NE(side.find("\"gain_changed\": false,"), std::string::npos) << side;
  EXPECT_EQ(progress(rig.reports->front()).trigger, IqTrigger::Voice);
}

TEST(IqWriter, LabelOfDroppedCharactersOnlyNamesTheFileByIdAndNanPpmIsNull) {
  auto radio = main_radio();
  radio.label = "<>|";
  radio.ppm = std::nan("");
  Rig rig(radio);
  rig.start();
  rig.stop();
  const std::string stem = "2026-01-15_183012_r1_158000000_2400000";
  ASSERT_TRUE(fs::exists(rig.iq(stem + ".cu8")));
  // Only the file name is cleaned. The side file keeps the label exactly as configured, even one
  // that leaves nothing for a name.
  const std::string side = read_file(rig.iq(stem + ".json"));
  EXPECT_NE(side.find("\"ppm\": null,"), std::string::npos) << side;
  EXPECT_NE(side.find("\"radio_label\": \"<>|\","), std::string::npos) << side;
  EXPECT_TRUE(sdr::open_cu8(rig.iq(stem + ".cu8")));  // the player passes over the null
}

TEST(IqWriter, TakenNamesCountUpToAThousandThenTheStartFails) {
  Rig rig;
  fs::create_directories(rig.out / "iq");
  // An existing `.cu8` of the same name, from someone else, pushes the recording to the suffix _2.
  // There is no _1.
  std::ofstream(rig.iq(kStem + ".cu8")) << "x";
  rig.start();
  rig.stop();
  EXPECT_TRUE(fs::exists(rig.iq(kStem + "_2.cu8")));
  EXPECT_TRUE(fs::exists(rig.iq(kStem + "_2.json")));
  EXPECT_FALSE(fs::exists(rig.iq(kStem + ".json")));  // the other file's side file is not ours to write

  // Together with the plain name and the _2 just recorded, this takes all 1000 names the writer
  // tries.
  for (int n = 3; n <= 1000; ++n) std::ofstream(rig.iq(kStem + "_" + std::to_string(n) + ".cu8")) << "x";
  const std::size_t before = rig.files();
  rig.reports->clear();
  // Moves the clock away from the time carried in the Start, so the stamp checked below shows that
  // the moment of failure is read from the clock.
  rig.clock->advance(std::chrono::milliseconds(5));
  const auto active = rig.start(bytes_of(4, 1));
  EXPECT_EQ(rig.files(), before);
  EXPECT_FALSE(fs::exists(rig.iq(kStem + "_1001.cu8")));
  // A failed start gives two reports: the failure with the last path tried, then an idle status so
  // that a listener doesn't go on showing a recording.
  ASSERT_EQ(rig.reports->size(), 2u);
  EXPECT_EQ(failure((*rig.reports)[0]).path, rig.iq(kStem + "_1000.cu8").string());
  EXPECT_EQ(failure((*rig.reports)[0]).message, "File exists (os error 17)");
  EXPECT_FALSE(active->load());
  EXPECT_FALSE(rig.manual->load());
  EXPECT_EQ(rig.shared->error_stamp_ms.load(), start_time().unix_millis() + 5);
  // Nothing is open: chunks and the Stop are passed over.
  rig.chunk(bytes_of(8, 1), 0, true);
  rig.stop();
  EXPECT_EQ(rig.reports->size(), 2u);
  EXPECT_EQ(rig.files(), before);
}

TEST(IqWriter, EmptyOutputFolderFailsTheStartAndTheNextFileLiftsTheBlock) {
  Rig rig(main_radio(), true);
  const auto active = rig.start(bytes_of(4, 1));
  ASSERT_EQ(rig.reports->size(), 2u);
  // With no folder set, the failure names the path relative to the missing folder, so the message
  // still tells which recording was meant.
  EXPECT_EQ(failure((*rig.reports)[0]).path, (fs::path("iq") / (kStem + ".cu8")).string());
  EXPECT_EQ(failure((*rig.reports)[0]).message, "出力先が設定されていない");
  const auto& p = progress((*rig.reports)[1]);
  EXPECT_EQ(p.path, std::nullopt);
  EXPECT_EQ(p.trigger, std::nullopt);
  EXPECT_FALSE(p.recording);
  EXPECT_EQ(p.bytes, 0u);
  EXPECT_EQ(p.dropped_chunks, 0u);
  EXPECT_FALSE(rig.manual->load());
  EXPECT_FALSE(active->load());
  EXPECT_EQ(rig.shared->error_stamp_ms.load(), start_time().unix_millis());
  EXPECT_EQ(rig.shared->pending_starts.load(), 0u);
  // The start is refused before the file system is asked for anything. Otherwise a relative "iq"
  // folder would appear wherever the program happens to run.
  EXPECT_EQ(rig.fs->dirs + rig.fs->creates, 0);

  // The folder is set in the writer's state directly, and the same writer then records normally: a
  // failed start leaves nothing behind that stops the next one.
  rig.state.output_dir = rig.out;
  rig.start();
  EXPECT_EQ(rig.shared->error_stamp_ms.load(), 0);
  EXPECT_TRUE(progress(rig.reports->back()).recording);
}

TEST(IqWriter, FolderOrCreateFailureLeavesNoFile) {
  for (const bool dir : {true, false}) {
    Rig rig;
    (dir ? rig.fs->failing_dirs : rig.fs->failing_creates).insert(0);
    rig.start();
    ASSERT_EQ(rig.reports->size(), 2u) << dir;
    EXPECT_EQ(failure((*rig.reports)[0]).message, "No space left on device (os error 28)");
    EXPECT_FALSE(progress((*rig.reports)[1]).recording);
    EXPECT_EQ(rig.files(), 0u);
    EXPECT_EQ(rig.fs->creates, dir ? 0 : 1);  // a failure other than already-exists is not retried
  }
}

// A write that fails mid-recording loses what was buffered; the Stop still describes what is on disk.
TEST(IqWriter, WriteFailureMidRecordingKeepsTheSideFileTrueToTheDisk) {
  Rig rig;
  rig.fs->failing_writes.insert(1);
  rig.fs->partial = 1000;
  // Two chunks of this size don't fit in the write buffer together, so each new chunk pushes the
  // one before it out as a write of its own. That makes the number of the failing write
  // predictable.
  const std::size_t k600 = 600 * 1024;
  const auto active = rig.start(bytes_of(6, 1));
  rig.chunk(bytes_of(k600, 2));  // buffered: 6 + 600 KiB
  rig.chunk(bytes_of(k600, 3));  // the buffer goes out (write 0), this one is buffered
  rig.chunk(bytes_of(k600, 4));  // the buffer goes out and fails after 1000 bytes (write 1)
  EXPECT_FALSE(active->load());
  EXPECT_FALSE(rig.manual->load());
  EXPECT_EQ(rig.fs->open_now, 0);  // closed at the failure
  rig.chunk(bytes_of(64, 5), 2, true);  // passed over
  rig.stop(7);

  const fs::path cu8 = rig.iq(kStem + ".cu8");
  // Write 0 went out whole and write 1 got 1000 bytes down: 6 + 614400 + 1000 = 615406 bytes, or
  // 307703 samples. The third chunk was never stored, and the bytes that were accepted but lost
  // must not be counted.
  const std::uint64_t on_disk = 6 + k600 + 1000;
  EXPECT_EQ(fs::file_size(cu8), on_disk);
  const std::string side = read_file(rig.iq(kStem + ".json"));
  EXPECT_NE(side.find("\"samples\": " + std::to_string(on_disk / 2) + ","), std::string::npos) << side;
  EXPECT_NE(side.find("\"dropped_chunks\": 7\n"), std::string::npos) << side;
  ASSERT_EQ(rig.reports->size(), 3u);  // start, the failure, the stop
  EXPECT_EQ(failure((*rig.reports)[1]).path, cu8.string());
  EXPECT_EQ(failure((*rig.reports)[1]).message, "No space left on device (os error 28)");
  EXPECT_EQ(progress((*rig.reports)[2]).bytes, on_disk);
  // The sizes are those asked for, so the second entry is the full 600 KiB although only 1000
  // bytes of it arrived. No third write follows: after a failure the writer doesn't retry the
  // rest.
  EXPECT_EQ(rig.fs->write_sizes, (std::vector<std::size_t>{6 + k600, k600}));
}

// Fail the Nth write, for N = 0, 1, … until none fails: the side file always matches the file on disk.
TEST(IqWriter, FailingEachWriteInTurnLeavesAPlayableRecording) {
  for (int n = 0;; ++n) {
    Rig rig;
    rig.fs->failing_writes.insert(n);
    // An odd count, so a failed write can leave half a sample at the end. With n = 0 the file
    // holds 333 bytes, and both player and side file must say 166 samples.
    rig.fs->partial = 333;
    rig.start(bytes_of(kIqWriteBuffer + 10, 1));  // straight to the file
    // The chunks differ in length by i, which adds 0+1+2+3+4 = 10 bytes in all: the second 10 in
    // the full size checked below. Asking for a report each time forces the buffer out and so
    // gives more writes to fail.
    for (int i = 0; i < 5; ++i) rig.chunk(bytes_of(300 * 1024 + i, static_cast<std::uint8_t>(i)), i, true);
    rig.chunk(bytes_of(2 * kIqWriteBuffer, 9));
    rig.stop();
    const fs::path cu8 = rig.iq(kStem + ".cu8");
    auto player = sdr::open_cu8(cu8);
    ASSERT_TRUE(player) << n;
    EXPECT_EQ((*player)->total_samples(), fs::file_size(cu8) / 2) << n;
    const std::string side = read_file(rig.iq(kStem + ".json"));
    EXPECT_NE(side.find("\"samples\": " + std::to_string(fs::file_size(cu8) / 2) + ","), std::string::npos) << n;
    // Writes are numbered from 0, so number n was reached, and failed, only if more than n were
    // made.
    const bool failed = rig.fs->writes > n;
    EXPECT_EQ(rig.manual->load(), !failed) << n;
    // The way out of the loop: n has passed the last write, so this round ran undisturbed and the
    // file must be complete.
    if (!failed) {
      EXPECT_EQ(fs::file_size(cu8), kIqWriteBuffer + 10 + 5 * 300 * 1024 + 10 + 2 * kIqWriteBuffer);
      break;
    }
  }
}

TEST(IqWriter, LargeWritesGoStraightToTheFile) {
  Rig rig;
  rig.start(bytes_of(kIqWriteBuffer, 1));
  EXPECT_EQ(rig.fs->write_sizes, std::vector<std::size_t>{kIqWriteBuffer});
  // Filling the buffer to its last byte doesn't empty it; that happens when the next byte finds no
  // room.
  rig.chunk(bytes_of(kIqWriteBuffer - 1, 2));  // fits exactly
  rig.chunk(bytes_of(1, 3));
  EXPECT_EQ(rig.fs->write_sizes, std::vector<std::size_t>{kIqWriteBuffer});
  rig.chunk(bytes_of(1, 4));  // the full buffer goes out first
  // One byte is waiting in the buffer, so it has to go out first to keep the order. The big chunk
  // then skips the buffer, which gives the sizes 1 and kIqWriteBuffer at the end of the list.
  rig.chunk(bytes_of(kIqWriteBuffer, 5));
  rig.stop();
  EXPECT_EQ(rig.fs->write_sizes,
            (std::vector<std::size_t>{kIqWriteBuffer, kIqWriteBuffer, 1, kIqWriteBuffer}));
  EXPECT_EQ(fs::file_size(rig.iq(kStem + ".cu8")), 3 * kIqWriteBuffer + 1);
}

TEST(IqWriter, FlushOrSideFileFailureIsReportedAndTheRecordingStays) {
  {
    Rig rig;
    rig.fs->failing_flushes.insert(0);
    rig.start(bytes_of(8, 1));
    // This chunk asks for no report, so the first flush of the file is the one at the Stop, and
    // that is the one set to fail.
    rig.chunk(bytes_of(8, 2));
    rig.stop();
    ASSERT_EQ(rig.reports->size(), 3u);
    EXPECT_EQ(failure((*rig.reports)[1]).path, rig.iq(kStem + ".cu8").string());
    EXPECT_FALSE(progress((*rig.reports)[2]).recording);
    EXPECT_FALSE(rig.manual->load());
    // The bytes went out before the flush failed.
    EXPECT_NE(read_file(rig.iq(kStem + ".json")).find("\"samples\": 8,"), std::string::npos);
  }
  {
    Rig rig;
    // The side file is written once at the start and again at the Stop, and both fail here. The
    // listener hears of it a single time, and the samples are kept.
    rig.fs->failing_whole = {0, 1};  // at the start and at the stop: told once
    rig.start(bytes_of(8, 1));
    rig.stop();
    ASSERT_EQ(rig.reports->size(), 3u);
    EXPECT_EQ(failure((*rig.reports)[1]).path, rig.iq(kStem + ".json").string());
    EXPECT_EQ(failure((*rig.reports)[1]).message, "No space left on device (os error 28)");
    EXPECT_FALSE(progress((*rig.reports)[2]).recording);
    EXPECT_EQ(fs::file_size(rig.iq(kStem + ".cu8")), 8u);
    EXPECT_FALSE(fs::exists(rig.iq(kStem + ".json")));
    EXPECT_TRUE(rig.manual->load());  // only a recording failure switches recording off
  }
}

// A recording cut short (the program killed, the machine off) is playable as far as its last second.
TEST(IqWriter, SideFileIsThereWhileRecordingAndFollowsTheBytesOnDisk) {
  Rig rig;
  const fs::path cu8 = rig.iq(kStem + ".cu8"), side = rig.iq(kStem + ".json");
  const auto samples_in = [&] {
    auto player = sdr::open_cu8(cu8);
    EXPECT_TRUE(player) << (player ? "" : player.error().message);
    const std::string text = read_file(side);
    const auto at = text.find("\"samples\": ");
    // The key with its quotes, colon and space is 11 characters long, and stoull stops at the
    // comma after the number. A missing key gives the largest value, which matches no expected
    // count.
    return at == std::string::npos ? ~0ull : std::stoull(text.substr(at + 11));
  };
  rig.start(bytes_of(6, 1));
  EXPECT_EQ(samples_in(), 0u);  // the pre-roll is still in the buffer
  rig.chunk(bytes_of(100, 2), 1, true);  // a second's worth: out to the file, the side file after it
  EXPECT_EQ(fs::file_size(cu8), 106u);
  EXPECT_EQ(samples_in(), 53u);
  rig.chunk(bytes_of(300, 3), 1, false);  // buffered: the side file stays true to the disk
  EXPECT_EQ(fs::file_size(cu8), 106u);
  EXPECT_EQ(samples_in(), 53u);
  // Brings out the 300 buffered bytes along with its own 50: 106 + 300 + 50 = 456 bytes, or 228
  // samples. The data goes to the file before the side file is renewed, so the side file never
  // promises more than is there.
  rig.chunk(bytes_of(50, 4), 2, true);
  EXPECT_EQ(fs::file_size(cu8), 456u);
  EXPECT_EQ(samples_in(), 228u);
  EXPECT_NE(read_file(side).find("\"dropped_chunks\": 2\n"), std::string::npos) << read_file(side);
  EXPECT_EQ(rig.files(), 2u);  // no temporary file stays beside them
  // Nothing is buffered any more, so the Stop leaves the sample count alone and only brings the
  // final details, such as the changed gain.
  rig.stop(2, true);
  EXPECT_NE(read_file(side).find("\"gain_changed\": true,"), std::string::npos);
  EXPECT_EQ(samples_in(), 228u);
}

TEST(IqWriter, StopWithoutRecordingDoesNothing) {
  Rig rig;
  rig.stop(3);
  rig.chunk(bytes_of(4, 1), 0, true);
  EXPECT_TRUE(rig.reports->empty());
  EXPECT_EQ(rig.files(), 0u);
  // Not even the output folder is made without a Start.
  EXPECT_EQ(rig.fs->dirs, 0);
}

TEST(IqWriter, StartsTakenCountDownAndNeverBelowZero) {
  Rig rig;
  // The messages are handed over directly here, because Rig::start would raise the count itself.
  rig.shared->pending_starts = 2;
  IqWriterMessage::Start s;
  s.time = start_time();
  handle_iq_message(rig.state, IqWriterMessage{s});
  EXPECT_EQ(rig.shared->pending_starts.load(), 1u);
  rig.stop();
  // Sets up a Start that nobody counted. Taking it must leave 0, as a count going below that would
  // make the reader see starts still waiting.
  rig.shared->pending_starts = 0;
  handle_iq_message(rig.state, IqWriterMessage{s});
  EXPECT_EQ(rig.shared->pending_starts.load(), 0u);
  // A Start while one is open (the reader never sends it so) finishes the open one with its side file.
  rig.chunk(bytes_of(10, 1), 3);
  handle_iq_message(rig.state, IqWriterMessage{s});
  // The second recording took _2, since the first still holds the plain name. With no Stop to
  // bring a final total, the 3 dropped chunks are those told by its last chunk.
  const std::string side = read_file(rig.iq(kStem + "_2.json"));
  EXPECT_NE(side.find("\"samples\": 5,"), std::string::npos) << side;
  EXPECT_NE(side.find("\"dropped_chunks\": 3\n"), std::string::npos) << side;
  EXPECT_TRUE(fs::exists(rig.iq(kStem + "_3.cu8")));
}

// The side file replaces one already there (a second recording of the same name after the first was removed).
TEST(IqWriter, SideFileReplacesAnOldOne) {
  Rig rig;
  fs::create_directories(rig.out / "iq");
  // Only an existing `.cu8` makes a name count as taken, so the recording gets the plain name and
  // this old side file with it. The old text is longer than the new one; any of it left over would
  // keep the result from being read as JSON.
  std::ofstream(rig.iq(kStem + ".json")) << std::string(5000, 'x');
  rig.start(bytes_of(2, 1));
  rig.stop();
  auto text = sdr::read_sidecar(read_file(rig.iq(kStem + ".json")));
  ASSERT_TRUE(text);
  EXPECT_EQ(text->sample_rate, 2'400'000.0);
}

// Before: a queue closed with a recording open left a `.cu8` without side file, which the player refuses.
TEST(IqWriter, QueueClosedWithRecordingOpenStillWritesTheSideFile) {
  Rig rig;
  auto q = IqWriterQueue(8);
  IqWriterMessage::Start s;
  s.preroll = bytes_of(4, 1);
  s.time = start_time();
  // Counted by hand, as the sender does when it puts a Start in the queue.
  rig.shared->pending_starts = 1;
  ASSERT_TRUE(q.sender.try_send(IqWriterMessage{std::move(s)}));
  ASSERT_TRUE(q.sender.try_send(IqWriterMessage{IqWriterMessage::Chunk{bytes_of(20, 2), 2, false}}));
  ASSERT_TRUE(q.sender.try_send(IqWriterMessage{IqWriterMessage::Chunk{bytes_of(20, 3), 5, false}}));
  // The writer loop runs on this thread, so the queue is closed first to let it return. Messages
  // already queued are still handled: 4 + 20 + 20 = 44 bytes reach the file.
  q.sender.close();
  run_iq_writer(rig.state, q.receiver);

  const fs::path cu8 = rig.iq(kStem + ".cu8");
  EXPECT_EQ(fs::file_size(cu8), 44u);
  const std::string side = read_file(rig.iq(kStem + ".json"));
  EXPECT_NE(side.find("\"samples\": 22,"), std::string::npos) << side;
  EXPECT_NE(side.find("\"dropped_chunks\": 5\n"), std::string::npos) << side;
  // A gain normally arrives with the Stop. Without one, the side file keeps the gain the writer
  // was given when it was set up.
  EXPECT_NE(side.find("\"db\": 49.599998474121094"), std::string::npos) << side;  // the receiver's gain
  ASSERT_TRUE(sdr::open_cu8(cu8));
  EXPECT_FALSE(progress(rig.reports->back()).recording);
  EXPECT_EQ(rig.fs->open_now, 0);
}

}  // namespace
}  // namespace orvek::engine
