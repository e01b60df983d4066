// The SoapySDR binding, device registry and source: where the library is looked for and how each refusal reads
// (stand-in libraries for the ABI and entry-point cases), the identity text and the NUL refusal, the device
// operations on Debian's libSoapySDR with the test device module, the enumeration, matching, claims and
// capability cache, the opening step by step, the block reader's code table, gain changes, and a radio opened
// through open_source; Debian's SoapySDRUtil lists the same devices as the program.

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <stdlib.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "base/build_paths.h"
#include "base/log.h"
#include "sdr/open_source.h"
#include "sdr/soapy/ffi.h"
#include "sdr/soapy/registry.h"
#include "sdr/soapy/source.h"
#include "sdr/tests/soapy/soapy_module.h"

namespace orvek::sdr {
namespace {

namespace fs = std::filesystem;
using testing::SoapyModule;

// Creates a fresh directory and returns its real name. mkdtemp overwrites the six X characters in
// place, so it gets the string's own writable buffer, and the same string is then returned. A
// failure throws, because a function that returns a value cannot use ASSERT. Callers remove the
// directory themselves.
std::string a_temp_dir() {
  std::string templ = (fs::temp_directory_path() / "soapy_XXXXXX").string();
  if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp");
  return templ;
}

// Turns a load result into one string for comparisons and failure messages. The two outcomes
// without a message get texts in parentheses, and every error kind other than Failed reads as not
// found.
std::string failed_text(const SoapyLoadResult& r) {
  if (r) return "(loaded)";
  if (const auto* f = std::get_if<SoapyLoadError::Failed>(&r.error().kind)) return f->message;
  return "(not found)";
}

// True only when a record has the Warn level and exactly this text, so a changed word or a
// different level makes the check fail.
bool has_warning(const log::RingSink& sink, std::string_view text) {
  for (const log::Record& r : sink.records())
    if (r.level == log::Level::Warn && r.text == text) return true;
  return false;
}

// Counts warnings by their beginning, for messages whose tail varies, such as the text that
// follows "x1: ".
std::size_t count_warnings(const log::RingSink& sink, std::string_view prefix) {
  std::size_t n = 0;
  for (const log::Record& r : sink.records())
    if (r.level == log::Level::Warn && r.text.starts_with(prefix)) ++n;
  return n;
}

// The default search list for most loading tests: the plain soname, which dlopen resolves through
// the system's library search.
const std::array<std::string, 1> kDebian{kSoapySoname};

// ---- loading ----

TEST(SoapyBinding, AnOverrideMustBeAFullPathAndNothingElseIsTried) {
  // Debian's library would load by soname if the search went on.
  for (const char* value : {"libSoapySDR.so.0.8", "SoapySDR.dll", "./libSoapySDR.so", "lib/libSoapySDR.so.0.8",
                            "C:\\Program Files\\PothosSDR\\bin\\SoapySDR.dll"}) {
    // The Windows path counts as not absolute here as well, since it does not begin with a slash.
    // The default list is passed so that a quiet fallback would show up as a success.
    const auto r = load_soapy_library(value, kDebian);
    ASSERT_FALSE(r) << value;
    EXPECT_EQ(r.error(), (SoapyLoadError{SoapyLoadError::Failed{
                             fmt::format("ORVEK_SOAPY_LIB はフルパスで指定する（今の値: {}）", value)}}));
  }
  // Empty or not UTF-8: no override at all.
  for (const char* value : {"", "/\xff\xfe/libSoapySDR.so"}) {
    // The second value begins with a slash and would pass as a full path, but the byte 0xFF cannot
    // occur in UTF-8. Both values therefore behave as if the variable were unset, and the default
    // is loaded.
    const auto r = load_soapy_library(value, kDebian);
    ASSERT_TRUE(r) << failed_text(r);
    EXPECT_EQ(r->path, kSoapySoname);
  }
}

// Walks the outcomes of an override in turn: absent, present but unloadable, and loadable, each
// with a default list that works or one that does not. The result depends on the pair, so each
// call states both.
TEST(SoapyBinding, TheOverrideComesFirstAndTheDefaultIsTheFallback) {
  const std::string dir = a_temp_dir();
  // The subdirectory "none" is not created, so this path is absolute but names nothing. The text
  // file below exists, which separates "missing" from "cannot be loaded".
  const std::string missing = dir + "/none/libSoapySDR.so";
  const std::string text_file = dir + "/not-a-library.so";
  std::ofstream(text_file) << "not an ELF file\n";
  const std::array<std::string, 1> nowhere{"libnot-installed-anywhere.so.0"};
  {
    // The sink is not handed to the loader. It has to exist before the call whose warnings it is
    // meant to collect.
    log::RingSink sink;
    const auto r = load_soapy_library(missing.c_str(), kDebian);
    ASSERT_TRUE(r) << failed_text(r);
    // The reported path is the name that finally loaded, not the override that was tried first.
    EXPECT_EQ(r->path, kSoapySoname);
    EXPECT_EQ(r->abi_version, "0.8");
    EXPECT_FALSE(r->lib_version.empty());
    EXPECT_TRUE(has_warning(sink, "SoapySDR: ORVEK_SOAPY_LIB の指すファイルが無い（" + missing + "）。既定の場所を探す"));
  }
  // There but not loadable, then a default that loads: success.
  auto r = load_soapy_library(text_file.c_str(), kDebian);
  ASSERT_TRUE(r) << failed_text(r);
  // ... and with no default: the override's text.
  r = load_soapy_library(text_file.c_str(), nowhere);
  ASSERT_FALSE(r);
  // Only the beginning is compared. What follows the second mention of the path is the dynamic
  // loader's own wording, which can differ between systems.
  EXPECT_TRUE(failed_text(r).starts_with(text_file + " を読み込めない: dlopen failed: " + text_file + ": "))
      << failed_text(r);
  // Neither there: not found, as the callers word it.
  r = load_soapy_library(missing.c_str(), nowhere);
  ASSERT_FALSE(r);
  // A missing override is not an error of its own. With no default either, the result is the plain
  // NotFound kind, while an unloadable file gives Failed with its text.
  EXPECT_EQ(r.error(), SoapyLoadError{SoapyLoadError::NotFound{}});
  // The two load errors map to different I/O kinds: NotFound becomes not_found with a fixed text,
  // and Failed becomes other with the detail after a common prefix. Callers can therefore tell an
  // absent library from a broken one.
  EXPECT_EQ(soapy_load_io_error(r.error()), (IoError{IoErrorKind::not_found, "SoapySDR が見つからない"}));
  EXPECT_EQ(soapy_load_io_error(SoapyLoadError{SoapyLoadError::Failed{"x"}}),
            (IoError{IoErrorKind::other, "SoapySDR を読み込めない: x"}));
  // The stand-in library by the variable.
  r = load_soapy_library(build_paths::fake_soapysdr, nowhere);
  ASSERT_TRUE(r) << failed_text(r);
  EXPECT_EQ(r->path, build_paths::fake_soapysdr);
  EXPECT_EQ(r->lib_version, "");  // the stand-in gives a null version
  fs::remove_all(dir);
}

// A file that dlopen accepts ends the search, even if it is then refused. This differs from a
// missing or unloadable override, after which the default is tried. Each refusal names the path,
// so the user can see which library was rejected.
TEST(SoapyBinding, TheFirstLibraryThatLoadsMustHaveTheAbiAndEveryEntryPoint) {
  struct Case {
    std::string path;
    std::string problem;
  };
  // The ABI text must equal "0.8" exactly: "0.8.1" is refused just like "0.7". The other two rows
  // lack a symbol, and the message names the one that could not be found.
  const Case cases[] = {
      {build_paths::fake_soapysdr_abi07, "ABI が 0.7。対応しているのは 0.8 だけ"},
      {build_paths::fake_soapysdr_abi081, "ABI が 0.8.1。対応しているのは 0.8 だけ"},
      {build_paths::fake_soapysdr_noabi,
       "SoapySDR のシンボル SoapySDR_getABIVersion が無い: dlsym failed: SoapySDR_getABIVersion"},
      {build_paths::fake_soapysdr_partial,
       "SoapySDR のシンボル SoapySDRDevice_readStream が無い: dlsym failed: SoapySDRDevice_readStream"},
  };
  for (const Case& c : cases) {
    // Debian's good library comes next and is never reached.
    const auto r = load_soapy_library(c.path.c_str(), kDebian);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(failed_text(r), c.path + ": " + c.problem);
  }
}

// Checks that the cell runs its loader once and keeps a refusal as firmly as a success. The file
// is swapped after the first attempt, so a second attempt would be visible both in the counter and
// in the result.
TEST(SoapyBinding, ARefusedLibraryIsRememberedWithoutTouchingTheDiskAgain) {
  const std::string dir = a_temp_dir();
  const std::string copy = dir + "/libSoapySDR.so";
  fs::copy_file(build_paths::fake_soapysdr_abi07, copy);
  LibraryCell<SoapyLib, SoapyLoadError> cell;
  int loads = 0;
  auto load = [&] {
    ++loads;
    // The empty default list makes the copied file the only candidate, so the refusal cannot be
    // replaced by the system's library.
    return load_soapy_library(copy.c_str(), std::span<const std::string>());
  };
  const auto first = cell.get(load);
  ASSERT_FALSE(first);
  // The old copy has to go first, because copy_file without options reports an error when the
  // target exists.
  fs::remove(copy);
  fs::copy_file(build_paths::fake_soapysdr, copy);  // a good one now: still refused until a restart
  for (int k = 0; k < 3; ++k) {
    const auto again = cell.get(load);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), first.error());
  }
  // Four calls to get and one load: the three repeats were answered from the cell.
  EXPECT_EQ(loads, 1);
  EXPECT_EQ(first.error(),
            (SoapyLoadError{SoapyLoadError::Failed{copy + ": ABI が 0.7。対応しているのは 0.8 だけ"}}));
  fs::remove_all(dir);
}

// ---- texts ----

TEST(SoapyTexts, IdentityText) {
  struct Case {
    std::string serial;
    SoapyArgs args;
    std::string text;
  };
  // The identity is chosen in steps. A serial wins over everything, then a uri stands alone, and
  // otherwise all arguments are joined in key order. So {b=2, a=1} reads "a=1,b=2", and no serial
  // with no arguments gives an empty text.
  const Case cases[] = {
      {"", {{"driver", "rtlsdr"}, {"label", "x"}}, "driver=rtlsdr,label=x"},
      {"123", {{"driver", "rtlsdr"}, {"uri", "u"}}, "serial=123"},
      {"", {{"uri", "u"}, {"driver", "d"}}, "uri=u"},
      {"", {}, ""},
      {"", {{"b", "2"}, {"a", "1"}}, "a=1,b=2"},
  };
  for (const Case& c : cases) EXPECT_EQ(soapy_args_text(c.serial, c.args), c.text);
}

// A C string ends at its first NUL, so "N1" followed by a NUL would reach the library as plain
// "N1" and could address another device. The text is therefore refused before the library is
// called, for device arguments as well as for gain names and settings.
TEST(SoapyTexts, ANulByteIsRefusedBeforeAnyCall) {
  const IoError nul{IoErrorKind::invalid_input, "SoapySDR へ渡す文字列に NUL がある"};
  // The explicit lengths keep the NUL inside the strings; built from the literal alone, they would
  // stop in front of it. One set has the NUL in a key, the other at the end of a value.
  for (const SoapyArgs& args : {SoapyArgs{{std::string("a\0b", 3), "x"}}, SoapyArgs{{"a", std::string("x\0", 2)}}}) {
    const auto k = SoapyKwargs::from(args);
    ASSERT_FALSE(k);
    EXPECT_EQ(k.error(), nul);
  }
  auto& m = SoapyModule::get();
  m.reset("driver=orvektest, serial=N1, gains=LNA:0:40:1");
  auto made = soapy_make_device(m.entries(), {{"driver", "orvektest"}, {"serial", std::string("N1\0", 3)}});
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), nul);
  // The module logs each call it receives, so an empty list shows that the refusal came before the
  // library's make and not from it.
  EXPECT_TRUE(m.calls("make").empty());

  made = soapy_make_device(m.entries(), {{"driver", "orvektest"}, {"serial", "N1"}});
  ASSERT_TRUE(made) << made.error().message;
  // The first star opens the expected, the second the unique_ptr inside it. The reference is valid
  // only while "made" keeps the device.
  SoapyDeviceOps& ops = **made;
  EXPECT_EQ(ops.set_gain_element(std::string("LNA\0", 4), 1.0), std::unexpected(nul));
  EXPECT_EQ(ops.write_setting(std::string("k\0", 2), "v"), std::unexpected(nul));
  // Key and value are checked separately; here the key is fine and the value alone causes the
  // refusal.
  EXPECT_EQ(ops.write_setting("k", std::string("v\0", 2)), std::unexpected(nul));
  EXPECT_TRUE(m.calls("N1 setGain").empty());
  EXPECT_TRUE(m.calls("N1 writeSetting").empty());
}

TEST(SoapyTexts, ErrorsCarryTheLibrarysReasonOrSayItIsUnknown) {
  // Only the last-error entry is filled in, so soapy_error must get by with that one function. A
  // null pointer and an empty text both count as "reason unknown".
  SoapyEntryPoints e;
  // The cast gives the lambda the return type const char*. A bare nullptr would make it
  // std::nullptr_t, and the lambda would no longer convert to the function pointer.
  e.lastError = [] { return static_cast<const char*>(nullptr); };
  EXPECT_EQ(soapy_error(e, "周波数の設定"), (IoError{IoErrorKind::other, "SoapySDR: 周波数の設定に失敗した: 理由は不明"}));
  e.lastError = [] { return ""; };
  EXPECT_EQ(soapy_error(e, "列挙").message, "SoapySDR: 列挙に失敗した: 理由は不明");
  // 0xFF is not valid UTF-8. The bad byte is replaced by U+FFFD and the rest of the reason
  // survives, so one broken byte does not cost the whole message.
  e.lastError = [] { return "bad \xff byte"; };
  EXPECT_EQ(soapy_error(e, "列挙").message, "SoapySDR: 列挙に失敗した: bad \uFFFD byte");
}

// ---- one device through Debian's libSoapySDR ----

class SoapyDeviceOpsTest : public ::testing::Test {
 protected:
  // Loads the script and then opens the device with this serial, which the script must contain. It
  // throws on failure because ASSERT works only in functions returning void; GoogleTest reports
  // the exception as a failure of the test.
  std::unique_ptr<SoapyDeviceOps> make(const char* script, const std::string& serial) {
    m_.reset(script);
    auto made = soapy_make_device(m_.entries(), {{"driver", "orvektest"}, {"serial", serial}});
    if (!made) throw std::runtime_error(made.error().message);
    return std::move(*made);
  }
  // One module object serves all tests, so each test has to load its own script before it relies
  // on devices or logged calls.
  SoapyModule& m_ = SoapyModule::get();
};

TEST_F(SoapyDeviceOpsTest, GainElementsWithoutNumericBoundsAreLeftOut) {
  // Each gain entry reads name:minimum:maximum:step. VGA has an infinite maximum and MIX a NaN
  // minimum, so both are dropped with a warning. AMP has usable bounds and only its step is NaN;
  // it stays, with step 0.
  auto ops = make("driver=orvektest, serial=G1, gains=LNA:0:40:1;VGA:0:inf:1;MIX:nan:10:1;AMP:0:14:nan", "G1");
  log::RingSink sink;
  const auto g = ops->gain_elements();
  ASSERT_TRUE(g) << g.error().message;
  EXPECT_EQ(*g, (std::vector<SoapyGainElement>{{"LNA", 0, 40, 1}, {"AMP", 0, 14, 0}}));
  EXPECT_TRUE(has_warning(sink, "SoapySDR: ゲイン要素 VGA の範囲が数でないので無視する"));
  EXPECT_TRUE(has_warning(sink, "SoapySDR: ゲイン要素 MIX の範囲が数でないので無視する"));
  // Every call went to receive channel 0.
  for (const std::string& c : m_.calls("G1")) EXPECT_EQ(c.find("WRONG-CHANNEL"), std::string::npos) << c;
}

// Follows a stream through its whole life: a read before the start, a repeated start, reads, and
// the teardown when the device object is destroyed.
TEST_F(SoapyDeviceOpsTest, TheStreamIsSetUpOnceAndClosedAtTheEnd) {
  auto ops = make("driver=orvektest, serial=S1, reads=100", "S1");
  Iq buf[200];
  // The code -2 is made up by the wrapper itself. The empty call list on the next line shows that
  // the library was not asked.
  EXPECT_EQ(ops->read_stream(buf, 200, 1000), -2);  // before start_stream: no call
  EXPECT_TRUE(m_.calls("S1 readStream").empty());
  ASSERT_TRUE(ops->start_stream());
  // The second start succeeds without doing anything, which the single setupStream and
  // activateStream entries below confirm.
  ASSERT_TRUE(ops->start_stream());
  EXPECT_EQ(m_.calls("S1 setupStream"), std::vector<std::string>{"S1 setupStream CF32 0 "});
  EXPECT_EQ(m_.calls("S1 activateStream").size(), 1u);
  // The script holds one read of 100 samples, fewer than the 200 asked for, and the count is
  // passed on as it is. Once the script is used up, the module fills the whole request, hence 200
  // from the next read.
  EXPECT_EQ(ops->read_stream(buf, 200, 1000), 100);
  EXPECT_EQ(buf[99], Iq(0.5f, -0.25f));
  EXPECT_EQ(ops->read_stream(buf, 200, 1000), 200);
  m_.clear_calls();
  // Destroying the object runs the teardown. The order matters: the stream is deactivated, then
  // closed, and the device is released last because the stream belongs to it.
  ops.reset();
  EXPECT_EQ(m_.calls(), (std::vector<std::string>{"S1 deactivateStream", "S1 closeStream", "S1 unmake"}));
}

TEST_F(SoapyDeviceOpsTest, FailedCallsNameTheirStepAndTheLibrarysReason) {
  // All the listed calls fail on the same device, so one opening is enough to check every text.
  // Making the device and setting up the stream are not in the list and still succeed.
  auto ops = make("driver=orvektest, serial=F1, fail=setFrequency;setSampleRate;setGain;writeSetting;setGainMode;"
                  "setFrequencyCorrection;activateStream;getSampleRateRange;listGains",
                  "F1");
  // Reduces a result to its text, so that an unexpected success shows up as "(ok)" in the
  // comparison instead of ending the test.
  const auto text = [](const IoResult<void>& r) { return r ? std::string("(ok)") : r.error().message; };
  EXPECT_EQ(text(ops->set_frequency(1e8)), "SoapySDR: 周波数の設定に失敗した: scripted setFrequency failure");
  EXPECT_EQ(text(ops->set_sample_rate(1e6)), "SoapySDR: サンプルレートの設定に失敗した: scripted setSampleRate failure");
  EXPECT_EQ(text(ops->set_gain_element("LNA", 1)), "SoapySDR: ゲイン要素 LNA の設定に失敗した: scripted setGain failure");
  EXPECT_EQ(text(ops->write_setting("biastee", "true")),
            "SoapySDR: 設定 biastee の書き込みに失敗した: scripted writeSetting failure");
  EXPECT_EQ(text(ops->set_gain_mode(true)), "SoapySDR: AGC の切り替えに失敗した: scripted setGainMode failure");
  EXPECT_EQ(text(ops->set_frequency_correction(1)),
            "SoapySDR: 周波数補正の設定に失敗した: scripted setFrequencyCorrection failure");
  // These two queries return lists, not void, so the text helper cannot take them and they are
  // checked by hand.
  const auto ranges = ops->sample_rate_ranges();
  ASSERT_FALSE(ranges);
  EXPECT_EQ(ranges.error().message, "SoapySDR: レートの範囲の取得に失敗した: scripted getSampleRateRange failure");
  const auto gains = ops->gain_elements();
  ASSERT_FALSE(gains);
  EXPECT_EQ(gains.error().message, "SoapySDR: ゲイン要素の一覧の取得に失敗した: scripted listGains failure");
  // A failed activation leaves the stream set up: the end closes it without deactivating it.
  EXPECT_EQ(text(ops->start_stream()), "SoapySDR: ストリームの開始に失敗した: scripted activateStream failure");
  m_.clear_calls();
  ops.reset();
  EXPECT_EQ(m_.calls(), (std::vector<std::string>{"F1 closeStream", "F1 unmake"}));
}

// When make fails there is no device object to clean up, and the live count must be zero. The
// reason is searched for within the message, so the test does not depend on any words between the
// step and the reason.
TEST_F(SoapyDeviceOpsTest, AMakeThatFailsCarriesTheReason) {
  m_.reset("driver=orvektest, serial=M1, fail=make");
  auto made = soapy_make_device(m_.entries(), {{"driver", "orvektest"}, {"serial", "M1"}});
  ASSERT_FALSE(made);
  EXPECT_TRUE(made.error().message.starts_with("SoapySDR: デバイスを開くのに失敗した: ")) << made.error().message;
  EXPECT_NE(made.error().message.find("scripted make failure"), std::string::npos) << made.error().message;
  EXPECT_EQ(m_.live_devices(), 0);
}

// ---- the registry ----

TEST(SoapyRegistry, EnumerationFiltersAndMatches) {
  auto& m = SoapyModule::get();
  // One device per line. The first is known by its serial, the second has none and is known by its
  // uri, and the third belongs to a driver that the filter removes.
  m.reset(
      "driver=rtlsdr, serial=00000001, label=Generic RTL\n"
      "driver=orvektest, label=net, uri=tcp://a\n"
      "driver=audio, serial=A1, label=sound\n");
  // The cache starts empty and is shared by all cases, so later cases may be answered from what an
  // earlier enumeration found.
  SoapyEnumCache cache;
  struct Case {
    std::string driver, serial;
    SoapyArgs args;
    bool found;
  };
  // Driver and identity must both match, and an empty driver is no wildcard. The last rtlsdr row
  // has the right serial among its arguments but not in the serial field, and is not found.
  const Case cases[] = {
      // A configured serial decides, whatever else the configuration holds.
      {"rtlsdr", "00000001", {{"label", "something else"}, {"uri", "x"}}, true},
      {"rtlsdr", "00000002", {}, false},
      {"hackrf", "00000001", {}, false},
      {"", "00000001", {}, false},
      // Without a serial the identity built from the arguments: the same uri.
      {"orvektest", "", {{"uri", "tcp://a"}, {"label", "other"}}, true},
      {"orvektest", "", {{"uri", "tcp://b"}}, false},
      {"rtlsdr", "", {{"driver", "rtlsdr"}, {"label", "Generic RTL"}, {"serial", "00000001"}}, false},
      // Sound cards (and the loop-back driver) are never receivers.
      {"audio", "A1", {}, false},
  };
  for (const Case& c : cases) {
    const auto r = open_soapy_device(*m.entries(), c.driver, c.serial, c.args, cache);
    EXPECT_EQ(r.has_value(), c.found) << c.driver << " " << c.serial;
    if (!r) {
      EXPECT_EQ(r.error(), (IoError{IoErrorKind::not_found,
                                    fmt::format("SoapySDR の列挙に無いデバイスは開けない（driver={}）", c.driver)}));
    }
  }
  const auto r = open_soapy_device(*m.entries(), "rtlsdr", "00000001", {}, cache);
  ASSERT_TRUE(r);
  // A match returns the listed device's full argument set, including the label, and not the sparse
  // set the caller asked with.
  EXPECT_EQ(*r, (SoapyArgs{{"driver", "rtlsdr"}, {"label", "Generic RTL"}, {"serial", "00000001"}}));
  std::lock_guard lock(cache.mutex);
  EXPECT_EQ(cache.entries.size(), 2u);  // the sound card left out
  // The filter compares the driver name exactly: "null" and "audio" go, while "Audio" and an entry
  // without any driver stay.
  EXPECT_EQ(filter_soapy_devices({{{"driver", "null"}}, {{"driver", "audio"}}, {{"label", "no driver"}},
                                  {{"driver", "Audio"}}}),
            (std::vector<SoapyArgs>{{{"label", "no driver"}}, {{"driver", "Audio"}}}));
}

TEST(SoapyRegistry, ALibraryThatCannotListSaysWhy) {
  // The stand-in answers every list with a null pointer and a last-error text.
  const auto lib = load_soapy_library(build_paths::fake_soapysdr, std::span<const std::string>());
  ASSERT_TRUE(lib) << failed_text(lib);
  const IoError why{IoErrorKind::other, "SoapySDR: 列挙に失敗した: stand-in: no devices"};
  EXPECT_EQ(soapy_enumerate(*lib->entries), std::unexpected(why));
  SoapyEnumCache cache;
  // The cache is seeded with serial 9 and the call asks for serial 1. The miss forces an
  // enumeration, which is the step that fails here.
  cache.entries = {{{"driver", "rtlsdr"}, {"serial", "9"}}};
  // The library's failure is passed on as it is. It must not turn into "not in the enumeration",
  // which would blame the device instead of the library.
  EXPECT_EQ(open_soapy_device(*lib->entries, "rtlsdr", "1", {}, cache), std::unexpected(why));
  EXPECT_EQ(cache.entries.size(), 1u);  // an enumeration that failed replaces nothing
  EXPECT_EQ(soapy_make_device(lib->entries, {{"driver", "rtlsdr"}}).error().message,
            "SoapySDR: デバイスを開くのに失敗した: stand-in: no devices");
}

TEST(SoapyRegistry, TheCacheAnswersFirstAndARefreshFindsNewDevices) {
  auto& m = SoapyModule::get();
  m.reset("driver=rtlsdr, serial=1\n");
  SoapyEnumCache cache;
  // The first opening finds the cache empty, enumerates, and leaves serial 1 in it. The rest of
  // the test depends on that starting state.
  ASSERT_TRUE(open_soapy_device(*m.entries(), "rtlsdr", "1", {}, cache));
  // Plugged in later: missing from the cache, found by the refresh, which replaces the cache.
  m.set_devices("driver=rtlsdr, serial=2\n");
  ASSERT_TRUE(open_soapy_device(*m.entries(), "rtlsdr", "2", {}, cache));
  {
    // The entries are read under the cache's mutex, and the inner scope frees it before the next
    // opening uses the same cache.
    std::lock_guard lock(cache.mutex);
    EXPECT_EQ(cache.entries, (std::vector<SoapyArgs>{{{"driver", "rtlsdr"}, {"serial", "2"}}}));
  }
  // Unplugged: still answered from the cache until a miss refreshes it.
  m.set_devices("");
  EXPECT_TRUE(open_soapy_device(*m.entries(), "rtlsdr", "2", {}, cache));
  // Serial 1 is not cached, so the list is fetched again. It is now empty and replaces the cache,
  // which also removes serial 2. A successful empty list counts as an answer, unlike a failed
  // enumeration.
  EXPECT_FALSE(open_soapy_device(*m.entries(), "rtlsdr", "1", {}, cache));
  std::lock_guard lock(cache.mutex);
  EXPECT_TRUE(cache.entries.empty());
}

// Checks which arguments reach the library. The driver parameter always replaces a "driver" entry
// in the arguments. With a serial, only driver and serial are passed; without one, the remaining
// arguments go along.
TEST(SoapyRegistry, DeviceArguments) {
  EXPECT_EQ(soapy_device_args("rtlsdr", "1234", {{"driver", "x"}, {"uri", "u"}}),
            (SoapyArgs{{"driver", "rtlsdr"}, {"serial", "1234"}}));
  EXPECT_EQ(soapy_device_args("rtlsdr", "", {{"driver", "x"}, {"uri", "u"}}),
            (SoapyArgs{{"driver", "rtlsdr"}, {"uri", "u"}}));
  EXPECT_EQ(soapy_device_args("d", "", {}), (SoapyArgs{{"driver", "d"}}));
  struct Case {
    const char* driver;
    std::optional<std::string_view> setting;
  };
  // The lookup respects letter case: "hackrf" has a setting and "HackRF" has none. A driver
  // without a known setting gives nullopt, not an empty name.
  for (const Case& c : {Case{"airspy", "biastee"}, Case{"rtlsdr", "biastee"}, Case{"hackrf", "bias_tx"},
                        Case{"HackRF", std::nullopt}, Case{"lime", std::nullopt}, Case{"", std::nullopt}})
    EXPECT_EQ(soapy_bias_tee_setting(c.driver), c.setting) << c.driver;
}

// A claim clock on fake time: each wait advances it by the whole timeout, after running the hook (with the
// registry unlocked, as a real wait would be).
class ScriptedClaimClock final : public SoapyClaimClock {
 public:
  std::chrono::steady_clock::time_point now() const override { return t_; }
  void wait(std::condition_variable&, std::unique_lock<std::mutex>& lock,
            std::chrono::milliseconds timeout) override {
    // Records the requested timeout, so the tests can check both how often a claim waited and for
    // how long.
    waits.push_back(timeout);
    // The hook may drop a claim, which works on the same registry. Running it with the lock held
    // could block for ever, so the lock is released first and taken again before returning, as the
    // caller expects.
    lock.unlock();
    if (hook) {
      // The hook is moved out and cleared before it runs, so it acts on one wait only. Later waits
      // run out their full time unless a new hook is set.
      auto h = std::move(hook);
      hook = nullptr;
      h();
      lock.lock();
      // Moves time by half the timeout, 2.5 s of 5 s, so the claimant wakes before its deadline
      // and has to notice that the device is free now.
      t_ += timeout / 2;  // woken early
      return;
    }
    lock.lock();
    // Without a hook the whole timeout passes, which puts the next look at the clock exactly on
    // the deadline.
    t_ += timeout;
  }
  std::vector<std::chrono::milliseconds> waits;
  std::function<void()> hook;

 private:
  std::chrono::steady_clock::time_point t_{};
};

// The third argument of claim tells a query (true) from an opening (false). A device that is open
// refuses both at once, while a running query makes an opener wait, because queries are expected
// to end.
TEST(SoapyRegistry, ClaimsKeepADeviceToOneHolder) {
  SoapyClaims claims;
  ScriptedClaimClock clock;
  {
    auto streaming = claims.claim("rtlsdr", "serial=1", false, clock);
    ASSERT_TRUE(streaming);
    EXPECT_FALSE(streaming->waited());
    // A second opener and a query both fail at once.
    EXPECT_EQ(claims.claim("rtlsdr", "serial=1", false, clock), std::unexpected(SoapyBusy::AlreadyOpen));
    EXPECT_EQ(claims.claim("rtlsdr", "serial=1", true, clock), std::unexpected(SoapyBusy::AlreadyOpen));
    // No wait was recorded, so both refusals came at once and did not use up the deadline.
    EXPECT_TRUE(clock.waits.empty());
    // Another device, or the same identity of another driver, is free.
    EXPECT_TRUE(claims.claim("rtlsdr", "serial=2", false, clock));
    EXPECT_TRUE(claims.claim("hackrf", "serial=1", false, clock));
    EXPECT_TRUE(claims.held("rtlsdr", "serial=1"));
  }
  // The claim ended with the scope above, without an explicit release, and its entry is gone.
  EXPECT_EQ(claims.size(), 0u);

  // An opener during a query waits and gets the device once the query ends.
  auto query = std::make_optional(claims.claim("rtlsdr", "serial=1", true, clock));
  ASSERT_TRUE(*query);
  clock.hook = [&] { query.reset(); };
  auto opened = claims.claim("rtlsdr", "serial=1", false, clock);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->waited());
  // A single wait with the full five seconds: the claimant woke early, found the device free and
  // did not wait again.
  EXPECT_EQ(clock.waits, std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(5000)});
  // Released by hand, since "opened" lives to the end of the test. Otherwise the next query would
  // be refused because the device is already open.
  opened->release();

  // A query that outlasts the deadline.
  clock.waits.clear();
  auto long_query = claims.claim("rtlsdr", "serial=1", true, clock);
  ASSERT_TRUE(long_query);
  // No hook is set this time, so the query is still there when the deadline is reached. The error
  // differs from AlreadyOpen, which lets a caller word the two situations differently.
  EXPECT_EQ(claims.claim("rtlsdr", "serial=1", false, clock), std::unexpected(SoapyBusy::QueryInProgress));
  EXPECT_EQ(clock.waits, std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(5000)});
  long_query->release();
  EXPECT_EQ(claims.size(), 0u);
}

TEST(SoapyRegistry, TheWaitIsWhatIsLeftOfFiveSecondsRoundedUp) {
  // A clock that moves 1.2345 s on its own between the looks, and a query that never ends.
  class Drifting final : public SoapyClaimClock {
   public:
    // Each look at the clock moves it, so the function changes state although it is const; this is
    // why t_ is mutable.
    std::chrono::steady_clock::time_point now() const override {
      t_ += std::chrono::microseconds(1'234'500);
      return t_;
    }
    // Returns without moving the time, so the looks at the clock alone decide how much of the
    // deadline is left.
    void wait(std::condition_variable&, std::unique_lock<std::mutex>&, std::chrono::milliseconds timeout) override {
      waits.push_back(timeout);
    }
    std::vector<std::chrono::milliseconds> waits;
    mutable std::chrono::steady_clock::time_point t_{};
  } clock;
  SoapyClaims claims;
  auto query = claims.claim("d", "i", true, clock);
  // Drops whatever the query's own claim recorded, so that only the opener's waits are compared.
  clock.waits.clear();
  // The second look leaves 5 - 1.2345 = 3.7655 s, rounded up to 3766 ms. Then 2.531 s is exact,
  // 1.2965 s becomes 1297 ms and 0.062 s gives 62 ms. The next look is at 6.1725 s, past the
  // deadline, and the claim gives up. Rounding up avoids waking just before the deadline.
  EXPECT_EQ(claims.claim("d", "i", false, clock), std::unexpected(SoapyBusy::QueryInProgress));
  // The deadline is 5 s after the first look; each later look is 1.2345 s on, the fifth past the deadline.
  EXPECT_EQ(clock.waits, (std::vector<std::chrono::milliseconds>{
                             std::chrono::milliseconds(3766), std::chrono::milliseconds(2531),
                             std::chrono::milliseconds(1297), std::chrono::milliseconds(62)}));
}

// ---- the source ----

struct Opened {
  IoResult<std::unique_ptr<IqSource>> source;
  // A copy of the calls made during the opening, kept apart from those that follow.
  std::vector<std::string> calls;
};

// Shared base of the source tests: builds default parameters, opens a source on a scripted device,
// and separates the calls of the opening from later ones.
class SoapySourceTest : public ::testing::Test {
 protected:
  // Defaults for a plain opening at 100 MHz and 2.4 million samples per second. Tests change
  // single fields afterwards, so each one shows only what matters to it.
  SoapyOpenParams params(std::string driver, std::string serial) const {
    SoapyOpenParams p;
    p.driver = std::move(driver);
    p.serial = std::move(serial);
    p.center_hz = 100'000'000;
    p.sample_rate = 2'400'000;
    return p;
  }
  // Opens with a fresh script and the calls the device saw during the opening.
  Opened open(const char* script, const SoapyOpenParams& p) {
    // Resetting the script first also keeps calls from an earlier opening out of the copy taken
    // below.
    m_.reset(script);
    Opened o{open_soapy(p, m_.library()), {}};
    o.calls = m_.calls();
    // After this, m_.calls() lists only what happens once the source is open, such as gain changes
    // or the teardown.
    m_.clear_calls();
    return o;
  }
  // Keeps the order of the calls. A prefix may cover several calls on purpose: "G setGain" also
  // matches "G setGainMode".
  std::vector<std::string> matching(const std::vector<std::string>& calls, const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& c : calls)
      if (c.starts_with(prefix)) out.push_back(c);
    return out;
  }
  static double value_of(const std::string& call) { return std::strtod(call.substr(call.rfind(' ') + 1).c_str(), nullptr); }

  SoapyModule& m_ = SoapyModule::get();
};

// Compares the complete call list, so an added, missing or reordered device call fails the test.
// The rate comes first, frequency and gain follow, and the stream starts last, when the device is
// fully configured.
TEST_F(SoapySourceTest, TheOpeningRunsItsStepsInOrder) {
  auto p = params("rtlsdr", "R1");
  p.ppm = 1.6;
  p.elements = {{"LNA", 20.0}};
  p.bias_t = true;
  auto o = open("driver=rtlsdr, serial=R1, rates=250000:3200000, gains=LNA:0:49.6:0.1, fc=1", p);
  ASSERT_TRUE(o.source) << o.source.error().message;
  EXPECT_EQ(o.calls, (std::vector<std::string>{
                         "make rtlsdr driver=rtlsdr,fc=1,gains=LNA:0:49.6:0.1,rates=250000:3200000,serial=R1",
                         "R1 getSampleRateRange",
                         "R1 setSampleRate 2400000",
                         "R1 hasFrequencyCorrection",
                         "R1 setFrequency 100000000",
                         "R1 setFrequencyCorrection 2",  // whole ppm for this driver
                         "R1 listGains",
                         "R1 setGain LNA 20",
                         "R1 writeSetting biastee true",
                         "R1 setupStream CF32 0 ",
                         "R1 activateStream",
                     }));
  IqSource& s = **o.source;
  EXPECT_EQ(s.sample_rate_hz(), 2'400'000);
  EXPECT_EQ(s.center_freq_hz(), 100'000'000);
  EXPECT_EQ(s.gain_steps(), (GainSteps{GainSteps::Soapy{{{"LNA", 0, 49.6, 0.1}}, false}}));
  // The capabilities were stored during the opening: the gain elements, no AGC, the rate range and
  // the bias tee. A later question can be answered without touching the device.
  EXPECT_EQ(cached_soapy_caps("rtlsdr", "R1", {}),
            (SoapyDeviceCaps{{{"LNA", 0, 49.6, 0.1}}, false, {{250000, 3200000}}, true}));
  // The end releases the device, then the claim.
  o.source->reset();
  EXPECT_EQ(m_.calls(), (std::vector<std::string>{"R1 deactivateStream", "R1 closeStream", "R1 unmake"}));
  // The claim must be gone together with the source, or the device could not be opened again.
  EXPECT_FALSE(soapy_claims().held("rtlsdr", "serial=R1"));
}

TEST_F(SoapySourceTest, RatesTheDeviceCannotGiveOrDoesNotKeep) {
  struct Case {
    const char* script;
    std::uint32_t wanted;
    std::string error;  // empty: opens
  };
  // NaN ranges are ignored, and the reported maximum is rounded: 3199999.6 reads as 3200000. In
  // the last rows rate_offset shifts the rate the device reports back. Offsets of 0.4 and -1 Hz
  // are accepted, while 2 Hz and NaN are refused, even though setting the rate itself succeeded.
  const Case cases[] = {
      {"driver=orvektest, serial=X, rates=1000000:3200000", 5'000'000,
       "この機種はサンプルレート 5000000 Hz を受けられない（機種の最大レートは 3200000 Hz）"},
      {"driver=orvektest, serial=X, rates=1000000:3200000;nan:nan;3000000:3199999.6", 5'000'000,
       "この機種はサンプルレート 5000000 Hz を受けられない（機種の最大レートは 3200000 Hz）"},
      {"driver=orvektest, serial=X, rates=none", 2'400'000,
       "この機種はサンプルレート 2400000 Hz を受けられない（機種がレートを申告していない）"},
      {"driver=orvektest, serial=X, rates=nan:nan", 2'400'000,
       "この機種はサンプルレート 2400000 Hz を受けられない（機種がレートを申告していない）"},
      {"driver=orvektest, serial=X, rates=2400000:2400000, rate_offset=0.4", 2'400'000, ""},
      {"driver=orvektest, serial=X, rates=2400000:2400000, rate_offset=-1", 2'400'000, ""},
      {"driver=orvektest, serial=X, rates=2400000:2400000, rate_offset=2", 2'400'000,
       "要求 2400000 Hz に対して機種が 2400002 Hz を設定した"},
      {"driver=orvektest, serial=X, rates=2400000:2400000, rate_offset=nan", 2'400'000,
       "要求 2400000 Hz に対して機種が nan Hz を設定した"},
  };
  for (const Case& c : cases) {
    auto p = params("orvektest", "X");
    p.sample_rate = c.wanted;
    auto o = open(c.script, p);
    if (c.error.empty()) {
      EXPECT_TRUE(o.source) << c.script << ": " << o.source.error().message;
    } else {
      ASSERT_FALSE(o.source) << c.script;
      EXPECT_EQ(o.source.error().message, c.error) << c.script;
      // A rate refused beforehand is the caller's invalid input. A device that sets a different
      // rate than requested is an error of kind other. The first word of the expected text tells
      // the two groups apart.
      EXPECT_EQ(o.source.error().kind, c.error.starts_with("要求") ? IoErrorKind::other : IoErrorKind::invalid_input);
    }
    // Overwriting the result destroys a source that did open, which releases its device and claim.
    // Only then can the two counts be zero for every case.
    o.source = std::unexpected(IoError{});
    EXPECT_EQ(m_.live_devices(), 0) << c.script;
    EXPECT_EQ(soapy_claims().size(), 0u) << c.script;
  }
}

TEST_F(SoapySourceTest, FrequencyCorrectionByDriver) {
  struct Case {
    const char* driver;
    bool hardware;
    double ppm;
    std::vector<std::string> calls;  // the frequency calls of the opening
  };
  // As the module writes it: the shortest fixed text of exactly this double.
  char text[64];
  // The software correction divides the frequency by 1 + ppm / 1,000,000. For 10 ppm that is
  // 100,000,000 / 1.00001, about 99,999,000.01 Hz. The text is produced in the module's way
  // because the calls are compared as strings.
  const std::string software(text, std::to_chars(text, text + sizeof text, 100'000'000 / 1.00001,
                                                 std::chars_format::fixed).ptr);
  // There are three paths. For hackrf, in any letter case, the device is not even asked and the
  // software corrects. Other drivers are asked, and correct in hardware only if it is supported. A
  // NaN ppm, or one that makes the divisor zero, leaves the frequency unchanged.
  const Case cases[] = {
      {"hackrf", true, 10, {"setFrequency " + software}},
      {"HackRF", true, 10, {"setFrequency " + software}},
      {"orvektest", false, 10, {"hasFrequencyCorrection", "setFrequency " + software}},
      {"orvektest", false, std::nan(""), {"hasFrequencyCorrection", "setFrequency 100000000"}},
      {"orvektest", false, -1e6, {"hasFrequencyCorrection", "setFrequency 100000000"}},  // k = 0
      {"orvektest", true, 1.6, {"hasFrequencyCorrection", "setFrequency 100000000", "setFrequencyCorrection 1.6"}},
      {"rtlsdr", true, 1.6, {"hasFrequencyCorrection", "setFrequency 100000000", "setFrequencyCorrection 2"}},
      {"RTLSDR", true, -2.5, {"hasFrequencyCorrection", "setFrequency 100000000", "setFrequencyCorrection -3"}},
      {"rtlsdr", true, 0, {"hasFrequencyCorrection", "setFrequency 100000000", "setFrequencyCorrection 0"}},
      {"rtlsdr", true, std::nan(""), {"hasFrequencyCorrection", "setFrequency 100000000", "setFrequencyCorrection 0"}},
  };
  for (const Case& c : cases) {
    auto p = params(c.driver, "P1");
    p.ppm = c.ppm;
    const std::string script =
        fmt::format("driver={}, serial=P1, rates=2400000:2400000, fc={}", c.driver, c.hardware ? 1 : 0);
    auto o = open(script.c_str(), p);
    ASSERT_TRUE(o.source) << script << ": " << o.source.error().message;
    // Picks the calls that concern the frequency, including the question about support. Taking
    // three characters off removes the "P1 " in front of the name.
    std::vector<std::string> freq;
    for (const std::string& call : o.calls)
      if (call.find("requency") != std::string::npos) freq.push_back(call.substr(3));
    EXPECT_EQ(freq, c.calls) << c.driver << " " << c.ppm;
  }
  // For rtlsdr the value is rounded to a whole number, halves away from zero, so 2.5 gives 3 and
  // -2.5 gives -3. Huge values are held at the limits of a 32-bit signed integer.
  EXPECT_EQ(soapy_frequency_correction("rtlsdr", 1e12), 2147483647.0);
  EXPECT_EQ(soapy_frequency_correction("rtlsdr", -1e12), -2147483648.0);
  EXPECT_EQ(soapy_frequency_correction("rtlsdr", 2.5), 3.0);
  // An infinite correction has no meaning and becomes 0 for the other drivers too.
  EXPECT_EQ(soapy_frequency_correction("lime", std::numeric_limits<double>::infinity()), 0.0);
}

TEST_F(SoapySourceTest, GainRequestsAtOpeningAndWhileRunning) {
  struct Case {
    const char* name;
    bool device_agc;
    bool agc;
    std::vector<std::pair<std::string, double>> elements;
    std::vector<std::string> calls;
    bool agc_active;
  };
  // AGC takes effect only if the device has a gain mode; without one the request falls back to the
  // manual elements. With one, the manual case switches AGC off before it sets an element. In the
  // last row 99 is held at LNA's maximum of 40 and -5 at VGA's minimum of 0, while the unknown
  // name and the NaN are skipped.
  const Case cases[] = {
      {"AGC without a gain mode applies the elements", false, true, {{"LNA", 10}},
       {"G setGain LNA 10"}, false},
      {"AGC with a gain mode sets only the mode", true, true, {{"LNA", 10}}, {"G setGainMode true"}, true},
      {"manual on a device with AGC switches it off first", true, false, {{"LNA", 10}},
       {"G setGainMode false", "G setGain LNA 10"}, false},
      {"undeclared skipped, the others clamped", false, false,
       {{"BOGUS", 5}, {"LNA", 99}, {"VGA", -5}, {"MIX", std::nan("")}},
       {"G setGain LNA 40", "G setGain VGA 0"}, false},
  };
  for (const Case& c : cases) {
    auto p = params("orvektest", "G");
    p.agc = c.agc;
    p.elements = c.elements;
    const std::string script = fmt::format(
        "driver=orvektest, serial=G, rates=2400000:2400000, gains=LNA:0:40:1;VGA:0:20:1;MIX:0:15:1, agc={}",
        c.device_agc ? 1 : 0);
    log::RingSink sink;
    auto o = open(script.c_str(), p);
    ASSERT_TRUE(o.source) << c.name << ": " << o.source.error().message;
    EXPECT_EQ(matching(o.calls, "G setGain"), c.calls) << c.name;
    // Reports whether AGC is really active, not whether it was requested: in the first case it was
    // requested but the device has none.
    EXPECT_EQ(std::get<GainSteps::Soapy>((*o.source)->gain_steps().kind).agc, c.agc_active) << c.name;
    // Only the last case has more than one element, and only there are warnings about skipped
    // elements expected.
    if (c.elements.size() > 1) {
      EXPECT_TRUE(has_warning(sink, "SoapySDR: この機種が申告していないゲイン要素 BOGUS は無視する"));
      EXPECT_TRUE(has_warning(sink, "SoapySDR: ゲイン要素 MIX の値が数でないので無視する"));
    }
    // The same request while running gives the same calls.
    ASSERT_TRUE((*o.source)->set_gain(SourceGain{SourceGain::Soapy{c.elements, c.agc}})) << c.name;
    EXPECT_EQ(m_.calls("G setGain"), c.calls) << c.name;
  }
}

TEST_F(SoapySourceTest, SetGainRefusesOtherKindsAndKeepsAgcOnFailure) {
  auto o = open("driver=orvektest, serial=K, rates=2400000:2400000, gains=LNA:0:40:1, agc=1", params("orvektest", "K"));
  ASSERT_TRUE(o.source) << o.source.error().message;
  IqSource& s = **o.source;
  struct Case {
    SourceGain gain;
    std::string text;
  };
  const Case cases[] = {
      {SourceGain{SourceGain::Rtl{}}, "SoapySDR のデバイスに RTL-SDR のゲインは渡せない"},
      {SourceGain{SourceGain::HackRf{}}, "SoapySDR のデバイスに HackRF のゲインは渡せない"},
      {SourceGain{SourceGain::SpyServer{}}, "SoapySDR のデバイスに SpyServer のゲインは渡せない"},
      {SourceGain{SourceGain::Airspy{}}, "このデバイスに Airspy のゲインは渡せない"},
  };
  for (const Case& c : cases) EXPECT_EQ(s.set_gain(c.gain), std::unexpected(IoError{IoErrorKind::invalid_input, c.text}));
  // The refused kinds caused no device call, so the current gain stays as it was.
  EXPECT_TRUE(m_.calls().empty());
  // An AGC request needs no elements. Afterwards gain_steps reports AGC as active, so the state
  // follows a successful change.
  ASSERT_TRUE(s.set_gain(SourceGain{SourceGain::Soapy{{}, true}}));
  EXPECT_TRUE(std::get<GainSteps::Soapy>(s.gain_steps().kind).agc);
}

TEST_F(SoapySourceTest, BiasTeeFailureIsOnlyLoggedAndOtherDriversGetNone) {
  auto p = params("hackrf", "H");
  {
    log::RingSink sink;
    auto o = open("driver=hackrf, serial=H, rates=2400000:2400000, fail=writeSetting", p);
    ASSERT_TRUE(o.source) << o.source.error().message;
    // The setting is written even though bias tee was not requested: "false" is sent explicitly,
    // so a supply left on earlier is switched off.
    EXPECT_EQ(matching(o.calls, "H writeSetting"), std::vector<std::string>{"H writeSetting bias_tx false"});
    EXPECT_TRUE(has_warning(sink, "SoapySDR: 給電の設定（bias_tx）に失敗した: SoapySDR: 設定 bias_tx "
                                  "の書き込みに失敗した: scripted writeSetting failure"));
  }
  // The first source ended with the block above. This driver has no bias tee setting, so nothing
  // is written, and the cached capabilities say so as well.
  auto o = open("driver=orvektest, serial=H, rates=2400000:2400000", params("orvektest", "H"));
  ASSERT_TRUE(o.source);
  EXPECT_TRUE(matching(o.calls, "H writeSetting").empty());
  EXPECT_FALSE(cached_soapy_caps("orvektest", "H", {})->bias_t);
}

TEST_F(SoapySourceTest, AFailedOpeningReleasesTheDeviceAndTheClaimButKeepsTheCapabilities) {
  struct Case {
    const char* fail;
    std::string text;
  };
  // The failing calls stand in the order in which the opening reaches them, from making the device
  // to starting the stream.
  const Case cases[] = {
      {"make", "scripted make failure"},
      {"setSampleRate", "SoapySDR: サンプルレートの設定に失敗した: scripted setSampleRate failure"},
      {"hasFrequencyCorrection", "SoapySDR: 周波数補正の対応の問い合わせに失敗した: scripted hasFrequencyCorrection failure"},
      {"setFrequency", "SoapySDR: 周波数の設定に失敗した: scripted setFrequency failure"},
      {"setGain", "SoapySDR: ゲイン要素 LNA の設定に失敗した: scripted setGain failure"},
      {"setupStream", "SoapySDR: ストリームを張るのに失敗した: scripted setupStream failure"},
      {"activateStream", "SoapySDR: ストリームの開始に失敗した: scripted activateStream failure"},
  };
  for (const Case& c : cases) {
    auto p = params("orvektest", "E");
    p.elements = {{"LNA", 1}};
    const std::string script = fmt::format("driver=orvektest, serial=E, rates=2400000:2400000, gains=LNA:0:9:1, fail={}", c.fail);
    for (int attempt = 0; attempt < 2; ++attempt) {  // the second sees the same error, not a busy device
      auto o = open(script.c_str(), p);
      ASSERT_FALSE(o.source) << c.fail;
      EXPECT_NE(o.source.error().message.find(c.text), std::string::npos) << o.source.error().message;
      EXPECT_EQ(m_.live_devices(), 0) << c.fail;
      EXPECT_EQ(soapy_claims().size(), 0u) << c.fail;
    }
    // Of these calls, only setupStream and activateStream come after the capabilities are stored,
    // and their names end in "Stream". A failure at an earlier step leaves no cache entry.
    EXPECT_EQ(cached_soapy_caps("orvektest", "E", {}).has_value(), std::string(c.fail).ends_with("Stream")) << c.fail;
  }
}

// Holds one source open and tries to open the same device again, which must be refused before the
// library is involved.
TEST_F(SoapySourceTest, ADeviceIsNeverOpenedTwice) {
  const char* script = "driver=orvektest, serial=D, rates=2400000:2400000";
  auto first = open(script, params("orvektest", "D"));
  ASSERT_TRUE(first.source);
  // Calls open_soapy directly, because the helper would reset the script while the first source is
  // still using the device.
  auto second = open_soapy(params("orvektest", "D"), m_.library());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), (IoError{IoErrorKind::resource_busy, "このデバイスはすでに開いている"}));
  EXPECT_TRUE(m_.calls("make").empty());
  // A capability query of the streaming device fails at once; the cache still answers.
  EXPECT_EQ(claim_soapy_device("orvektest", "D", {}, true), std::unexpected(SoapyBusy::AlreadyOpen));
  EXPECT_TRUE(cached_soapy_caps("orvektest", "D", {}));
  first.source->reset();
  // Once the first source is gone the same request succeeds, so the refusal was due to the claim
  // alone.
  EXPECT_TRUE(open_soapy(params("orvektest", "D"), m_.library()));
}

TEST_F(SoapySourceTest, TheLibraryFailureComesFirst) {
  const auto p = params("orvektest", "L");
  // The loader is replaced by one that fails. A default SoapyLoadError means not found, and its
  // text arrives before any device is looked for.
  auto r = open_soapy(p, [] { return std::expected<const SoapyLib*, SoapyLoadError>(std::unexpected(SoapyLoadError{})); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (IoError{IoErrorKind::not_found, "SoapySDR が見つからない"}));
  // With a working library and no devices the next check answers instead: the device is missing
  // from the enumeration.
  m_.reset("");
  r = open_soapy(p, m_.library());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (IoError{IoErrorKind::not_found, "SoapySDR の列挙に無いデバイスは開けない（driver=orvektest）"}));
}

// ---- reading ----

TEST_F(SoapySourceTest, ReadResultsFollowTheCodeTable) {
  struct Case {
    const char* reads;
    std::string error;        // empty: one whole block
    std::uint64_t dropped;
    std::size_t warnings;     // transient-failure warnings
  };
  // Expected once a run of failures exceeds 30. Thirty in a row are still tolerated; the
  // thirty-first ends the read.
  const std::string too_many = "SDR readが30回連続で失敗しました(ストリーム断と判断)";
  std::string thirty_one, thirty;
  for (int k = 0; k < 31; ++k) {
    if (k > 0) thirty_one += ';';
    // Alternates -1 and -4 over k = 0 to 30. The 15 odd positions hold -4, so 15 overflows are
    // expected in this case.
    thirty_one += k % 2 ? "-4" : "-1";
  }
  for (int k = 0; k < 30; ++k) {
    if (k > 0) thirty += ';';
    thirty += "-3";
  }
  // The codes -1, -3, -4 and 0 are transient: reading goes on, and each -4 adds one to the dropped
  // count. Other negative codes end the read at once. A run logs one warning however long it is,
  // and a good read starts a new run, so "1000;-1;70000;-4;-4;5" gives two warnings and two drops.
  const Case cases[] = {
      {"-1;-1;-1;-1;full", "", 0, 1},
      {"-1;-3;-4;0;full", "", 1, 1},
      {"1000;-1;70000;-4;-4;5", "", 2, 2},
      {thirty.c_str(), "", 0, 1},
      {thirty_one.c_str(), too_many, 15, 1},
      {"-2", "SoapySDR readStream 失敗（-2）: 理由は不明", 0, 0},
      {"-1;-5", "SoapySDR readStream 失敗（-5）: 理由は不明", 0, 1},
      {"-7", "SoapySDR readStream 失敗（-7）: 理由は不明", 0, 0},
      {"full;throw", "SoapySDR readStream 失敗（-2）: scripted read failure", 0, 0},
  };
  for (const Case& c : cases) {
    const std::string script = fmt::format("driver=orvektest, serial=Q, rates=2400000:2400000, reads={}", c.reads);
    auto o = open(script.c_str(), params("orvektest", "Q"));
    ASSERT_TRUE(o.source) << o.source.error().message;
    IqSource& s = **o.source;
    // The block starts with five foreign samples, to show that read_chunk replaces the old content
    // on success and leaves the block empty on failure.
    IqBlock block(5, Iq(9, 9));
    log::RingSink sink;
    const auto r = s.read_chunk(block);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.reads << ": " << r.error().message;
      EXPECT_EQ(*r, kBlockSamples);
      EXPECT_EQ(block.size(), kBlockSamples);
      EXPECT_EQ(block.front(), Iq(0.5f, -0.25f));
      EXPECT_EQ(block.back(), Iq(0.5f, -0.25f));
    } else {
      ASSERT_FALSE(r) << c.reads;
      EXPECT_EQ(r.error(), (IoError{IoErrorKind::other, c.error})) << c.reads;
      EXPECT_TRUE(block.empty());
    }
    // The drop count is checked for failed reads too, since overflows seen before the failure
    // still count.
    EXPECT_EQ(s.dropped_total(), c.dropped) << c.reads;
    EXPECT_EQ(count_warnings(sink, "SDR read 一過性エラー(継続します) x"), c.warnings) << c.reads;
  }
}

TEST_F(SoapySourceTest, TheFirstFailureOfARunIsLoggedWithItsText) {
  auto o = open("driver=orvektest, serial=W, rates=2400000:2400000, reads=-1;-1;-1;-1;full;0;full",
                params("orvektest", "W"));
  ASSERT_TRUE(o.source);
  log::RingSink sink;
  IqBlock block;
  // One block needs more than a single full read, so this call also meets the 0 behind the first
  // "full" and goes through both runs of failures.
  ASSERT_TRUE((*o.source)->read_chunk(block));
  EXPECT_TRUE(has_warning(sink, "SDR read 一過性エラー(継続します) x1: SoapySDR readStream がタイムアウト"));
  // The good read reset the count: the next failure is the first of a new run.
  EXPECT_TRUE(has_warning(sink, "SDR read 一過性エラー(継続します) x1: SoapySDR readStream が 0 サンプルを返した"));
  // Five failed reads, two messages: one for the four timeouts and one for the empty read.
  EXPECT_EQ(count_warnings(sink, "SDR read"), 2u);
}

TEST_F(SoapySourceTest, CountersStopAndConversion) {
  // The device runs at twice the wanted rate and is decimated; full-scale samples count as clipped.
  auto p = params("orvektest", "C");
  p.sample_rate = 1'000'000;
  auto o = open("driver=orvektest, serial=C, rates=2000000:2000000, level=1.0", p);
  ASSERT_TRUE(o.source) << o.source.error().message;
  EXPECT_EQ(matching(o.calls, "C setSampleRate"), std::vector<std::string>{"C setSampleRate 2000000"});
  IqSource& s = **o.source;
  IqBlock block;
  // Each delivered sample needs two from the device, so this block takes twice the device samples
  // that the undecimated case would.
  ASSERT_EQ(*s.read_chunk(block), kBlockSamples);
  const SourceCounters c = s.counters();
  EXPECT_EQ(c.converted, 8 * kSoapyReadSamples);  // two device samples per delivered one, 65,536 per read
  // With level=1.0 every device sample reaches full scale, so each counts as clipped. The counting
  // is done on device samples, not on the decimated output.
  EXPECT_EQ(c.clipped, c.converted);
  EXPECT_EQ(c.peak, 1.0f);
  EXPECT_NEAR(block.back().real(), 1.0f, 1e-4);
  EXPECT_NEAR(block.back().imag(), -0.5f, 1e-4);

  auto stop = std::make_shared<std::atomic<bool>>(true);
  // The flag is shared with the source and was already set, so the read ends with the stop error
  // and an empty block.
  s.set_stop_flag(stop);
  EXPECT_EQ(s.read_chunk(block), std::unexpected(stop_requested()));
  EXPECT_TRUE(block.empty());
  // A stop is not final: with the flag cleared, the same source delivers a whole block again
  // without being reopened.
  stop->store(false);
  ASSERT_EQ(*s.read_chunk(block), kBlockSamples);
  // The counters keep adding up over both blocks. The bound asks for 15 reads and not 16, which
  // leaves room for samples still held from the first block.
  EXPECT_GE(s.counters().converted, 15 * kSoapyReadSamples);
}

// A model of the block reader over a script of read results at the wanted rate: a whole block, the fatal code,
// or the run that grew too long; and the overflows counted.
struct Expected {
  // Holds the code that ended the read. If it is empty and too_many is false, a whole block is
  // expected.
  std::optional<int> fatal;
  bool too_many = false;
  std::uint64_t overflows = 0;
};

Expected model(const std::vector<int>& reads) {
  Expected e;
  std::size_t filled = 0, next = 0;
  std::uint64_t run = 0;
  while (filled < kBlockSamples) {
    // When the script runs out the device delivers full reads, so the loop always reaches an end.
    const int r = next < reads.size() ? reads[next++] : static_cast<int>(kSoapyReadSamples);
    if (r >= 1) {
      // Applies two limits: a scripted 70000 or 200000 counts as one full read at most, and the
      // last read fills only what is missing from the block.
      filled += std::min<std::size_t>(std::min<std::size_t>(r, kSoapyReadSamples), kBlockSamples - filled);
      run = 0;
      continue;
    }
    if (r == 0 || r == -1 || r == -3 || r == -4) {
      // The overflow is counted before the length of the run is checked, so it is included even
      // when this very failure ends the read.
      if (r == -4) ++e.overflows;
      if (++run > 30) {
        e.too_many = true;
        return e;
      }
      continue;
    }
    e.fatal = r;
    return e;
  }
  return e;
}

TEST_F(SoapySourceTest, SeededRandomReadScriptsFollowTheTable) {
  // The fixed seed gives the same 60 scripts on each run with the same library, so a failure can
  // be repeated.
  std::mt19937 rng(20261215);
  const int codes[] = {-1, -1, -3, -4, 0, -2, -5, -6, -7, 1, 17, 4096, 65535, 65536, 70000, 200000};
  for (int round = 0; round < 60; ++round) {
    std::vector<int> reads;
    const std::size_t n = std::uniform_int_distribution<std::size_t>(0, 60)(rng);
    std::string text;
    for (std::size_t k = 0; k < n; ++k) {
      // Mostly transient codes, so that long runs occur.
      int r = codes[std::uniform_int_distribution<std::size_t>(0, std::size(codes) - 1)(rng)];
      // Three times out of four, a code below -1 is turned into -1. Fatal codes become rare enough
      // for long runs of failures to build up.
      if (std::uniform_int_distribution<int>(0, 3)(rng) != 0 && r < -1) r = -1;
      reads.push_back(r);
      if (k > 0) text += ';';
      text += std::to_string(r);
    }
    const std::string script =
        fmt::format("driver=orvektest, serial=Z, rates=2400000:2400000, reads={}", text.empty() ? "full" : text);
    auto o = open(script.c_str(), params("orvektest", "Z"));
    ASSERT_TRUE(o.source);
    IqBlock block;
    log::RingSink sink;
    const auto r = (*o.source)->read_chunk(block);
    const Expected e = model(reads);
    if (e.fatal) {
      ASSERT_FALSE(r) << text;
      EXPECT_EQ(r.error().message, fmt::format("SoapySDR readStream 失敗（{}）: 理由は不明", *e.fatal)) << text;
    } else if (e.too_many) {
      ASSERT_FALSE(r) << text;
      EXPECT_EQ(r.error().message, "SDR readが30回連続で失敗しました(ストリーム断と判断)") << text;
    } else {
      ASSERT_TRUE(r) << text << ": " << r.error().message;
      EXPECT_EQ(block.size(), kBlockSamples);
    }
    EXPECT_EQ((*o.source)->dropped_total(), e.overflows) << text;
  }
}

// ---- the user's path ----

TEST_F(SoapySourceTest, ARadioOpensThroughTheOpenerTable) {
  // The gain step of 0 is passed along as declared and does not keep the element from being set.
  m_.reset("driver=rtlsdr, serial=00000001, label=Generic RTL, rates=225001:3200000, gains=TUNER:0:49.6:0, fc=1\n");
  config::RadioConfig radio;
  // The label differs from the listed one on purpose. The serial decides the match, so the radio
  // still opens.
  radio.device = config::DeviceSelector{config::DeviceSelector::Soapy{"rtlsdr", "00000001", {{"label", "x"}}}};
  radio.gain = config::GainConfig{config::GainConfig::Soapy{false, {{"TUNER", 30.0}}, true}};
  radio.center_hz = 150'000'000;
  radio.sample_rate = 1'024'000;
  radio.ppm = -3.4;
  // No loader is passed here, so open_source finds the library by itself. The calls checked below
  // appear in the same module, which shows that the whole chain is connected.
  auto r = open_source(radio);
  ASSERT_TRUE(r) << r.error().message;
  IqBlock block;
  ASSERT_EQ(*(*r)->read_chunk(block), kBlockSamples);
  EXPECT_EQ((*r)->sample_rate_hz(), 1'024'000);
  // The prefix also takes in setupStream and leaves out calls such as writeSetting. The ppm of
  // -3.4 arrives as -3, rounded to a whole number for this driver.
  EXPECT_EQ(m_.calls("00000001 set"),
            (std::vector<std::string>{"00000001 setSampleRate 1024000", "00000001 setFrequency 150000000",
                                      "00000001 setFrequencyCorrection -3", "00000001 setGain TUNER 30",
                                      "00000001 setupStream CF32 0 "}));
  // The gain kind is checked before anything opens.
  radio.gain = config::GainConfig{config::GainConfig::RtlSdr{}};
  // The first source still holds the device, yet the error is about the mismatched kinds and not
  // about a busy device.
  EXPECT_EQ(open_source(radio).error().message, "デバイス種別とゲイン設定の種別が一致しない");
}

// "Found device N" blocks of SoapySDRUtil --find, as maps.
std::vector<SoapyArgs> parse_find(const std::string& out) {
  std::vector<SoapyArgs> devices;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Found device")) {
      // Each heading starts a new map. Lines before the first heading, such as the tool's banner,
      // belong to no device and are skipped.
      devices.emplace_back();
    } else if (!devices.empty() && line.starts_with("  ")) {
      const auto eq = line.find(" = ");
      // Cuts at the first " = ", so a value may contain that text itself. For "  driver = rtlsdr"
      // the position is 8: characters 2 to 7 give "driver", and everything from 11 on gives
      // "rtlsdr".
      if (eq != std::string::npos) devices.back()[line.substr(2, eq - 2)] = line.substr(eq + 3);
    }
  }
  return devices;
}

TEST(SoapyUtil, DebiansToolListsTheSameDevices) {
  auto& m = SoapyModule::get();
  const std::string dir = a_temp_dir();
  const std::string file = dir + "/devices.txt";
  std::ofstream(file) << "driver=rtlsdr, serial=00000001, label=Generic RTL, rates=225001:3200000\n"
                         "driver=hackrf, serial=0000000000000000a06063c8234e925f, label=HackRF One\n"
                         "driver=orvektest, label=net, uri=tcp://127.0.0.1:1\n"
                         "driver=audio, label=sound card\n";
  m.reset(nullptr);  // the module reads the file, as the tool's copy does
  // The variable is inherited by the process that popen starts, so the tool's copy of the module
  // reads the same file as this one.
  setenv("ORVEK_SOAPY_TEST_DEVICES", file.c_str(), 1);
  auto ours = soapy_enumerate(*m.entries());
  ASSERT_TRUE(ours) << ours.error().message;
  // Error output is merged in, so the text shown on a failure contains the tool's complaints too.
  FILE* p = popen("SoapySDRUtil --find 2>&1", "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  // Reads until the end of the output before pclose, which waits for the tool to finish and
  // returns its exit status.
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ASSERT_EQ(pclose(p), 0) << out;
  // Removed before the comparison, so that later tests in this process do not pick up the file.
  unsetenv("ORVEK_SOAPY_TEST_DEVICES");
  auto theirs = parse_find(out);
  // Both lists are sorted first, since only the set of devices matters and not the order in which
  // each side reports them.
  auto sorted = [](std::vector<SoapyArgs> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  // All four are listed, the sound card included: soapy_enumerate returns the raw list, so it can
  // be compared with the tool's.
  EXPECT_EQ(ours->size(), 4u);
  EXPECT_EQ(sorted(*ours), sorted(theirs)) << out;
  fs::remove_all(dir);
}

}  // namespace
}  // namespace orvek::sdr
