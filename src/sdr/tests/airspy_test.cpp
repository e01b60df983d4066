// The Airspy binding and source: where the library is looked for and how each failure reads, the return-code
// table, the opening's checks and steps in order on the stand-in library (with its real streaming thread), the
// read with its conversion, counters, queue, stop and stream end, gain changes, the end of a source, a seeded
// storm of transfer records through the callback; then Debian's libairspy by soname with no receiver attached.

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "base/build_paths.h"
#include "base/clock.h"
#include "base/log.h"
#include "sdr/airspy/ffi.h"
#include "sdr/airspy/source.h"
#include "sdr/conditioner.h"
#include "sdr/open_source.h"
#include "sdr/tests/fake_libairspy/fake_airspy.h"

namespace orvek::sdr {
namespace {

namespace fs = std::filesystem;
using testing::FakeAirspy;

// The same number appears in three forms below: this literal, the 16-digit text kSerialText, and
// decimal 81985529216486895 in the recorded airspy_open_sn call. Its top hex digit is 0, so the
// 15-digit text 123456789abcdef names the same device.
constexpr std::uint64_t kSerial = 0x0123456789abcdefull;
const std::string kSerialText = "0123456789ABCDEF";
const std::string kFake = build_paths::fake_airspy;
const std::string kPartial = build_paths::fake_airspy_partial;

// mkdtemp rewrites the XXXXXX in place, so it needs the writable buffer of templ and not a
// temporary. The caller removes the directory itself; an ASSERT that fails first leaves it behind.
std::string a_temp_dir() {
  std::string templ = (fs::temp_directory_path() / "airspy_XXXXXX").string();
  if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp");
  return templ;
}

// ---- the binding ----

TEST(AirspyBinding, AnOverrideMustBeAnAbsolutePathAndNothingElseIsTried) {
  // Each of these would load Debian's library by soname if the search went on.
  for (const char* value : {"", "libairspy.so.0", "airspy.dll", "./libairspy.so.0", "lib/libairspy.so.0"}) {
    // The candidate list holds a soname that can load, so a search that went past the rejected
    // value would succeed and trip the ASSERT_FALSE below.
    const auto r = load_airspy_library(value, std::array<std::string, 1>{kAirspySoname});
    ASSERT_FALSE(r) << value;
    EXPECT_EQ(r.error(), (IoError{IoErrorKind::invalid_input, "ORVEK_AIRSPY_LIB はライブラリのフルパスで指定する"}))
        << value;
  }
}

TEST(AirspyBinding, OverrideFailuresKeepTheirKindAndNameThePath) {
  const std::string dir = a_temp_dir();
  const std::string missing = dir + "/none/libairspy.so.0";
  const std::string text_file = dir + "/not-a-library.so";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before dlopen looks at it.
  std::ofstream(text_file) << "not an ELF file\n";
  // A candidate is offered in each call of this test, so the three failures also show that a set
  // override is final and never falls back to the search.
  const std::array<std::string, 1> soname{kAirspySoname};

  auto r = load_airspy_library(missing.c_str(), soname);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoErrorKind::not_found);
  // The path twice: the variable's value, then the file the loader failed on; then dlerror's own text.
  EXPECT_EQ(r.error().message, "ORVEK_AIRSPY_LIB=" + missing + ": " + missing + ": dlopen failed: " + missing +
                                   ": cannot open shared object file: No such file or directory");

  r = load_airspy_library(text_file.c_str(), soname);
  ASSERT_FALSE(r);
  // The file exists but cannot be loaded, so the kind is other and not not_found. Only the start
  // of the message is compared, because the rest is the loader's own wording.
  EXPECT_EQ(r.error().kind, IoErrorKind::other);
  EXPECT_TRUE(r.error().message.starts_with("ORVEK_AIRSPY_LIB=" + text_file + ": " + text_file + ": dlopen failed: "))
      << r.error().message;

  r = load_airspy_library(kPartial.c_str(), soname);
  ASSERT_FALSE(r);
  // A missing symbol is reported with the path once, unlike a failed dlopen, whose own message
  // names the file again.
  EXPECT_EQ(r.error(), (IoError{IoErrorKind::other, "ORVEK_AIRSPY_LIB=" + kPartial + ": dlsym failed: airspy_is_streaming"}));

  r = load_airspy_library(kFake.c_str(), soname);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_STREQ(r->airspy_error_name(kAirspyNotFound), "fake: not found");
  // Loaded locally: its symbols do not leak into the process's global scope.
  EXPECT_EQ(dlsym(RTLD_DEFAULT, "fake_airspy_reset"), nullptr);
  fs::remove_all(dir);
}

TEST(AirspyBinding, TheSearchGoesOnOnlyPastMissingCandidates) {
  const std::string dir = a_temp_dir();
  const std::string broken = dir + "/broken.so";
  std::ofstream(broken) << "x";
  // One search: the candidates in the order they are tried, and the error expected when none
  // loads. In the row with an empty text the kind is not looked at.
  struct Case {
    std::vector<std::string> candidates;
    IoErrorKind kind;
    std::string text;  // empty: the stand-in library loads
  };
  const std::string nope = "libnot-installed-anywhere.so.0";
  // This tail is repeated for each missing candidate. With two of them the expected message is the
  // hint, then the first tail, then " / ", then the second, so a user sees every place that was
  // tried.
  const std::string nope_text = nope + ": dlopen failed: " + nope + ": cannot open shared object file: No such file or directory";
  const std::string gone = dir + "/gone.so";
  const std::string gone_text = gone + ": dlopen failed: " + gone + ": cannot open shared object file: No such file or directory";
  const Case cases[] = {
      {{}, IoErrorKind::not_found, "libairspy を導入するか ORVEK_AIRSPY_LIB で指定する: "},
      {{nope}, IoErrorKind::not_found, "libairspy を導入するか ORVEK_AIRSPY_LIB で指定する: " + nope_text},
      {{nope, gone}, IoErrorKind::not_found,
       "libairspy を導入するか ORVEK_AIRSPY_LIB で指定する: " + nope_text + " / " + gone_text},
      {{nope, kFake}, IoErrorKind::other, ""},
      // A library that lacks an entry point stops the search, even with a complete one after it.
      {{kPartial, kFake}, IoErrorKind::other, "libairspy を読み込めない（" + kPartial + "）: dlsym failed: airspy_is_streaming"},
  };
  for (const Case& c : cases) {
    // A null first argument means that no override is given, which is what lets the candidate list
    // be used at all.
    const auto r = load_airspy_library(nullptr, c.candidates);
    if (c.text.empty()) {
      EXPECT_TRUE(r) << r.error().message;
      continue;
    }
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), (IoError{c.kind, c.text}));
  }
  // A file that is present but unloadable is an error of its own: the kind is other and the
  // message names that file, where a missing file would give not_found and the installation hint.
  const auto r = load_airspy_library(nullptr, std::array<std::string, 1>{broken});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoErrorKind::other);
  EXPECT_TRUE(r.error().message.starts_with("libairspy を読み込めない（" + broken + "）: " + broken + ": dlopen failed: "))
      << r.error().message;
  fs::remove_all(dir);
}

TEST(AirspyBinding, TheCellKeepsItsFirstOutcome) {
  // The cell runs a loader on the first get only. Here the first loader fails, and the two later
  // calls with a working loader still return the stored error, so loads stays at 1.
  LibraryCell<int> failed;
  int loads = 0;
  auto fail = [&]() -> IoResult<int> {
    ++loads;
    return std::unexpected(IoError{IoErrorKind::not_found, "まだ無い"});
  };
  auto succeed = [&]() -> IoResult<int> {
    ++loads;
    return 7;
  };
  for (int k = 0; k < 3; ++k) {
    // Installing the library later does not help until a restart.
    auto r = k == 0 ? failed.get(fail) : failed.get(succeed);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (IoError{IoErrorKind::not_found, "まだ無い"}));
  }
  EXPECT_EQ(loads, 1);
  LibraryCell<int> loaded;
  // The first star unwraps the result and the second follows the handle to the stored value.
  EXPECT_EQ(**loaded.get(succeed), 7);
  // Both calls must yield the same handle to the one stored value. The failing loader passed here
  // is never run, so loads ends at 2: one for the failed cell and one for this one.
  EXPECT_EQ(*loaded.get(fail), *loaded.get(succeed));
  EXPECT_EQ(loads, 2);
}

// Checks how a library code becomes an IoError: the code picks the kind, and the text is made of
// the step, the library's name for the code and the number. Codes without a kind of their own
// become other, and the -4242 row expects two U+FFFD characters inside the name.
TEST(AirspyBinding, ReturnCodes) {
  const auto name = FakeAirspy::get().lib().airspy_error_name;
  struct Case {
    int code;
    IoErrorKind kind;
    std::string text;
  };
  const Case cases[] = {
      {-6, IoErrorKind::resource_busy, "Airspy open: fake: busy (-6)"},
      {-5, IoErrorKind::not_found, "Airspy open: fake: not found (-5)"},
      {-2, IoErrorKind::invalid_input, "Airspy open: fake: invalid parameter (-2)"},
      {1, IoErrorKind::other, "Airspy open: fake: true (1)"},  // the library's true is still an error here
      {-1000, IoErrorKind::other, "Airspy open: fake: usb failed (-1000)"},
      {-7777, IoErrorKind::other, "Airspy open: unknown (-7777)"},  // no name for the code
      {-4242, IoErrorKind::other, "Airspy open: fake: bad \uFFFD\uFFFD name (-4242)"},
  };
  // Zero is the only success here; even the positive code 1 in the table is an error.
  EXPECT_TRUE(airspy_check(name, "open", 0));
  for (const Case& c : cases) {
    const auto r = airspy_check(name, "open", c.code);
    ASSERT_FALSE(r) << c.code;
    EXPECT_EQ(r.error(), (IoError{c.kind, c.text}));
  }
}

// ---- the source on the stand-in library ----

// A clock whose sleeps advance it at once; the stop flag is set at the given sleep.
class StoppingClock final : public MonotonicClock {
 public:
  time_point now() const override { return inner_.now(); }
  void sleep_for(std::chrono::nanoseconds d) override {
    // The count is raised before the comparison, so stop_at(7, flag) fires on the seventh sleep,
    // and the default of 0 can never match.
    if (++sleeps_ == stop_at_ && flag_) {
      flag_->store(true);
      // Taken before the clock advances, so now() - stopped_at() includes the very sleep in which
      // the flag was set.
      stopped_at_ = inner_.now();
    }
    inner_.sleep_for(d);
  }
  // The number counts from the clock's construction, not from this call, so sleeps made earlier by
  // an opening would count towards it.
  void stop_at(std::uint64_t sleep, std::shared_ptr<std::atomic<bool>> flag) {
    stop_at_ = sleep;
    flag_ = std::move(flag);
  }
  time_point stopped_at() const { return stopped_at_; }

 private:
  FakeMonotonicClock inner_;
  std::uint64_t sleeps_ = 0, stop_at_ = 0;
  std::shared_ptr<std::atomic<bool>> flag_;
  time_point stopped_at_{};
};

// Samples are interleaved as I, Q, I, Q, so the vector holds two floats per sample and sample k
// starts at index 2 * k.
std::vector<float> constant_iq(std::size_t samples, float i, float q) {
  std::vector<float> v(2 * samples);
  for (std::size_t k = 0; k < samples; ++k) {
    v[2 * k] = i;
    v[2 * k + 1] = q;
  }
  return v;
}

// Values stay within half of full scale, so noise never counts as clipped. Tests compare the
// output with this same vector, so they do not depend on the exact numbers the distribution
// yields.
std::vector<float> noise_iq(std::size_t samples, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-0.5f, 0.5f);
  std::vector<float> v(2 * samples);
  for (float& x : v) x = u(rng);
  return v;
}

// Opens sources on the process-wide fake library with a registry and a clock of its own. Since the
// fake is shared between tests, it is reset both before and after each one. A source reports its
// end to serials_, so it must be destroyed before the fixture.
class Airspy : public ::testing::Test {
 protected:
  // Tests with a table call this again by hand to start each case afresh. It restores the fake and
  // most of params_, but not params_.ppm, serials_, clock_, library_asked_ or ring_, which carry
  // over from one case to the next.
  void SetUp() override {
    log::set_console(log::Console::None);
    fake().reset();
    // Two rates make the choice visible: a wanted 2.5 MHz is met directly, while 1 MHz has to come
    // from 10 MHz divided by 10, since 2.5 is not a whole multiple of 1.
    fake().add(kSerial, {10'000'000, 2'500'000});
    params_.serial = kSerialText;
    params_.center_hz = 150'000'000;
    params_.sample_rate = 2'500'000;
    // In order: LNA 5, mixer 6, VGA 7, LNA AGC on, mixer AGC off. The five values differ enough
    // for a swapped pair of gains to show in the recorded calls.
    params_.gain = {5, 6, 7, true, false};
    params_.bias_t = true;
  }
  void TearDown() override {
    fake().reset();
    log::set_console(log::Console::Stderr);
  }

  static FakeAirspy& fake() { return FakeAirspy::get(); }
  IoResult<std::unique_ptr<IqSource>> open() {
    // The library is handed over as a function and not as a value, so library_asked_ can prove
    // that bad settings are refused before anyone asks for the library.
    return open_airspy(params_, [this] {
      ++library_asked_;
      return fake().library()();
    }, serials_, clock_);
  }
  // Reports a failed opening and returns null, so callers must ASSERT the pointer before they use
  // it. The streamed error() is evaluated only when the expectation fails, as it must be, because
  // a successful result has no error.
  std::unique_ptr<IqSource> open_ok() {
    auto s = open();
    EXPECT_TRUE(s.has_value()) << s.error().message;
    return s ? std::move(*s) : nullptr;
  }
  // Matches by prefix, so a bare function name counts its calls with whatever arguments, and a
  // name with its argument counts that exact setting.
  std::size_t count_calls(std::string_view prefix) const {
    const auto calls = fake().calls();
    return static_cast<std::size_t>(
        std::count_if(calls.begin(), calls.end(), [&](const std::string& c) { return c.starts_with(prefix); }));
  }

  AirspyOpenParams params_;
  AirspySerials serials_;
  StoppingClock clock_;
  // Number of times an opening asked for the library; it adds up over all openings of one test.
  int library_asked_ = 0;
  log::RingSink ring_{4096};
};

TEST_F(Airspy, SettingsAreCheckedInOrderBeforeTheLibraryIsAsked) {
  struct Case {
    config::AirspyGain gain;
    std::string serial;
    std::uint64_t center;
    double ppm;
    std::uint32_t rate;
    std::string text;
  };
  const std::string gains = "Airspy のゲインは LNA 0〜14、MIX / VGA 0〜15 の段数で指定する";
  const std::string serial = "Airspy の serial は 1〜16 桁の 16 進数で指定する";
  const std::string range = "Airspy の周波数・ppm・サンプルレートが範囲外";
  const std::string tuned = "Airspy の ppm 補正後の周波数が範囲外";
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Every gain at its upper limit, so the rows that use it can fail only for their serial,
  // frequency, ppm or rate.
  const config::AirspyGain ok{14, 15, 15, false, false};
  // The first row breaks everything at once and must still report the gains, which fixes the gain
  // as the first check. The last two rows have a centre and a ppm that are each allowed, and fail
  // only on the corrected frequency: 1,750,000,000 / (1 - 0.000001) is about 1,750,001,750 Hz,
  // above the limit.
  const Case cases[] = {
      {{15, 0, 0, false, false}, "not hex", 0, nan, 0, gains},  // the gain before the serial
      {{0, 16, 0, false, false}, kSerialText, 150'000'000, 0, 2'500'000, gains},
      {{0, 0, 16, false, false}, kSerialText, 150'000'000, 0, 2'500'000, gains},
      {ok, "0x0123", 150'000'000, 0, 2'500'000, serial},
      {ok, "", 150'000'000, 0, 2'500'000, serial},
      {ok, "  ", 150'000'000, 0, 2'500'000, serial},
      {ok, "00123456789abcdef", 150'000'000, 0, 2'500'000, serial},  // 17 digits
      {ok, "12 34", 150'000'000, 0, 2'500'000, serial},
      {ok, "12g4", 150'000'000, 0, 2'500'000, serial},
      {ok, "-1", 150'000'000, 0, 2'500'000, serial},
      {ok, "1", 23'999'999, 0, 2'500'000, range},
      {ok, "1", 1'750'000'001, 0, 2'500'000, range},
      {ok, "1", 150'000'000, 1000.5, 2'500'000, range},
      {ok, "1", 150'000'000, -1000.5, 2'500'000, range},
      {ok, "1", 150'000'000, nan, 2'500'000, range},
      {ok, "1", 150'000'000, inf, 2'500'000, range},
      {ok, "1", 150'000'000, 0, 0, range},
      {ok, "1", 24'000'000, 1, 2'500'000, tuned},  // 23,999,976 Hz
      {ok, "1", 1'750'000'000, -1, 2'500'000, tuned},
  };
  for (const Case& c : cases) {
    params_.gain = c.gain;
    params_.serial = c.serial;
    params_.center_hz = c.center;
    params_.ppm = c.ppm;
    params_.sample_rate = c.rate;
    const auto r = open();
    ASSERT_FALSE(r) << c.text << " / " << c.serial << " " << c.center << " " << c.ppm;
    EXPECT_EQ(r.error(), (IoError{IoErrorKind::invalid_input, c.text})) << c.serial << " " << c.center << " " << c.ppm;
  }
  // Checked once after the loop, so it covers every row: none reached the library provider or a
  // library call.
  EXPECT_EQ(library_asked_, 0);
  EXPECT_TRUE(fake().calls().empty());
}

TEST_F(Airspy, SettingsAtTheirLimitsOpen) {
  struct Case {
    std::string serial;
    std::uint64_t center;
    double ppm;
    std::string tune_call;
  };
  // The tuned frequency is centre / (1 + ppm / 1,000,000), rounded to the nearest hertz. At 1000
  // ppm, 150,000,000 / 1.001 is 149,850,149.85 and gives 149850150, where cutting off the fraction
  // would give 149850149.
  const Case cases[] = {
      {" \t0123456789abcdef\n", 24'000'000, 0, "airspy_set_freq 24000000"},
      {"0123456789ABCDEF", 1'750'000'000, 0, "airspy_set_freq 1750000000"},
      {"123456789abcdef", 24'000'000, -1, "airspy_set_freq 24000024"},  // 15 digits; a leading 0 is implied
      {"0123456789abcdef", 150'000'000, 1.5, "airspy_set_freq 149999775"},
      {"0123456789abcdef", 150'000'000, 1000, "airspy_set_freq 149850150"},
      {"0123456789abcdef", 150'000'000, -1000, "airspy_set_freq 150150150"},
  };
  // A leading zero does not change a number, so this is kSerial again, now with 10 MHz as its only
  // rate. The loop therefore asks for 10 MHz.
  fake().add(0x123456789abcdefull, {10'000'000});
  params_.gain = {14, 15, 15, false, false};
  for (const Case& c : cases) {
    // The previous round's source was destroyed at the end of its loop body, which freed the
    // serial for this opening and recorded a close; clearing here drops that close and the older
    // tuning calls.
    fake().clear_calls();
    params_.serial = c.serial;
    params_.center_hz = c.center;
    params_.ppm = c.ppm;
    params_.sample_rate = 10'000'000;
    auto s = open();
    ASSERT_TRUE(s) << c.serial << ": " << s.error().message;
    const auto calls = fake().calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), c.tune_call), calls.end()) << c.tune_call;
  }
}

TEST_F(Airspy, TheOpeningStepsInOrderAndTheEnd) {
  params_.sample_rate = 1'000'000;
  params_.ppm = 1.5;
  {
    auto s = open_ok();
    ASSERT_TRUE(s);
    // The order matters as much as the calls. The rates are asked for twice, first with 0 for
    // their number and then with 2 for the list. Both AGCs go off before the manual gains are
    // written and get their wanted state afterwards, and reception starts only when every setting
    // is in place.
    EXPECT_EQ(fake().calls(), (std::vector<std::string>{
                                  "airspy_open_sn 81985529216486895",
                                  "airspy_set_sample_type 0",
                                  "airspy_get_samplerates 0",
                                  "airspy_get_samplerates 2",
                                  "airspy_set_samplerate 10000000",  // 1 MHz from 10 MHz by 10
                                  "airspy_set_freq 149999775",
                                  "airspy_set_rf_bias 1",
                                  "airspy_set_lna_agc 0",
                                  "airspy_set_mixer_agc 0",
                                  "airspy_set_lna_gain 5",
                                  "airspy_set_mixer_gain 6",
                                  "airspy_set_vga_gain 7",
                                  "airspy_set_lna_agc 1",
                                  "airspy_set_mixer_agc 0",
                                  "airspy_start_rx",
                              }));
    // The serial is registered while the source lives; the check after the scope shows its
    // destructor taking the entry out again.
    EXPECT_EQ(serials_.snapshot(), std::vector<std::uint64_t>{kSerial});
    EXPECT_EQ(s->sample_rate_hz(), 1'000'000);
    EXPECT_EQ(s->center_freq_hz(), 150'000'000);  // the configured centre, not the corrected tuning
    EXPECT_EQ(s->gain_steps(), (GainSteps{GainSteps::Airspy{}}));
    EXPECT_EQ(s->dropped_total(), 0u);
    EXPECT_EQ(s->counters(), SourceCounters{});
    EXPECT_EQ(ring_.texts(kAirspySourceLogTarget),
              std::vector<std::string>{"Airspy: serial=0123456789ABCDEF rate=1000000（ハード 10000000） tune=149999775Hz"
                                       "（中心 150000000Hz, 1.5ppm） gain=AirspyGain { lna: 5, mixer: 6, vga: 7, "
                                       "lna_agc: true, mixer_agc: false } bias_t=true"});
    // Drops the opening's calls, so what is recorded after the scope comes from the destructor
    // alone.
    fake().clear_calls();
  }
  // Closed once; a transfer completing during the close still found the context and the queue (callback 0).
  EXPECT_EQ(fake().calls(), std::vector<std::string>{"airspy_close (callback 0)"});
  EXPECT_TRUE(serials_.snapshot().empty());
}

TEST_F(Airspy, EveryFailureAfterTheOpenClosesAndUnregisters) {
  struct Case {
    std::string call;
    int code;
    IoErrorKind kind;
    std::string text;
  };
  // One row for each library call after the open, in the order of the opening. The name with
  // "count" fails the first query of the rates, the bare name the query of the list. The two AGC
  // rows hit the switching off before the manual gains, hence their texts.
  const Case cases[] = {
      {"airspy_set_sample_type", -2, IoErrorKind::invalid_input, "Airspy サンプル形式: fake: invalid parameter (-2)"},
      {"airspy_get_samplerates count", -1000, IoErrorKind::other, "Airspy サンプルレート数: fake: usb failed (-1000)"},
      {"airspy_get_samplerates", -1000, IoErrorKind::other, "Airspy サンプルレート一覧: fake: usb failed (-1000)"},
      {"airspy_set_samplerate", -2, IoErrorKind::invalid_input, "Airspy サンプルレート: fake: invalid parameter (-2)"},
      {"airspy_set_freq", -2, IoErrorKind::invalid_input, "Airspy 周波数: fake: invalid parameter (-2)"},
      {"airspy_set_rf_bias", -1000, IoErrorKind::other, "Airspy バイアス T: fake: usb failed (-1000)"},
      {"airspy_set_lna_agc", -1000, IoErrorKind::other, "Airspy LNA AGC 停止: fake: usb failed (-1000)"},
      {"airspy_set_mixer_agc", -1000, IoErrorKind::other, "Airspy MIX AGC 停止: fake: usb failed (-1000)"},
      {"airspy_set_lna_gain", -1000, IoErrorKind::other, "Airspy LNA ゲイン: fake: usb failed (-1000)"},
      {"airspy_set_mixer_gain", -1000, IoErrorKind::other, "Airspy MIX ゲイン: fake: usb failed (-1000)"},
      {"airspy_set_vga_gain", -1000, IoErrorKind::other, "Airspy VGA ゲイン: fake: usb failed (-1000)"},
      {"airspy_start_rx", -6, IoErrorKind::resource_busy, "Airspy 受信開始: fake: busy (-6)"},
  };
  for (const Case& c : cases) {
    // Clears the failure and the calls of the previous row; without it the count of closes below
    // would grow with every row.
    SetUp();
    fake().fail(c.call, c.code);
    const auto r = open();
    ASSERT_FALSE(r) << c.call;
    EXPECT_EQ(r.error(), (IoError{c.kind, c.text}));
    EXPECT_EQ(count_calls("airspy_close"), 1u) << c.call;
    // The first 12 characters are the function's name without the note on the callback. Being last
    // shows that the device is not touched again after its close.
    EXPECT_EQ(fake().calls().back().substr(0, 12), "airspy_close") << c.call;
    EXPECT_TRUE(serials_.snapshot().empty()) << c.call;
  }
}

TEST_F(Airspy, OpenFailuresLeaveNothingOpen) {
  fake().fail("airspy_open_sn", -6);
  auto r = open();
  EXPECT_EQ(r.error(), (IoError{IoErrorKind::resource_busy, "Airspy open: fake: busy (-6)"}));
  SetUp();
  // A well-formed serial that the fake does not have: it passes the settings check, and the
  // library itself answers that the device is not found.
  params_.serial = "42";
  r = open();
  EXPECT_EQ(r.error(), (IoError{IoErrorKind::not_found, "Airspy open: fake: not found (-5)"}));
  SetUp();
  // The library reports success but hands back no device. That must be an error of its own, and
  // there is no handle to close.
  fake().open_null(true);
  r = open();
  EXPECT_EQ(r.error(), (IoError{IoErrorKind::other, "Airspy open が NULL を返した"}));
  // SetUp has cleared the calls since the earlier failures, so this covers the null handle only.
  EXPECT_EQ(count_calls("airspy_close"), 0u);
  EXPECT_TRUE(serials_.snapshot().empty());

  // A library that failed to load: its error unchanged, and no registry entry.
  const auto missing = open_airspy(params_, [] {
    // The provider's error must come back as it is, with no "Airspy open" in front, because no
    // library call was made.
    return IoResult<const AirspyLib*>(std::unexpected(IoError{IoErrorKind::not_found, "libairspy を導入するか…"}));
  }, serials_, clock_);
  EXPECT_EQ(missing.error(), (IoError{IoErrorKind::not_found, "libairspy を導入するか…"}));
  EXPECT_TRUE(serials_.snapshot().empty());
}

TEST_F(Airspy, RateListsThatCannotBeUsed) {
  struct Case {
    std::vector<std::uint32_t> rates;
    int reported;  // the count query's answer; -1 the list's own
    std::uint32_t wanted;
    IoErrorKind kind;
    std::string text;
  };
  // The first three rows lie about the count: 0, 300 and 257, the last just past the accepted 256.
  // The final row has sound rates but asks for 20 MHz from a device that offers at most 10 MHz, so
  // the request is at fault and the kind is invalid_input.
  const Case cases[] = {
      {{10'000'000}, 0, 2'500'000, IoErrorKind::other, "Airspy のサンプルレート数が不正"},
      {{10'000'000}, 300, 2'500'000, IoErrorKind::other, "Airspy のサンプルレート数が不正"},
      {{10'000'000}, 257, 2'500'000, IoErrorKind::other, "Airspy のサンプルレート数が不正"},
      // 256 is a count it accepts; the rates the library did not fill stay 0.
      {{10'000'000}, 256, 2'500'000, IoErrorKind::other, "Airspy が 0 Hz のサンプルレートを返した"},
      {{10'000'000, 0}, -1, 2'500'000, IoErrorKind::other, "Airspy が 0 Hz のサンプルレートを返した"},
      {{10'000'000, 2'500'000}, -1, 20'000'000, IoErrorKind::invalid_input, "Airspy はこのサンプルレートへ変換できない"},
  };
  for (const Case& c : cases) {
    SetUp();
    // Replaces the rates that SetUp gave this serial.
    fake().add(kSerial, c.rates);
    fake().set_rate_count(c.reported);
    params_.sample_rate = c.wanted;
    const auto r = open();
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), (IoError{c.kind, c.text}));
    EXPECT_EQ(count_calls("airspy_close"), 1u);
    EXPECT_TRUE(serials_.snapshot().empty());
  }
  // Each rate yields its own range in the order of the list, so index 1 belongs to 2.5 MHz.
  EXPECT_EQ(airspy_rate_ranges(std::vector<std::uint32_t>{10'000'000, 2'500'000}).at(1).min, 2'500'000);
}

TEST_F(Airspy, ASecondOpenOfOneSerialIsBusyWhileTheFirstRuns) {
  auto first = open_ok();
  ASSERT_TRUE(first);
  // Three spellings of one serial: upper case, lower case, and 15 digits between spaces. The
  // registry compares the parsed numbers, and the message prints the number as 16 lower-case
  // digits however it was written.
  for (const std::string& text : std::vector<std::string>{kSerialText, "0123456789abcdef", " 123456789abcdef "}) {
    params_.serial = text;
    const auto second = open();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), (IoError{IoErrorKind::resource_busy, "Airspy 0123456789abcdef は使用中"}));
  }
  fake().add(0xabc, {2'500'000});
  params_.serial = "ABC";
  auto other_device = open_ok();
  params_.serial = "abc";
  EXPECT_EQ(open().error().message, "Airspy 0000000000000abc は使用中");
  // Four openings were refused and only the two successful ones reached the library, so the
  // registry is asked before the device.
  EXPECT_EQ(count_calls("airspy_open_sn"), 2u);
  // The snapshot is in ascending order of serial, not of opening: 0xabc was opened second and
  // comes first.
  EXPECT_EQ(serials_.snapshot(), (std::vector<std::uint64_t>{0xabc, kSerial}));

  // The first still delivers.
  ASSERT_EQ(fake().push(kSerial, constant_iq(kBlockSamples, 0.25f, -0.25f)), 0);
  // The fake delivers from its own thread, so the test waits here until the transfer has gone
  // through the callback.
  fake().wait_delivered(kSerial);
  IqBlock block;
  ASSERT_EQ(first->read_chunk(block).value(), kBlockSamples);
  EXPECT_EQ(block.back(), Iq(0.25f, -0.25f));
  first.reset();
  EXPECT_EQ(serials_.snapshot(), std::vector<std::uint64_t>{0xabc});
  params_.serial = kSerialText;
  // The serial can be opened again once its first source is gone. This source is a temporary and
  // closes at the end of the statement.
  EXPECT_TRUE(open_ok());
}

TEST_F(Airspy, AtTheDeviceRateBlocksPassThroughUnchangedAcrossTransfers) {
  auto s = open_ok();
  ASSERT_TRUE(s);
  EXPECT_EQ(count_calls("airspy_set_samplerate 2500000"), 1u);
  // Transfers that do not divide the block: the rest waits for the next read.
  const std::vector<float> all = noise_iq(kBlockSamples + 70'000, 5);
  // The sizes add up to 332,144 samples, one block of 262,144 plus 70,000. The first four make
  // 265,537, enough for the block with 3,393 left over, so the fifth transfer stays in the queue.
  const std::size_t sizes[] = {65'536, 100'000, 1, 100'000, 66'607};
  std::size_t at = 0;
  for (std::size_t n : sizes) {
    // Positions count samples while the vector counts floats, hence the factor 2 on both ends.
    ASSERT_EQ(fake().push(kSerial, std::vector<float>(all.begin() + 2 * at, all.begin() + 2 * (at + n))), 0);
    at += n;
  }
  ASSERT_EQ(at, kBlockSamples + 70'000);
  ASSERT_EQ(fake().wait_delivered(kSerial), 0);
  IqBlock block;
  ASSERT_EQ(s->read_chunk(block).value(), kBlockSamples);
  // Compares 64 positions spread over the block, which fall within all four transfers that hold 1
  // sample or more of it except the single-sample one; the last sample is checked separately
  // below.
  for (std::size_t k = 0; k < kBlockSamples; k += 4099)
    ASSERT_EQ(block[k], Iq(all[2 * k], all[2 * k + 1])) << k;
  EXPECT_EQ(block.back(), Iq(all[2 * kBlockSamples - 2], all[2 * kBlockSamples - 1]));
  // Samples are counted when a transfer is taken from the queue, not when they reach the caller:
  // 332,144 - 66,607 = 265,537, which includes the 3,393 still waiting for the next read.
  EXPECT_EQ(s->counters().converted, kBlockSamples + 70'000 - 66'607);  // the last transfer not yet taken
}

TEST_F(Airspy, AWantedRateBelowTheDevicesIsDecimated) {
  params_.sample_rate = 1'000'000;
  auto s = open_ok();
  ASSERT_TRUE(s);
  const std::vector<float> in = noise_iq(10 * kBlockSamples, 9);
  ASSERT_EQ(fake().push(kSerial, in), 0);  // one transfer of 2,621,440 samples, within the library's limit
  ASSERT_EQ(fake().wait_delivered(kSerial), 0);
  IqBlock block;
  ASSERT_EQ(s->read_chunk(block).value(), kBlockSamples);

  // A fresh conditioner with the same plan as the source's. Both start without history and see the
  // same input, so the results can be compared for exact equality.
  IqConditioner reference = build_conditioner(RatePlan{10'000'000, {Conversion::Decimate{10}}});
  std::vector<Iq> expected;
  condition_iq(reference, std::span(reinterpret_cast<const Iq*>(in.data()), in.size() / 2), expected);
  // 2,621,440 samples divided by 10 are exactly one block, so a single read returns all the output
  // there is.
  ASSERT_EQ(expected.size(), kBlockSamples);
  EXPECT_EQ(block, expected);
  // Counts the device's samples before decimation, ten times what the caller received.
  EXPECT_EQ(s->counters().converted, 10 * kBlockSamples);
}

TEST_F(Airspy, ClippingAndPeakAreCountedOnTheDevicesSamples) {
  auto s = open_ok();
  ASSERT_TRUE(s);
  std::vector<float> iq = constant_iq(kBlockSamples, 0.5f, -0.25f);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  iq[0] = 0.999f;            // clipped at 0.999
  iq[3] = -0.9989f;          // not
  iq[4] = 1.5f, iq[5] = 1.5f;  // once for both parts; the peak is capped at 1.0
  iq[7] = nan;               // counts for neither
  ASSERT_EQ(fake().push(kSerial, iq), 0);
  // The first transfer fills a block by itself, so this one is left whole for the second read and
  // its peak of 0.5 can be seen alone.
  ASSERT_EQ(fake().push(kSerial, constant_iq(kBlockSamples, 0.5f, -0.25f)), 0);
  fake().wait_delivered(kSerial);
  IqBlock block;
  ASSERT_TRUE(s->read_chunk(block));
  EXPECT_EQ(s->counters(), (SourceCounters{2, kBlockSamples, 1.0f}));
  ASSERT_TRUE(s->read_chunk(block));
  // Clipped and converted samples add up over the reads, while the peak starts again with each
  // one.
  EXPECT_EQ(s->counters(), (SourceCounters{2, 2 * kBlockSamples, 0.5f}));  // the peak of this read alone
}

TEST_F(Airspy, AMalformedTransferStopsTheStreamAndFailsTheNextRead) {
  struct Case {
    int count;
    int type;
    bool null_samples;
  };
  // In turn: two wrong sample types, a count one above the limit of 0x400000, a negative count,
  // and samples announced with a null pointer.
  const Case cases[] = {{16, 1, false}, {16, 3, false}, {0x400001, 0, false}, {-1, 0, false}, {16, 0, true}};
  for (const Case& c : cases) {
    SetUp();
    auto s = open_ok();
    ASSERT_TRUE(s);
    // The failure is reported at once, before a block still queued ahead of it.
    ASSERT_EQ(fake().push(kSerial, constant_iq(1000, 0.1f, 0.1f)), 0);
    ASSERT_EQ(fake().push_raw(kSerial, c.count, 0, c.type, c.null_samples), 0);
    // A -1 from the callback tells the library to stop streaming.
    EXPECT_EQ(fake().wait_delivered(kSerial), -1) << c.count << " " << c.type;
    IqBlock block;
    const auto r = s->read_chunk(block);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (IoError{IoErrorKind::other, "Airspy が不正な IQ ブロックを返した"}));
    EXPECT_TRUE(block.empty());
    // The 1000 good samples queued before the bad transfer were never taken, so they do not count
    // as converted.
    EXPECT_EQ(s->counters().converted, 0u);
  }
}

TEST_F(Airspy, AFullQueueOnlyCountsAndTimeoutsWhileStreamingAreTransient) {
  auto s = open_ok();
  ASSERT_TRUE(s);
  // Nothing reads meanwhile, so the queue fills at 16 blocks and the last 4 of the 20 are
  // discarded.
  for (int k = 0; k < 20; ++k) ASSERT_EQ(fake().push(kSerial, constant_iq(1000, 0.1f, 0.1f)), 0);
  ASSERT_EQ(fake().wait_delivered(kSerial), 0);  // the callback never stopped the stream for it
  EXPECT_EQ(s->dropped_total(), 4u);             // one per discarded block
  // A transfer after which the library reports its own losses: one more, however many samples.
  ASSERT_EQ(fake().push(kSerial, {}, 123456), 0);
  ASSERT_EQ(fake().wait_delivered(kSerial), 0);
  EXPECT_EQ(s->dropped_total(), 5u);

  // 16 blocks of 1000 are all there is; then a second without data, thirty-one times in a row.
  IqBlock block;
  // The 16,000 queued samples do not fill a block, so the read goes on to wait and time out. The
  // waiting runs on the fixture's clock, whose sleeps return at once. The run is given up at the
  // 31st timeout, one past the 30 named in the message.
  const auto r = s->read_chunk(block);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (IoError{IoErrorKind::other, "SDR readが30回連続で失敗しました(ストリーム断と判断)"}));
  EXPECT_EQ(s->counters().converted, 16'000u);
  const auto warnings = ring_.texts(kAirspySourceLogTarget);
  ASSERT_FALSE(warnings.empty());
  // The last line logged is the one for the first timeout, so the rest of the run adds no further
  // lines.
  EXPECT_EQ(warnings.back(), "SDR read 一過性エラー(継続します) x1: Airspy read がタイムアウト");
  // Timeouts are not losses: the failed read leaves the total where the callback put it.
  EXPECT_EQ(s->dropped_total(), 5u);
}

TEST_F(Airspy, AStoppedLibraryEndsTheRead) {
  auto s = open_ok();
  ASSERT_TRUE(s);
  // Unlike a plain timeout, a library that no longer streams ends the read with an error of its
  // own, not with the text for thirty failures in a row.
  fake().end_stream(kSerial);
  IqBlock block;
  const auto r = s->read_chunk(block);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (IoError{IoErrorKind::other, "Airspy の受信ストリームが停止した（USB 接続を確認）"}));
}

TEST_F(Airspy, AStopIsSeenWithinOnePoll) {
  auto s = open_ok();
  ASSERT_TRUE(s);
  auto flag = std::make_shared<std::atomic<bool>>(false);
  s->set_stop_flag(flag);
  // Armed after the opening and with no data pushed, so the read is already polling an empty queue
  // when the flag goes up.
  clock_.stop_at(7, flag);
  IqBlock block;
  const auto r = s->read_chunk(block);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (IoError{IoErrorKind::interrupted, "停止要求"}));
  // The difference includes the sleep in which the flag was set, so the limit leaves room for that
  // one poll of 5 ms and no second one.
  EXPECT_LE(clock_.now() - clock_.stopped_at(), std::chrono::milliseconds(5));
}

TEST_F(Airspy, GainChanges) {
  auto s = open_ok();
  ASSERT_TRUE(s);
  fake().clear_calls();
  // A gain of another device kind, and below one out of range, must be refused before the library
  // is called, so that a rejected change leaves the running gains alone.
  EXPECT_EQ(s->set_gain({SourceGain::HackRf{}}).error(),
            (IoError{IoErrorKind::invalid_input, "Airspy には Airspy のゲインを指定する"}));
  EXPECT_EQ(s->set_gain({SourceGain::Rtl{}}).error().message, "Airspy には Airspy のゲインを指定する");
  EXPECT_EQ(s->set_gain({SourceGain::Airspy{0, 0, 16, false, false}}).error(),
            (IoError{IoErrorKind::invalid_input, "Airspy のゲインは LNA 0〜14、MIX / VGA 0〜15 の段数で指定する"}));
  EXPECT_TRUE(fake().calls().empty());

  // A change repeats the gain steps of the opening in the same order: both AGCs off, the three
  // gains, then the wanted AGC states.
  ASSERT_TRUE(s->set_gain({SourceGain::Airspy{14, 15, 0, false, true}}));
  EXPECT_EQ(fake().calls(), (std::vector<std::string>{"airspy_set_lna_agc 0", "airspy_set_mixer_agc 0",
                                                      "airspy_set_lna_gain 14", "airspy_set_mixer_gain 15",
                                                      "airspy_set_vga_gain 0", "airspy_set_lna_agc 0",
                                                      "airspy_set_mixer_agc 1"}));  // bias-T untouched
  fake().clear_calls();
  fake().fail("airspy_set_mixer_gain", -2);
  EXPECT_EQ(s->set_gain({SourceGain::Airspy{1, 2, 3, true, true}}).error(),
            (IoError{IoErrorKind::invalid_input, "Airspy MIX ゲイン: fake: invalid parameter (-2)"}));
  // The VGA gain and the final AGC calls are not made after the failure, and nothing is put back:
  // both AGCs stay off and the LNA gain is already the new one.
  EXPECT_EQ(fake().calls().back(), "airspy_set_mixer_gain 2");  // the first failure ends the changes
}

TEST_F(Airspy, AFailedCloseIsOnlyLogged) {
  auto s = open_ok();
  ASSERT_TRUE(s);
  // A destructor cannot return an error, so a failed close goes to the log. The serial must be
  // released all the same, or the device would stay busy for later openings.
  fake().fail("airspy_close", -1000);
  s.reset();
  EXPECT_EQ(ring_.texts(kAirspyFfiLogTarget), std::vector<std::string>{"Airspy close: fake: usb failed (-1000)"});
  EXPECT_TRUE(serials_.snapshot().empty());
}

// Transfer records as a misbehaving library might hand them over: only the malformed ones set `failed`, none
// crashes, every well-formed one with samples arrives whole or is counted as lost.
TEST(AirspyCallback, SeededTransferRecords) {
  // Without a record or a context there is nowhere to put samples or note a failure, so all the
  // callback can do is ask the library to stop.
  EXPECT_EQ(airspy_rx_callback(nullptr), -1);
  airspy_transfer no_ctx{};
  EXPECT_EQ(airspy_rx_callback(&no_ctx), -1);

  std::vector<float> samples(2 * 8192, 0.125f);
  std::mt19937 rng(20261215);
  for (int round = 0; round < 2000; ++round) {
    // A new queue and context each round, so failed and drops start clean and the queue is never
    // full.
    auto [tx, rx] = Bounded<AirspyBlock>(kAirspyQueueBlocks);
    AirspyRxContext ctx(std::move(tx));
    airspy_transfer t{};
    t.ctx = &ctx;
    // Counts at and beyond the edges: none, one, the whole buffer, negative ones, one above the
    // limit, and a random one up to 8192. The valid ones fit the buffer of 8192 samples; the
    // others have to be refused before any sample is read.
    const int counts[] = {0, 1, 8192, -1, std::numeric_limits<int>::min(), 0x400001,
                          static_cast<int>(rng() % 8193)};
    t.sample_count = counts[rng() % std::size(counts)];
    // About one round in three draws a type from -1 to 4, which still includes the valid 0.
    t.sample_type = rng() % 3 == 0 ? static_cast<int>(rng() % 6) - 1 : 0;
    const bool null_samples = rng() % 4 == 0;
    t.samples = null_samples ? nullptr : samples.data();
    t.dropped_samples = rng() % 3 == 0 ? rng() : 0;
    // The cast turns negative counts into large unsigned numbers, -1 into 0xFFFFFFFF, so one
    // comparison covers both ends. A null pointer is fine as long as the count is 0.
    const bool malformed = t.sample_type != 0 || static_cast<std::uint32_t>(t.sample_count) > 0x400000 ||
                           (t.sample_count != 0 && null_samples);
    const int r = airspy_rx_callback(&t);
    ASSERT_EQ(r, malformed ? -1 : 0) << round;
    ASSERT_EQ(ctx.failed.load(), malformed) << round;
    if (malformed) continue;
    // A loss reported by the library counts once, whatever its size, and also when the transfer
    // brings no samples.
    ASSERT_EQ(ctx.drops.load(), t.dropped_samples > 0 ? 1u : 0u);
    auto got = rx.try_recv();
    // A record without samples is accepted, but no empty block is queued for it.
    ASSERT_EQ(got.has_value(), t.sample_count > 0) << round;
    if (got) {
      ASSERT_EQ(got->size(), static_cast<std::size_t>(t.sample_count));
    }
  }

  // The largest transfer the library may hand over arrives; the receiver gone stops the stream.
  std::vector<float> big(2 * 0x400000, 0.5f);
  auto [tx, rx] = Bounded<AirspyBlock>(kAirspyQueueBlocks);
  AirspyRxContext ctx(std::move(tx));
  // The three last values are the sample count, the dropped samples and the sample type; 0x400000
  // is the largest count accepted.
  airspy_transfer t{nullptr, &ctx, big.data(), 0x400000, 0, 0};
  EXPECT_EQ(airspy_rx_callback(&t), 0);
  EXPECT_EQ(rx.try_recv()->size(), 0x400000u);
  // Assigning an empty receiver destroys the old one, which closes the queue for the sender in the
  // context.
  rx = Receiver<AirspyBlock>();
  EXPECT_EQ(airspy_rx_callback(&t), -1);
  // Losing the receiver stops the stream but is not a malformed transfer, so the flag for those
  // stays clear.
  EXPECT_FALSE(ctx.failed.load());
}

// ---- Debian's libairspy ----

TEST(AirspyDebianLibrary, BindsBySonameListsNothingAndFindsNoSerial) {
  // This test needs the real library installed and no receiver plugged in.
  auto lib = open_airspy_library_file(kAirspySoname);
  ASSERT_TRUE(lib) << lib.error().message;
  // With no buffer given the call only returns the number of devices.
  EXPECT_EQ(lib->airspy_list_devices(nullptr, 0), 0);
  airspy_device* device = nullptr;
  const auto r = airspy_check(lib->airspy_error_name, "open", lib->airspy_open_sn(&device, kSerial));
  EXPECT_EQ(r.error(), (IoError{IoErrorKind::not_found, "Airspy open: AIRSPY_ERROR_NOT_FOUND (-5)"}));

  // The program's own path: no variable, the soname through the process's library cell.
  unsetenv(kAirspyLibEnv);
  config::RadioConfig radio;
  // The largest 64-bit serial, padded with spaces, goes through the same trimming and parsing as a
  // configured one and reaches the library.
  radio.device = {config::DeviceSelector::Airspy{"  FFFFFFFFFFFFFFFF "}};
  radio.gain = {config::GainConfig::Airspy{{3, 3, 3, false, false}, false}};
  radio.center_hz = 150'000'000;
  radio.sample_rate = 2'500'000;
  const auto opened = open_source(radio);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), (IoError{IoErrorKind::not_found, "Airspy open: AIRSPY_ERROR_NOT_FOUND (-5)"}));
  // The program's own registry is shared by the whole process, so an entry left by the failed
  // opening would block that serial until the process ends.
  EXPECT_TRUE(open_airspy_serials().snapshot().empty());
}

}  // namespace
}  // namespace orvek::sdr
