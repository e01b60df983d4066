// The settings window's device, preset, output-file and voice-tuning commands through the handler the shell
// calls, over a real application state in a temporary folder, the shipped presets, scripted dialogs and a real
// task runtime.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "app_core/app_state.h"
#include "app_core/ops.h"
#include "app_core/tests/app_fixture.h"
#include "base/json/parse.h"
#include "base/task.h"
#include "rtlsdr_driver/tests/dongle.h"
#include "desktop/commands/command_bodies.h"
#include "desktop/commands/dispatcher.h"
#include "desktop/commands/query_bodies.h"
#include "desktop/shell/dialogs.h"
#include "desktop/tests/command_harness.h"
#include "sdr/device.h"
#include "sdr/rtlsdr.h"
#include "sdr/soapy/ffi.h"
#include "sdr/soapy_caps.h"

namespace orvek::desktop::commands {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using app::testing::put;
using app::testing::slurp;
using testing::call_task;
using testing::PageAnswer;
using testing::rejected;
using testing::rejected_text;
using testing::resolved;
namespace fs = std::filesystem;

// Fixture that puts a real AppState, a started TaskRuntime and scripted dialogs behind the handler
// the shell calls. Tests send a command name with JSON arguments through `call` and compare the
// PageAnswer, then look at the state or the disk directly. The seams replace device work and
// `bodies` replaces command implementations; both have to be passed in here, because the state and
// the handler are built from them in the constructor.
struct Settings {
  explicit Settings(app::AppSeams seams = {}, CommandBodies bodies = builtin_bodies()) {
    app::testing::install_tables();
    home.set(dir.path());
    state = app::AppState::create(dir / "data", app::testing::shipped_presets(), std::move(seams));
    auto started = TaskRuntime::start({});
    // A constructor cannot use ASSERT, which returns from a void function, so a runtime that does
    // not start is thrown and gtest reports it as a failure of the test.
    if (!started) throw std::runtime_error(started.error());
    runtime = std::move(*started);
    dialogs = std::make_shared<shell::ScriptedDialogs>();
    CommandContext ctx;
    ctx.state = state;
    ctx.runtime = runtime.get();
    ctx.dialogs = dialogs.get();
    // The table becomes shared and const at this point, so a test that swaps a command body does
    // so on its own copy before it constructs the fixture.
    ctx.bodies = std::make_shared<const CommandBodies>(std::move(bodies));
    handler = make_invoke_handler(std::move(ctx));
  }
  // The engine is stopped while the runtime still runs, and the runtime is shut down before any
  // member is destroyed, since a destructor's body runs ahead of its members' destructors. Keep
  // that order when adding a teardown step.
  ~Settings() {
    state->engine()->with([](engine::Engine& e, app::EngineCalls&) { e.stop_all(); });
    runtime->shutdown();
  }
  // The default arguments are an empty JSON object, for commands that take none. Anything else is
  // passed as raw JSON text, which lets tests send malformed types as easily as good ones.
  PageAnswer call(std::string name, std::string_view args = "{}") { return call_task(handler, std::move(name), args); }

  // The output folder (and its day boundary) as the saved configuration names it.
  void set_output(const fs::path& out, std::uint8_t day_boundary_hour = 3) {
    // The whole configuration is loaded, changed in two fields and saved, so radios or other
    // settings a test stored earlier survive. ASSERT_TRUE leaves only this helper on failure; the
    // calling test goes on with the old output folder.
    config::AppConfig c = app::ops::load_config(*state);
    c.output.dir = out;
    c.output.day_boundary_hour = day_boundary_hour;
    ASSERT_TRUE(app::ops::save_config(*state, c));
  }

  // A folder of the test's own beside the data folder.
  fs::path folder(std::string_view name) const {
    // Creating a folder that already exists is no error, so a test may ask for the same name
    // twice.
    fs::create_directories(dir / name);
    return dir / name;
  }

  // Members are destroyed in reverse order of declaration. The folder comes first so that it
  // outlives the state created in it, and the handler comes last because its context holds plain
  // pointers to the runtime and the dialogs owned here.
  app::testing::TempFolder dir;
  orvek::testing::ScopedHome home;
  std::shared_ptr<app::AppState> state;
  std::unique_ptr<TaskRuntime> runtime;
  std::shared_ptr<shell::ScriptedDialogs> dialogs;
  shell::InvokeHandler handler;
};

// Works on rejections as well as results, since both carry JSON. It returns a value and so cannot
// use ASSERT; text that does not parse is thrown together with the answer itself, which makes the
// failure readable.
json::Value parsed(const PageAnswer& a) {
  auto v = json::parse(a.json);
  if (!v) throw std::runtime_error("not JSON: " + a.json);
  return std::move(*v);
}

// ---- devices ----

rtlsdr::usb::DeviceInfo dongle(std::string serial) {
  // All fields but the serial are fixed, so two calls with the same serial give entries that
  // cannot be told apart. The product text comes back at the start of the label that
  // kDuplicateDongles expects.
  return {0x0bda, 0x2838, 1, 2, std::nullopt, std::string("RTL2838UHIDIR"), std::move(serial)};
}

// Two dongles with one serial and nothing else attached; SoapySDR as `soapy` gives it.
sdr::DeviceListingSeams listing_seams(sdr::SoapyLibrarySource soapy) {
  sdr::DeviceListingSeams s;
  s.usb_devices = [] {
    return std::expected<std::vector<rtlsdr::usb::DeviceInfo>, rtlsdr::usb::AccessError>(
        std::vector<rtlsdr::usb::DeviceInfo>{dongle("00000001"), dongle("00000001")});
  };
  // A library that is not found is not reported: the first listing test expects an empty "errors"
  // array with this seam in place.
  s.airspy = []() -> sdr::IoResult<const sdr::AirspyLib*> {
    return std::unexpected(sdr::IoError{sdr::IoErrorKind::not_found, "x"});
  };
  s.airspy_override_set = [] { return false; };
  s.open_airspy = [] { return std::vector<std::uint64_t>{}; };
  s.soapy = std::move(soapy);
  return s;
}

// The real enumeration runs over the faked seams, so the marking of duplicates and the wording of
// errors under test are the program's own. The seams are captured by value because the closure is
// kept in the state long after this function returns.
app::AppSeams devices_from(sdr::DeviceListingSeams listing) {
  app::AppSeams seams;
  seams.devices.enumerate_devices = [listing] { return sdr::enumerate_devices(listing); };
  return seams;
}

// The inside of the "devices" array, without its brackets. Both entries say "unique":false, not
// just the second one. The `j` delimiter is needed because the label ends in `)"`, which would
// close a plain raw string.
constexpr const char* kDuplicateDongles =
    R"j({"driver":"rtlsdr","serial":"00000001","label":"RTL2838UHIDIR (serial=00000001) (native)","unique":false,)j"
    R"j("soapy_driver":null,"args":{}},)j"
    R"j({"driver":"rtlsdr","serial":"00000001","label":"RTL2838UHIDIR (serial=00000001) (native)","unique":false,)j"
    R"j("soapy_driver":null,"args":{}})j";

// Three outcomes of loading SoapySDR, each with the same two dongles: a default load error stays
// silent, a failed dlopen becomes one entry in "errors", and a loaded library adds no entry of its
// own. The dongles have to be listed whichever way the load went.
TEST(DeviceCommands, DuplicateSerialsAreBothMarkedAndTheSoapyLibraryDecidesItsEntry) {
  {
    // No SoapySDR installed: nothing said about it.
    Settings s(devices_from(listing_seams([]() -> std::expected<const sdr::SoapyLib*, sdr::SoapyLoadError> {
      return std::unexpected(sdr::SoapyLoadError{});
    })));
    sdr::forget_listing_summary();
    EXPECT_EQ(s.call("list_devices"), resolved(std::string(R"({"devices":[)") + kDuplicateDongles + R"(],"errors":[]})"));
  }
  {
    // A file that is there but is no library: one "soapy: " entry with the loader's text.
    const fs::path junk = fs::temp_directory_path() / ("orvek-not-a-library-" + std::to_string(::getpid()) + ".so");
    // The process id in the name keeps test runs going on at the same time from sharing the file.
    put(junk, "not a library");
    // The list of library names is empty, so the junk path is the one candidate given to the
    // loader. The result sits behind a shared_ptr so the seam's closure can be copied and still
    // return the same error.
    auto failed = std::make_shared<sdr::SoapyLoadResult>(sdr::load_soapy_library(junk.c_str(), std::span<const std::string>{}));
    // The file can go at once: the load has been tried and its error text is held in `failed`.
    fs::remove(junk);
    ASSERT_FALSE(*failed);
    Settings s(devices_from(listing_seams([failed]() -> std::expected<const sdr::SoapyLib*, sdr::SoapyLoadError> {
      return std::unexpected(failed->error());
    })));
    const json::Value listed = parsed(s.call("list_devices"));
    ASSERT_EQ(listed.as_object().find("errors")->as_array().size(), 1u);
    EXPECT_THAT(listed.as_object().find("errors")->as_array()[0].as_string(), StartsWith("soapy: "));
    EXPECT_THAT(listed.as_object().find("errors")->as_array()[0].as_string(), HasSubstr("dlopen failed: "));
    EXPECT_EQ(listed.as_object().find("devices")->as_array().size(), 2u);
  }
  {
    // Debian's libsoapysdr0.8 loads: no "soapy: " entry (its modules find no devices here).
    static const std::string kSoname[] = {"libSoapySDR.so.0.8"};
    // The seam hands out a plain pointer into this result. Capturing the shared_ptr in the closure
    // keeps the library object alive for as long as any copy of the seam exists.
    auto loaded = std::make_shared<sdr::SoapyLoadResult>(sdr::load_soapy_library(nullptr, kSoname));
    ASSERT_TRUE(*loaded) << "Debian's libsoapysdr0.8 is installed by scripts/setup";
    Settings s(devices_from(listing_seams([loaded]() -> std::expected<const sdr::SoapyLib*, sdr::SoapyLoadError> {
      return &**loaded;
    })));
    const json::Value listed = parsed(s.call("list_devices"));
    // Only entries that start with "soapy: " are refused here. Other texts may appear, since the
    // modules installed on the machine decide what else is reported, and an empty array passes
    // too.
    for (const json::Value& e : listed.as_object().find("errors")->as_array())
      EXPECT_THAT(e.as_string(), ::testing::Not(StartsWith("soapy: ")));
  }
}

// The enumeration is replaced outright, so this checks only how a listing is turned into JSON. The
// arguments are given as serial, driver, label and come back as driver, label, serial, and the
// error text passes through with its Japanese characters unescaped.
TEST(DeviceCommands, SoapyDevicesCarryTheirDriverAndSortedArguments) {
  app::AppSeams seams;
  seams.devices.enumerate_devices = [] {
    sdr::DeviceListing l;
    l.devices.push_back(sdr::ListedDevice{sdr::DeviceDriver::soapy, "S1", "Box (SoapySDR)", true, "box",
                                          {{"serial", "S1"}, {"driver", "box"}, {"label", "Box"}}});
    l.errors.push_back("hackrf: 開けない");
    return l;
  };
  Settings s(std::move(seams));
  EXPECT_EQ(s.call("list_devices"),
            resolved(R"j({"devices":[{"driver":"soapy","serial":"S1","label":"Box (SoapySDR)","unique":true,)j"
                     R"("soapy_driver":"box","args":{"driver":"box","label":"Box","serial":"S1"}}],)"
                     R"("errors":["hackrf: 開けない"]})"));
}

// A throwing enumeration still resolves the call: the page gets an empty device list and one error
// entry holding the exception's text. The look-ups for gains and capabilities differ in that they
// reject.
TEST(DeviceCommands, AListingThatBreaksOffSaysSoInItsErrors) {
  app::AppSeams seams;
  seams.devices.enumerate_devices = []() -> sdr::DeviceListing { throw std::runtime_error("USB が壊れた"); };
  Settings s(std::move(seams));
  EXPECT_EQ(s.call("list_devices"),
            resolved(R"({"devices":[],"errors":["処理が中断しました: タスクが panic した: USB が壊れた"]})"));
}

// A look-up that throws ends its job abnormally: the call is rejected with the runtime's description.
TEST(DeviceCommands, GainStepsAndCapabilitiesThatBreakOffAreRejectedWithTheRuntimesText) {
  app::AppSeams seams;
  seams.devices.rtl_gains = [](const std::string&) -> std::expected<std::vector<float>, std::string> {
    throw std::runtime_error("ドングルが壊れた");
  };
  seams.devices.soapy_caps = [](const std::string&, const std::string&,
                                const app::DeviceArgs&) -> std::expected<sdr::SoapyDeviceCaps, std::string> {
    throw std::runtime_error("ドライバが壊れた");
  };
  Settings s(std::move(seams));
  EXPECT_EQ(s.call("rtl_gains", R"({"serial":"0001"})"), rejected_text("タスクが panic した: ドングルが壊れた"));
  EXPECT_EQ(s.call("soapy_caps", R"({"driver":"rtlsdr","serial":"0001","args":{}})"),
            rejected_text("タスクが panic した: ドライバが壊れた"));
}

TEST(DeviceCommands, GainStepsAndCapabilitiesAreAskedOnlyWithReadableArguments) {
  // Shared because the closure is moved into the state while the test still reads the count, and
  // atomic because the look-up may run on a thread of the runtime.
  auto asked = std::make_shared<std::atomic<int>>(0);
  app::AppSeams seams;
  // A model R820T dongle on a fake bus, asked through the source layer as the program asks a real one.
  seams.devices.rtl_gains = [](const std::string& serial) -> std::expected<std::vector<float>, std::string> {
    // Each look-up gets a fresh model dongle, so no call depends on what an earlier one left on
    // the bus. It answers to serial 00000001 and not to 9, which gives the success and the failure
    // below.
    rtlsdr::testing::Dongle d;
    auto gains = sdr::list_rtl_gains(d.bus, serial);
    if (!gains) return std::unexpected(gains.error().display());
    return std::move(*gains);
  };
  seams.devices.soapy_caps = [asked](const std::string& driver, const std::string&,
                                     const app::DeviceArgs& args) -> std::expected<sdr::SoapyDeviceCaps, std::string> {
    ++*asked;
    if (driver == "gone") return std::unexpected(std::string("SoapySDR の列挙に無いデバイスは開けない（driver=gone）"));
    sdr::SoapyDeviceCaps caps;
    caps.gains = {{"LNA", 0, 40, 8}};
    // The reply echoes the input: `has_agc` is true only if the "agc" argument arrived, and
    // `bias_t` only if the driver name did. The expected JSON below therefore also proves that
    // both were passed on.
    caps.has_agc = args.contains("agc");
    caps.rate_ranges = {{1e6, 2.4e7}};
    caps.bias_t = driver == "rtlsdr";
    return caps;
  };
  Settings s(std::move(seams));
  // The tuner's tenths of a dB in its own order: 0, 9, 14, … 480, 496.
  const PageAnswer gains = s.call("rtl_gains", R"({"serial":"00000001"})");
  EXPECT_TRUE(gains.ok);
  EXPECT_THAT(gains.json, StartsWith("[0.0,0.9,1.4,"));
  EXPECT_THAT(gains.json, ::testing::EndsWith(",48.0,49.6]"));
  EXPECT_EQ(s.call("rtl_gains", R"({"serial":"9"})"), rejected_text("No device found with serial 9"));
  // A null serial is refused while the arguments are read, with a text naming the argument and the
  // command. It differs from an unknown serial, whose text comes from the device layer.
  EXPECT_EQ(s.call("rtl_gains", R"({"serial":null})"),
            rejected_text("invalid args `serial` for command `rtl_gains`: invalid type: unit value, expected a string"));

  EXPECT_EQ(s.call("soapy_caps", R"({"driver":"rtlsdr","serial":"","args":{"agc":"1"}})"),
            resolved(R"({"gains":[{"name":"LNA","min_db":0.0,"max_db":40.0,"step_db":8.0}],"has_agc":true,)"
                     R"("rate_ranges":[[1000000.0,24000000.0]],"bias_t":true})"));
  EXPECT_EQ(s.call("soapy_caps", R"({"driver":"gone","serial":"","args":{}})"),
            rejected_text("SoapySDR の列挙に無いデバイスは開けない（driver=gone）"));
  // Two so far: the "rtlsdr" call and the "gone" call. The failed look-up counts, because it did
  // reach the device layer.
  EXPECT_EQ(*asked, 2);
  // The value 1 is a number where the argument map holds strings, so the call is refused while
  // reading and the counter must stay at 2.
  const PageAnswer refused = s.call("soapy_caps", R"({"driver":"rtlsdr","serial":"","args":{"a":1}})");
  EXPECT_FALSE(refused.ok);
  EXPECT_THAT(refused.json, StartsWith(R"("invalid args `args` for command `soapy_caps`: )"));
  EXPECT_EQ(s.call("soapy_caps", R"({"driver":"rtlsdr","serial":""})"),
            rejected_text("command soapy_caps missing required key args"));
  EXPECT_EQ(*asked, 2) << "no device work for unreadable arguments";
}

// ---- presets ----

constexpr const char* kChannel = R"({{"id":"{}","name":"{}","freq_hz":{},"direction":"down","kind":"data","group":"g"}})";

// Builds one channel without a "pair" key; the first preset test relies on that, expecting it to
// read back as null. The format's doubled braces come out as the single braces of the JSON object.
std::string channel(std::string_view id, std::uint64_t freq) {
  return fmt::format(fmt::runtime(kChannel), id, "名 " + std::string(id), freq);
}

// `channels` is the inside of the array, so callers join several channels with commas themselves.
// The centre is fixed at 158 MHz; the tests place channels 100 or 200 kHz above it.
std::string body(std::string_view label, std::string channels) {
  return fmt::format(R"({{"label":"{}","center_hz":158000000,"channels":[{}]}})", label, channels);
}

// Both parameters are spliced in as raw JSON. The id can thus be `null`, a quoted string, or a
// wrong type such as 5, and a string id needs its own quotes.
std::string save_args(std::string_view id_json, std::string_view body_json) {
  return fmt::format(R"({{"id":{},"body":{}}})", id_json, body_json);
}

// A refused save is reported here with its full answer, then an empty id is returned so that the
// caller's comparison fails too instead of the parse throwing.
std::string saved_id(const PageAnswer& a) {
  EXPECT_TRUE(a.ok) << a;
  if (!a.ok) return {};
  return parsed(a).as_object().find("id")->as_string();
}

// The id is "user-" plus the label in lower case with the space dropped: "Abc 1" gives user-abc1.
// If that is taken, -2 and then -3 is added. A missing "id" key acts like null. A label with
// nothing usable for an id, here one wholly in Japanese, falls back to user-preset.
TEST(PresetCommands, NewIdsComeFromTheLabelAndStepOnWhenTaken) {
  Settings s;
  const std::string one = body("Abc 1", channel("c1", 158'100'000));
  EXPECT_EQ(saved_id(s.call("save_preset", save_args("null", one))), "user-abc1");
  EXPECT_EQ(saved_id(s.call("save_preset", fmt::format(R"({{"body":{}}})", one))), "user-abc1-2");
  EXPECT_EQ(saved_id(s.call("save_preset", save_args("null", one))), "user-abc1-3");
  const PageAnswer japanese = s.call("save_preset", save_args("null", body("関東 の 計画", channel("c1", 158'100'000))));
  EXPECT_EQ(saved_id(japanese), "user-preset");
  // The reply's list holds the new preset, read back from its file; no "tables" stored the default set.
  EXPECT_THAT(japanese.json, StartsWith(R"({"id":"user-preset","presets":[)"));
  const json::Value list = parsed(japanese);
  bool found = false;
  // The list is searched by id, not by position, because it holds other presets as well. `found`
  // guards against the checks inside being skipped altogether.
  for (const json::Value& p : list.as_object().find("presets")->as_array()) {
    if (p.as_object().find("id")->as_string() != "user-preset") continue;
    found = true;
    EXPECT_EQ(p.as_object().find("origin")->as_string(), "user");
    EXPECT_EQ(p.as_object().find("tables")->as_string(), "orv-std");
    EXPECT_TRUE(p.as_object().find("channels")->as_array()[0].as_object().find("pair")->is_null());
  }
  EXPECT_TRUE(found);
  EXPECT_TRUE(fs::exists(s.state->user_presets_dir() / "user-preset.toml"));
  // Replacing a user preset keeps its id.
  EXPECT_EQ(saved_id(s.call("save_preset", save_args(R"("user-abc1")", body("Other", channel("c9", 158'200'000))))),
            "user-abc1");
}

// A save refused for its content rejects with an array of problems, where "channel" is an index or
// null when the problem concerns the preset as a whole. Arguments that cannot be read are rejected
// earlier, with a plain string instead. A page has to handle both shapes.
TEST(PresetCommands, RefusedSavesAnswerTheProblemListItself) {
  Settings s;
  const std::string good = body("Abc", channel("c1", 158'100'000));
  EXPECT_EQ(s.call("save_preset", save_args(R"("sample-plan")", good)),
            rejected(R"([{"channel":null,"message":"標準プリセットは変更できません"}])"));
  EXPECT_EQ(s.call("save_preset", save_args(R"("user-nope")", good)),
            rejected(R"([{"channel":null,"message":"プリセットが見つかりません: user-nope"}])"));
  // The third channel repeats the first one's frequency.
  const PageAnswer third = s.call(
      "save_preset", save_args("null", body("Abc", channel("c1", 158'100'000) + "," + channel("c2", 158'200'000) + "," +
                                                       channel("c3", 158'100'000))));
  ASSERT_FALSE(third.ok);
  const json::Value problems = parsed(third);
  ASSERT_TRUE(problems.is_array()) << third.json;
  ASSERT_FALSE(problems.as_array().empty());
  // Indexes count from 0, so 2 is the third channel. The blame falls on the later of the two
  // channels with 158.1 MHz, not on the first.
  EXPECT_EQ(problems.as_array()[0].as_object().find("channel")->as_u64(), 2u) << third.json;
  // user-abc is the id that the label "Abc" would have received; a refused save must not leave a
  // file behind.
  EXPECT_FALSE(fs::exists(s.state->user_presets_dir() / "user-abc.toml"));

  const PageAnswer no_group = s.call(
      "save_preset",
      save_args("null", R"({"label":"A","center_hz":1,"channels":[{"id":"a","name":"a","freq_hz":1,"direction":"down","kind":"data"}]})"));
  EXPECT_FALSE(no_group.ok);
  EXPECT_THAT(no_group.json, StartsWith(R"("invalid args `body` for command `save_preset`: )"));
  EXPECT_THAT(no_group.json, HasSubstr("missing field `group`"));
  const PageAnswer bad_id = s.call("save_preset", save_args("5", good));
  EXPECT_THAT(bad_id.json, StartsWith(R"("invalid args `id` for command `save_preset`: )"));
}

// The file name and the text go through the JSON writer because they contain backslashes, quotes
// and line breaks that would break the object if spliced in as they are.
std::string import_args(std::string_view file_name, std::string_view text, bool overwrite) {
  return fmt::format(R"({{"fileName":{},"text":{},"overwrite":{}}})", json::write_compact(json::Value(file_name)),
                     json::write_compact(json::Value(text)), overwrite);
}

TEST(PresetCommands, ImportsRefuseAConflictUntilOverwriteIsAsked) {
  Settings s;
  const std::string text = slurp(app::testing::shipped_presets() / "sample-plan.toml");
  // The id comes from the file name: everything up to the last backslash and the extension are
  // dropped, then "My Plan" becomes "myplan". Unlike saved presets it gets no "user-" prefix
  // unless nothing usable remains, as with 計画.toml below.
  EXPECT_EQ(saved_id(s.call("import_preset_text", import_args("C:\\x\\My Plan.toml", text, false))), "myplan");
  // The same file name without its folder leads to the same id, so this is a conflict. The
  // rejection is an object with the id, which lets the page ask about overwriting and repeat the
  // call with the flag set.
  EXPECT_EQ(s.call("import_preset_text", import_args("My Plan.toml", text, false)),
            rejected(R"({"code":"exists","id":"myplan"})"));
  EXPECT_EQ(saved_id(s.call("import_preset_text", import_args("My Plan.toml", text, true))), "myplan");
  EXPECT_EQ(saved_id(s.call("import_preset_text", import_args("計画.toml", text, false))), "user-preset");
  // This is valid TOML whose label has the wrong type, so the refusal comes from the preset's
  // content and carries the code "invalid" rather than "exists".
  const PageAnswer broken = s.call("import_preset_text", import_args("b.toml", "label = 1", false));
  EXPECT_THAT(broken.json, StartsWith(R"({"code":"invalid","message":)"));
  EXPECT_FALSE(broken.ok);
  EXPECT_THAT(s.call("import_preset_text", R"({"fileName":"a","text":"","overwrite":"yes"})").json,
              StartsWith(R"("invalid args `overwrite` for command `import_preset_text`: )"));
}

TEST(PresetCommands, AFileThatCannotBeReadIsAnInvalidImport) {
  Settings s;
  const fs::path src = s.folder("src");
  const std::string latin1 = (src / "latin.toml").string();
  // 0xE9 is é in Latin-1. In UTF-8 it opens a three-byte sequence, and the `t` after it is no
  // continuation byte, so the text cannot be decoded.
  put(latin1, "label = \"\xE9t\xE9\"\n");
  EXPECT_EQ(s.call("import_preset", fmt::format(R"({{"path":"{}","overwrite":false}})", latin1)),
            rejected(fmt::format(R"({{"code":"invalid","message":"{}: stream did not contain valid UTF-8"}})", latin1)));
  const std::string missing = (src / "missing.toml").string();
  // The raw string for the expected answer uses the `j` delimiter because the message ends in
  // `2)"`, which would otherwise close it early.
  EXPECT_EQ(s.call("import_preset", fmt::format(R"({{"path":"{}","overwrite":false}})", missing)),
            rejected(fmt::format(R"j({{"code":"invalid","message":"{}: No such file or directory (os error 2)"}})j", missing)));
  EXPECT_FALSE(fs::exists(s.state->user_presets_dir() / "latin.toml"));
  EXPECT_FALSE(fs::exists(s.state->user_presets_dir() / "missing.toml"));
}

// Export and import form a round trip: the shipped file is copied byte for byte to the chosen
// path, and importing that copy stores the same bytes under a user id.
TEST(PresetCommands, AnExportIsTheShippedFileAndImportsBackAsAUserPreset) {
  Settings s;
  const fs::path out = s.folder("out");
  const fs::path target = out / "sample-plan.toml";
  put(target, std::string(20000, 'x'));  // a longer file there is replaced whole
  // Dialog answers are queued before the call that uses them, one for each dialog. A command
  // refused before its dialog needs no answer queued.
  s.dialogs->push_path(target.string());
  EXPECT_EQ(s.call("export_preset", R"({"id":"sample-plan"})"), resolved("true"));
  EXPECT_EQ(slurp(target), slurp(app::testing::shipped_presets() / "sample-plan.toml"));
  const auto asked = s.dialogs->asked();
  ASSERT_EQ(asked.size(), 1u);
  // Checked with ASSERT because the std::get below throws if the recorded request is of another
  // kind.
  ASSERT_EQ(asked[0].kind, shell::ScriptedDialogs::Kind::save_file);
  const auto& options = std::get<shell::SaveFileOptions>(asked[0].request);
  EXPECT_EQ(options.file_name, "sample-plan.toml");
  EXPECT_EQ(options.title, "");
  ASSERT_EQ(options.filters.size(), 1u);
  EXPECT_EQ(options.filters[0].name, "プリセット");
  EXPECT_EQ(options.filters[0].patterns, std::vector<std::string>{"*.toml"});

  // The name sample-plan belongs to a shipped preset, so the import is stored as user-sample-plan.
  // It does not end in the "exists" conflict that a taken user id causes.
  EXPECT_EQ(saved_id(s.call("import_preset", fmt::format(R"({{"path":"{}","overwrite":false}})", target.string()))),
            "user-sample-plan");
  EXPECT_EQ(slurp(s.state->user_presets_dir() / "user-sample-plan.toml"), slurp(target));

  // Cancelled: false, nothing written.
  s.dialogs->push_path(std::nullopt);
  EXPECT_EQ(s.call("export_preset", R"({"id":"user-sample-plan"})"), resolved("false"));
  // One entry is the first export, still alone in the folder; a cancelled dialog must not create a
  // file for the second preset.
  EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 1);
  // An unknown id is refused before any dialog.
  EXPECT_EQ(s.call("export_preset", R"({"id":"nope"})"), rejected_text("プリセットが見つかりません: nope"));
  // Two dialogs so far, the successful export and the cancelled one. The unknown id added none.
  EXPECT_EQ(s.dialogs->asked().size(), 2u);
  // A place that cannot be written names the path.
  s.dialogs->push_path((out / "no" / "such" / "x.toml").string());
  // The folders on the way to the target do not exist and are not created, so the write fails and
  // the message starts with the chosen path.
  const PageAnswer unwritable = s.call("export_preset", R"({"id":"sample-plan"})");
  EXPECT_FALSE(unwritable.ok);
  EXPECT_THAT(unwritable.json, StartsWith("\"" + (out / "no" / "such" / "x.toml").string() + ": "));
}

TEST(PresetCommands, PickingAPresetFileAnswersThePathOrNull) {
  Settings s;
  s.dialogs->push_path(std::nullopt);
  EXPECT_EQ(s.call("pick_preset_file"), resolved("null"));
  s.dialogs->push_path("/tmp/計画.toml");
  EXPECT_EQ(s.call("pick_preset_file"), resolved(R"("/tmp/計画.toml")"));
  const auto asked = s.dialogs->asked();
  ASSERT_EQ(asked.size(), 2u);
  ASSERT_EQ(asked[0].kind, shell::ScriptedDialogs::Kind::open_file);
  const auto& options = std::get<shell::OpenFileOptions>(asked[0].request);
  ASSERT_EQ(options.filters.size(), 1u);
  EXPECT_EQ(options.filters[0].name, "プリセット");
  EXPECT_EQ(options.filters[0].patterns, std::vector<std::string>{"*.toml"});
}

// The refusal lists labels, not ids, with two exceptions shown here: r3 has an empty label and
// appears by its id, and the label 乙局 shared by r1 and r4 appears once. Sorting puts the ASCII
// "r3" before the Japanese names, and 乙 (U+4E59) before 甲 (U+7532).
TEST(PresetCommands, APresetInUseNamesItsReceiversSorted) {
  Settings s;
  ASSERT_EQ(saved_id(s.call("save_preset", save_args("null", body("Abc", channel("c1", 158'100'000))))), "user-abc");
  config::AppConfig c = app::ops::load_config(*s.state);
  for (const auto& [id, label] : {std::pair{"r1", "乙局"}, std::pair{"r2", "甲局"}, std::pair{"r3", ""},
                                  std::pair{"r4", "乙局"}}) {
    config::RadioConfig r = app::testing::cu8_radio(id, s.dir / "x.cu8");
    r.label = label;
    r.preset = "user-abc";
    r.monitored = {"c1"};
    c.radios.push_back(r);
  }
  // The radios exist only in the saved configuration and none is started, so being named there is
  // enough to block the deletion.
  ASSERT_TRUE(app::ops::save_config(*s.state, c));
  EXPECT_EQ(s.call("delete_preset", R"({"id":"user-abc"})"),
            rejected_text("無線機「r3、乙局、甲局」が使っているので削除できません"));
  EXPECT_TRUE(fs::exists(s.state->user_presets_dir() / "user-abc.toml"));
  EXPECT_EQ(s.call("delete_preset", R"({"id":"sample-plan"})"), rejected_text("標準プリセットは変更できません"));
  // With the radios gone from the saved configuration, the same call goes through and removes the
  // file.
  c.radios.clear();
  ASSERT_TRUE(app::ops::save_config(*s.state, c));
  const PageAnswer deleted = s.call("delete_preset", R"({"id":"user-abc"})");
  ASSERT_TRUE(deleted.ok) << deleted;
  EXPECT_THAT(deleted.json, StartsWith(R"({"presets":[)"));
  EXPECT_FALSE(fs::exists(s.state->user_presets_dir() / "user-abc.toml"));
}

// ---- output files ----

// A WAV file of `bytes` bytes: a RIFF header, then zeros.
std::string wav(std::size_t bytes) {
  // resize both pads and cuts, so the result has exactly the length asked for, even below a full
  // header. Apart from "RIFF" everything is zero: no format or length fields are filled in, so a
  // duration expected of such a file has to follow from its size.
  std::string out = "RIFF";
  out.resize(bytes, '\0');
  return out.substr(0, bytes);
}

// An output folder with names that count as output beside ones that must be left out: a frames
// file with an empty channel, a stray text file and a symbolic link. The first frames file is 4 +
// 1 + 6 = 11 bytes long, which the sizes and offsets in the tests rely on.
struct OutputFolder {
  explicit OutputFolder(fs::path base) : root(std::move(base)) {
    fs::create_directories(out / "replay");
    put(out / "2024-05-01_ch1.frames.jsonl", "one\n\nthree\n");
    put(out / "2024-05-01_stats.jsonl", "{}\n");
    put(out / "2024-05-01_.frames.jsonl", "x\n");
    put(out / "notes.txt", "x");
    put(out / "2024-05-01_ch1_voice_071530.wav", wav(44 + 16000));
    put(out / "replay" / "2024-05-01_ch1.frames.jsonl", "r\n");
    // The link's own name is a valid output name and its target is a readable file, so only its
    // being a link can keep it out.
    fs::create_symlink(out / "2024-05-01_ch1.frames.jsonl", out / "2024-05-01_ch2.frames.jsonl");
  }
  fs::path root;
  // Initialised from `root`, so it has to stay declared after it.
  fs::path out = root / "out";
};

std::vector<std::string> listed_names(const json::Value& list) {
  std::vector<std::string> names;
  for (const json::Value& f : list.as_array()) names.push_back(f.as_object().find("name")->as_string());
  return names;
}

// In byte order "ch1.frames" precedes "ch1_voice" because a full stop (0x2E) sorts before an
// underscore (0x5F), and the replay file comes last because its name starts with the folder. The
// indexes used below follow from that order.
TEST(OutputFileCommands, TheListingShowsOnlyOutputNamesInByteOrder) {
  Settings s;
  OutputFolder f(s.dir.path());
  s.set_output(f.out);
  const PageAnswer listed = s.call("list_output_files");
  ASSERT_TRUE(listed.ok) << listed;
  const json::Value list = parsed(listed);
  EXPECT_EQ(listed_names(list), (std::vector<std::string>{"2024-05-01_ch1.frames.jsonl", "2024-05-01_ch1_voice_071530.wav",
                                                          "2024-05-01_stats.jsonl", "replay/2024-05-01_ch1.frames.jsonl"}));
  const json::Value& stats = list.as_array()[2];
  EXPECT_EQ(stats.as_object().find("kind")->as_string(), "stats");
  EXPECT_TRUE(stats.as_object().find("channel")->is_null());
  EXPECT_EQ(list.as_array()[1].as_object().find("kind")->as_string(), "wav");
  EXPECT_EQ(list.as_array()[1].as_object().find("size")->as_u64(), 16044u);
  EXPECT_TRUE(list.as_array()[3].as_object().find("replay")->as_bool());
  // The comparison stops at "modified", whose value is the time of the test run; the next check
  // picks up after it.
  EXPECT_THAT(listed.json, StartsWith(R"([{"name":"2024-05-01_ch1.frames.jsonl","kind":"frames",)"
                                      R"("business_day":"2024-05-01","channel":"ch1","size":11,"modified":)"));
  EXPECT_THAT(listed.json, HasSubstr(R"(,"replay":false},{"name":"2024-05-01_ch1_voice_071530.wav")"));

  // A missing folder lists nothing.
  s.set_output(f.root / "none");
  EXPECT_EQ(s.call("list_output_files"), resolved("[]"));
}

TEST(OutputFileCommands, ReadJsonlPagesThroughWholeLines) {
  Settings s;
  OutputFolder f(s.dir.path());
  // Six bytes: a complete line that ends at offset 4 and two bytes of a line not yet closed by a
  // line feed.
  put(f.out / "2024-05-01_ch3.events.jsonl", "one\ntw");
  s.set_output(f.out);
  struct Case {
    const char* name;
    std::uint64_t offset, max_bytes;
    const char* reply;  // a JSON reply, or the rejection text after "!"
  };
  // Offsets are in bytes. With a limit of 5 the read covers "one", its line feed and the empty
  // line's, so two lines come back and the next offset is 5. A `next_offset` of null means the end
  // was reached on a whole line. A limit of 3 from offset 5 sees "thr" with more to follow, which
  // is too long; at offset 5 of the events file the single byte read is the last one, so it counts
  // as unfinished and the offset stays.
  const Case cases[] = {
      {"2024-05-01_ch1.frames.jsonl", 0, 100, R"({"lines":["one","","three"],"next_offset":null})"},
      {"2024-05-01_ch1.frames.jsonl", 0, 5, R"({"lines":["one",""],"next_offset":5})"},
      // A limit of 0 reads one byte: a line feed is one empty line…
      {"2024-05-01_ch1.frames.jsonl", 4, 0, R"({"lines":[""],"next_offset":5})"},
      {"2024-05-01_ch1.frames.jsonl", 10, 0, R"({"lines":[""],"next_offset":null})"},
      // …any other byte a line too long.
      {"2024-05-01_ch1.frames.jsonl", 0, 0, "!1 行が長すぎて読めません（上限 1 バイト）"},
      {"2024-05-01_ch1.frames.jsonl", 5, 3, "!1 行が長すぎて読めません（上限 3 バイト）"},
      {"2024-05-01_ch1.frames.jsonl", 11, 100, R"({"lines":[],"next_offset":null})"},
      {"2024-05-01_ch1.frames.jsonl", 99, 100, R"({"lines":[],"next_offset":null})"},
      // A last line still being written is left for later.
      {"2024-05-01_ch3.events.jsonl", 0, 100, R"({"lines":["one"],"next_offset":4})"},
      {"2024-05-01_ch3.events.jsonl", 4, 100, R"({"lines":[],"next_offset":4})"},
      {"2024-05-01_ch3.events.jsonl", 5, 0, R"({"lines":[],"next_offset":5})"},
      {"replay/2024-05-01_ch1.frames.jsonl", 0, 100, R"({"lines":["r"],"next_offset":null})"},
      {"2024-05-01_ch2.frames.jsonl", 0, 100, "!このファイルは読めません"},
      {"2024-05-01_ch1_voice_071530.wav", 0, 100, "!このファイルは読めません"},
      {"notes.txt", 0, 100, "!このファイルは読めません"},
      {"../out/2024-05-01_stats.jsonl", 0, 100, "!このファイルは読めません"},
  };
  for (const Case& c : cases) {
    const PageAnswer got =
        s.call("read_jsonl", fmt::format(R"({{"name":"{}","offset":{},"maxBytes":{}}})", c.name, c.offset, c.max_bytes));
    const std::string reply = c.reply;
    // The leading "!" marks a rejection and is cut off before comparing; no reply in JSON begins
    // with it.
    if (reply.starts_with("!")) EXPECT_EQ(got, rejected_text(reply.substr(1))) << c.name << " @" << c.offset;
    else EXPECT_EQ(got, resolved(reply)) << c.name << " @" << c.offset;
  }
  // A fourth line appended later is read from where the third ended.
  put(f.out / "2024-05-01_ch1.frames.jsonl", "one\n\nthree\nfour\n");
  // Offset 11 is the file's length before the fourth line was added, so a reader that remembers
  // how far it got sees just the new line.
  EXPECT_EQ(s.call("read_jsonl", R"({"name":"2024-05-01_ch1.frames.jsonl","offset":11,"maxBytes":100})"),
            resolved(R"({"lines":["four"],"next_offset":null})"));
}

// The linked file itself is an ordinary one with a valid name; it is the link on the folder that
// has to be noticed. Both commands must agree, or a file hidden from the listing could still be
// read by name.
TEST(OutputFileCommands, ASymlinkedReplayFolderIsNeitherListedNorRead) {
  Settings s;
  const fs::path root = s.folder("root");
  fs::create_directories(root / "out");
  fs::create_directories(root / "elsewhere");
  put(root / "elsewhere" / "2024-05-01_ch1.frames.jsonl", "r\n");
  fs::create_directory_symlink(root / "elsewhere", root / "out" / "replay");
  s.set_output(root / "out");
  EXPECT_EQ(s.call("list_output_files"), resolved("[]"));
  EXPECT_EQ(s.call("read_jsonl", R"({"name":"replay/2024-05-01_ch1.frames.jsonl","offset":0,"maxBytes":10})"),
            rejected_text("このファイルは読めません"));
}

TEST(OutputFileCommands, ReadWavAnswersTheBytesAsTheyAre) {
  Settings s;
  OutputFolder f(s.dir.path());
  std::string bytes = wav(300);
  // The loop covers 300 - 44 = 256 positions, and since 7 is odd, the products cut to one byte run
  // through each of the 256 values once. Zeros, line feeds and bytes that are not valid UTF-8 are
  // all included.
  for (std::size_t i = 44; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  put(f.out / "2024-05-01_ch1_voice_071530_2.wav", bytes);
  s.set_output(f.out);
  const PageAnswer got = s.call("read_wav", R"({"name":"2024-05-01_ch1_voice_071530_2.wav"})");
  EXPECT_TRUE(got.ok);
  // `bytes` marks a raw answer: `json` then holds the file's content itself, not JSON text, and
  // must not be parsed.
  EXPECT_TRUE(got.bytes);
  EXPECT_EQ(got.json, bytes);
  EXPECT_EQ(s.call("read_wav", R"({"name":"2024-05-01_ch1.frames.jsonl"})"), rejected_text("このファイルは読めません"));
  EXPECT_EQ(s.call("read_wav", R"({"name":"2024-05-01_ch1_voice_999999.wav"})").ok, false);
  EXPECT_EQ(s.call("read_wav", R"({"name":7})").json,
            R"("invalid args `name` for command `read_wav`: invalid type: integer `7`, expected a string")");
}

// The system's zone is Tokyo for the calls test, and back afterwards.
struct TokyoTime {
  TokyoTime() {
    // Copied into a string because the pointer from getenv may no longer be valid once setenv
    // changes the variable.
    if (const char* tz = ::getenv("TZ")) saved = tz;
    ::setenv("TZ", "Asia/Tokyo", 1);
    ::tzset();
  }
  // A variable that was not set is removed again rather than set to an empty text, which the C
  // library would treat differently. tzset makes the change take effect.
  ~TokyoTime() {
    if (saved) ::setenv("TZ", saved->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }
  std::optional<std::string> saved;
};

// Each event ends in a line feed, so several can simply be added together to form whole JSONL
// lines.
std::string call_event(std::string_view ts, std::string_view kind, std::string_view train) {
  return fmt::format(R"({{"ts":"{}","kind":"{}","detail":{{"train_no":"{}"}}}})", ts, kind, train) + "\n";
}

TEST(OutputFileCommands, CallsOfADayAcrossTheBoundaryWithTheTrainsAroundThem) {
  // Declared before the fixture, so the zone holds while the state is built, used and torn down,
  // and is restored last.
  TokyoTime tokyo;
  Settings s;
  const fs::path out = s.folder("out");
  fs::create_directories(out);
  // 07:15:30 lasting 2 s; 01:30:00 belongs to the next calendar day (boundary 3 h); a short file lasts 0 s.
  put(out / "2024-05-01_ch1_voice_071530.wav", wav(44 + 32000));
  // 16000 bytes after the 44-byte header last one second, so this file lasts 1 s and the one above
  // 2 s.
  put(out / "2024-05-01_ch1_voice_013000.wav", wav(44 + 16000));
  put(out / "2024-05-01_ch1_voice_120000_2.wav", wav(43));
  // Hour 25 is no time of day, so the file is missing from the expected list without any error.
  put(out / "2024-05-01_ch1_voice_250000.wav", wav(44));
  // The 2 s call runs from 07:15:30 to 07:15:32, and events up to 10 s outside it count, so the
  // window is 07:15:20 to 07:15:42 with both ends included. Trains are matched on the instant,
  // which is why the UTC time in the last line finds the 01:30 call.
  put(out / "2024-05-01_ch1.events.jsonl",
      call_event("2024-05-01T07:15:20+09:00", "call", "101") +       // 10 s before the start: in
      call_event("2024-05-01T07:15:19+09:00", "call", "100") +       // 11 s before: out
      call_event("2024-05-01T07:15:42+09:00", "call_radio", "102") + // end + 10 s: in
      call_event("2024-05-01T07:15:43+09:00", "call_setup", "103") + // end + 11 s: out
      call_event("2024-05-01T07:15:31+09:00", "call_setup", "101") + // repeated: once
      call_event("2024-05-01T07:15:31+09:00", "status", "104") +     // not a call
      call_event("2024-05-01T16:30:05Z", "call", "201"));            // 01:30:05 in Tokyo, the next day
  s.set_output(out, 3);
  // Calls come latest first. The 01:30 call leads because it starts on 2 May, although its file
  // name carries the business day 1 May.
  EXPECT_EQ(s.call("list_calls", R"({"businessDay":"2024-05-01","replay":false})"),
            resolved(R"([{"name":"2024-05-01_ch1_voice_013000.wav","channel":"ch1",)"
                     R"("started_at":"2024-05-02T01:30:00+09:00","duration_sec":1.0,"train_nos":["201"]},)"
                     R"({"name":"2024-05-01_ch1_voice_120000_2.wav","channel":"ch1",)"
                     R"("started_at":"2024-05-01T12:00:00+09:00","duration_sec":0.0,"train_nos":[]},)"
                     R"({"name":"2024-05-01_ch1_voice_071530.wav","channel":"ch1",)"
                     R"("started_at":"2024-05-01T07:15:30+09:00","duration_sec":2.0,"train_nos":["101","102"]}])"));
  // A day not written with two-digit month and day matches nothing and gives an empty list, not a
  // rejection.
  EXPECT_EQ(s.call("list_calls", R"({"businessDay":"2024-5-1","replay":false})"), resolved("[]"));
  EXPECT_EQ(s.call("list_calls", R"({"businessDay":"2024-05-01","replay":true})"), resolved("[]"));
  EXPECT_THAT(s.call("list_calls", R"({"businessDay":"2024-05-01","replay":"no"})").json,
              StartsWith(R"("invalid args `replay` for command `list_calls`: )"));
}

// Runs the interruption path of the pool helper by putting a body whose job throws in place of the
// listing command.
TEST(OutputFileCommands, AJobThatBreaksOffIsAnsweredAsInterrupted) {
  CommandBodies b = builtin_bodies();
  ASSERT_TRUE(b.replace_task("list_output_files", [](std::shared_ptr<const CommandContext> ctx, Call& c) -> Task<void> {
    auto job = on_pool_or_aborted(*ctx, c, []() -> int { throw std::runtime_error("ディスクが消えた"); });
    std::optional<int> got = co_await std::move(job);
    // An empty result means that the job broke off and the helper has already answered the call,
    // so the body must return without answering it a second time.
    if (got) c.resolve_null();
  }));
  Settings s({}, std::move(b));
  EXPECT_EQ(s.call("list_output_files"), rejected_text("処理が中断しました: タスクが panic した: ディスクが消えた"));
}

// ---- voice tuning ----

constexpr const char* kDefaults =
    R"({"auto":true,"agc_enabled":true,"target_dbfs":-20.0,"max_boost_db":24.0,"speed":"normal","gate_dbfs":-55.0,)"
    R"("fixed_gain_db":0.0,"noise_reduction":0.0,"low_cut_hz":200.0,"high_cut_hz":4000.0,"presence_db":0.0,)"
    R"("compression":0.0})";

// Reads the settings through the command rather than from the state, so comparisons also cover
// their order and number format. It uses call_now where the other commands in these tests go
// through call_task.
std::string current_tuning(Settings& s) { return testing::call_now(s.handler, "get_voice_tuning").json; }

TEST(TuningCommands, ParamsAreReadWithDefaultsForWhatIsAbsent) {
  Settings s;
  // Moves three values off their defaults first, so that the `{}` below shows that the parameters
  // replace the whole set: absent fields return to their defaults and do not keep their previous
  // values.
  ASSERT_EQ(s.call("set_voice_tuning", R"({"params":{"auto":false,"target_dbfs":-30,"speed":"slow"}})"), resolved("null"));
  EXPECT_NE(current_tuning(s), kDefaults);
  EXPECT_EQ(s.call("set_voice_tuning", R"({"params":{}})"), resolved("null"));
  EXPECT_EQ(current_tuning(s), kDefaults);
  const std::string file = slurp(*s.state->voice_tuning()->file_path);
  // The space after the colon is right here: the file is laid out for reading, unlike the compact
  // JSON in the command's answer.
  EXPECT_THAT(file, HasSubstr(R"("target_dbfs": -20.0)"));
  EXPECT_THAT(file, HasSubstr(R"("channel_gains")"));

  struct Case {
    const char* params;
    const char* field;  // a field the stored settings then show
  };
  // An array is read by position in the order of kDefaults, and a shorter one leaves the rest at
  // their defaults. Unknown keys are ignored, a speed may also be an object with one name and
  // null, and whole numbers are taken for decimals.
  const Case accepted[] = {
      {R"([false])", R"("auto":false,"agc_enabled":true,"target_dbfs":-20.0,)"},
      {R"({"speed":"fast","colour":"red"})", R"("target_dbfs":-20.0,"max_boost_db":24.0,"speed":"fast",)"},
      {R"({"speed":{"slow":null}})", R"("speed":"slow")"},
      {R"({"target_dbfs":-20.0})", R"("target_dbfs":-20.0)"},
      {R"([true,true,-10,30,"fast",-50,1,0.5,300,3000,2,0.25])", R"("auto":true,"agc_enabled":true,"target_dbfs":-10.0,"max_boost_db":30.0,"speed":"fast","gate_dbfs":-50.0,"fixed_gain_db":1.0,"noise_reduction":0.5,"low_cut_hz":300.0,"high_cut_hz":3000.0,"presence_db":2.0,"compression":0.25})"},
  };
  for (const Case& c : accepted) {
    EXPECT_EQ(s.call("set_voice_tuning", fmt::format(R"({{"params":{}}})", c.params)), resolved("null")) << c.params;
    EXPECT_THAT(current_tuning(s), HasSubstr(c.field)) << c.params;
  }
  // Beyond the 32-bit range a number reads as an infinity, which the store then limits like any other value.
  EXPECT_EQ(s.call("set_voice_tuning", R"({"params":{"high_cut_hz":1e39}})"), resolved("null"));
  {
    // The parameters are read under the state's lock, held just for this block so that it is free
    // again when the next command runs.
    std::lock_guard lock(s.state->voice_tuning()->lock);
    EXPECT_TRUE(std::isfinite(s.state->voice_tuning()->params.high_cut_hz));
  }
  const std::string before = current_tuning(s);
  // The first entry has 13 values for 12 fields. The others cover an unknown speed, two speeds at
  // once, null and a string for a number, a number for a switch, and parameters that are neither
  // an object nor an array.
  const char* refused[] = {
      R"([true,true,-10,30,"fast",-50,1,0.5,300,3000,2,0.25,0])",
      R"({"speed":"quick"})",
      R"({"speed":{"slow":null,"fast":null}})",
      R"({"target_dbfs":null})",
      R"({"target_dbfs":"-20"})",
      R"({"auto":1})",
      "null",
      "7",
  };
  for (const char* params : refused) {
    const PageAnswer got = s.call("set_voice_tuning", fmt::format(R"({{"params":{}}})", params));
    EXPECT_FALSE(got.ok) << params;
    EXPECT_THAT(got.json, StartsWith(R"("invalid args `params` for command `set_voice_tuning`: )")) << params;
  }
  EXPECT_THAT(s.call("set_voice_tuning", R"({"params":{"speed":"quick"}})").json,
              ::testing::AllOf(HasSubstr("slow"), HasSubstr("normal"), HasSubstr("fast")));
  EXPECT_EQ(s.call("set_voice_tuning", "{}"), rejected_text("command set_voice_tuning missing required key params"));
  EXPECT_EQ(current_tuning(s), before) << "refused calls change nothing";
}

// The two commands treat a failed write differently. New settings stay in force although the call
// is rejected, while learned gains are kept until a file without them has been written.
TEST(TuningCommands, AFileThatCannotBeWrittenKeepsTheNewValuesButTheLearnedGains) {
  Settings s;
  const fs::path file = *s.state->voice_tuning()->file_path;
  // Recording a gain writes the file too, as the next check requires, so the file can then be
  // swapped for something that cannot be overwritten.
  engine::record_channel_gain(*s.state->voice_tuning(), "ch1", 6.0f);
  ASSERT_TRUE(fs::exists(file));
  // A folder where the file should be: every write fails, also as root.
  fs::remove(file);
  // The inner folder makes the obstacle non-empty, so a plain remove fails on it as well.
  fs::create_directories(file / "x");
  const PageAnswer set = s.call("set_voice_tuning", R"({"params":{"target_dbfs":-30}})");
  EXPECT_FALSE(set.ok);
  EXPECT_THAT(set.json, StartsWith("\"" + file.string() + ": "));
  // The answer above was a rejection, yet the value is in force; a page that shows the error still
  // has to reread the settings.
  EXPECT_THAT(current_tuning(s), HasSubstr(R"("target_dbfs":-30.0)"));

  const PageAnswer cleared = s.call("clear_channel_gains");
  EXPECT_FALSE(cleared.ok);
  EXPECT_THAT(cleared.json, StartsWith("\"" + file.string() + ": "));
  {
    std::lock_guard lock(s.state->voice_tuning()->lock);
    EXPECT_EQ(s.state->voice_tuning()->channel_gains.size(), 1u);
  }
  // remove_all is needed as the folder has an entry. With it gone the same command succeeds and
  // empties the gains in memory and on disk.
  fs::remove_all(file);
  EXPECT_EQ(s.call("clear_channel_gains"), resolved("null"));
  {
    std::lock_guard lock(s.state->voice_tuning()->lock);
    EXPECT_TRUE(s.state->voice_tuning()->channel_gains.empty());
  }
  EXPECT_THAT(slurp(file), ::testing::Not(HasSubstr("ch1")));
  // With nothing learned the file is still written.
  fs::remove(file);
  EXPECT_EQ(s.call("clear_channel_gains"), resolved("null"));
  EXPECT_TRUE(fs::exists(file));
}

}  // namespace
}  // namespace orvek::desktop::commands
