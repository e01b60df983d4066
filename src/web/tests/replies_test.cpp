/*
 * Pins the exact JSON text and HTTP status of the replies that the commands layer builds.
 * goldens() pairs each reply, built from fixed input, with the body it must have; one test
 * compares the two byte for byte, and another passes the same bodies to a Python check along with
 * the 32-bit floats they hold. The remaining tests cover the key order of configuration errors,
 * the room reserved in a body, and a path that cannot be written as JSON. The fixtures
 * preset_list() and app_config() each have their expected text in a constant beside them, so the
 * two have to be changed together.
 */
#include "commands/replies.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <limits>
#include <string>
#include <vector>

#include "config/config_check.h"
#include "web/tests/python_check.h"

namespace {

using namespace orvek;
using commands::Reply;

// JSON has no number for NaN or infinity; the cases that use these constants expect null in their
// place.
constexpr float kNanF = std::numeric_limits<float>::quiet_NaN();
constexpr float kInfF = std::numeric_limits<float>::infinity();
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr std::string_view kUpdateRefusal = "この環境では、web console からの更新は使えません";

// The group is fixed to "A", which is why both channels in kPresetListMembers end with it.
config::Channel channel(std::string id, std::string name, std::uint64_t hz, config::Direction d, config::ChannelKind k,
                        std::optional<std::string> pair) {
  return {std::move(id), std::move(name), hz, d, k, std::move(pair), "A"};
}

// Holds one channel without a pair and one with, so the expected text shows both null and a string
// for "pair". The skipped entry does the same service for the second list of the reply.
config::PresetList preset_list() {
  config::Preset p;
  p.id = "std-a";
  p.origin = config::PresetOrigin::Standard;
  p.label = "標準";
  p.center_hz = 280000000;
  p.tables = "orv-std";
  p.channels = {channel("c1", "下り 1", 280012500, config::Direction::Down, config::ChannelKind::Data, std::nullopt),
                channel("c2", "上り 1", 285012500, config::Direction::Up, config::ChannelKind::Voice, "c1")};
  config::PresetList l;
  l.presets.push_back(p);
  l.skipped.push_back({"bad.toml", "label が空です"});
  return l;
}

// Has no outer braces on purpose: the "presets" case wraps it as it is, while "save preset" puts
// an "id" in front of it inside the same object.
constexpr std::string_view kPresetListMembers =
    R"j("presets":[{"id":"std-a","origin":"standard","label":"標準","center_hz":280000000,"tables":"orv-std",)j"
    R"j("channels":[{"id":"c1","name":"下り 1","freq_hz":280012500,"direction":"down","kind":"data","pair":null,)j"
    R"j("group":"A"},{"id":"c2","name":"上り 1","freq_hz":285012500,"direction":"up","kind":"voice","pair":"c1",)j"
    R"j("group":"A"}]}],"skipped":[{"file":"bad.toml","reason":"label が空です"}])j";

// The three radios differ in device kind and in gain kind, so that each shows another "type" tag
// with its own keys. Fields not set here, such as the label of r2 or the tcp part of the output,
// appear in kAppConfigBody with their default values, so changing a default fails this comparison
// too.
config::AppConfig app_config() {
  using D = config::DeviceSelector;
  using G = config::GainConfig;
  config::AppConfig c;
  config::RadioConfig a;
  a.id = "r1";
  a.label = "say \"hi\"\\ \n東京\t";
  // Given out of order: written in byte order of the keys all the same.
  D::Soapy soapy{"lime", "", {}};
  soapy.args.emplace("z", "1");
  soapy.args.emplace("a", "2");
  // Upper case sorts first by byte value: 'B' is 0x42 and 'a' is 0x61, so the keys are written B,
  // a, z and not a, B, z.
  soapy.args.emplace("B", "3");
  a.device.kind = soapy;
  a.center_hz = 280000000;
  a.sample_rate = 2048000;
  // A NaN in a double field is written as null; the other radios show a set value, -1.5, and the
  // default, 0.0.
  a.ppm = kNan;
  G::Soapy gs{false, {}, false};
  gs.elements.emplace("TIA", 9.0);
  gs.elements.emplace("LNA", 20.0);
  gs.elements.emplace("PGA", 12.5);
  a.gain.kind = gs;
  a.monitored = {"c1"};
  c.radios.push_back(a);

  config::RadioConfig b;
  b.id = "r2";
  // The last flag is false and then leaves no key at all in the text. The "config launch driver"
  // case sets it and gets "launch_driver":true.
  b.device.kind = D::RtlTcp{"h", 1234, true, false};
  b.center_hz = 280000000;
  b.sample_rate = 2048000;
  b.ppm = -1.5;
  // As a float, 49.6 is really about 49.5999985. The text must be the shortest one that reads back
  // as the same float, 49.6; widening to double before writing would print the long form.
  b.gain.kind = G::RtlSdr{config::RtlGain{config::RtlGain::ManualDb{49.6f}}, false, true};
  b.gain_auto = true;
  b.preset = "p";
  c.radios.push_back(b);

  config::RadioConfig d;
  d.id = "r3";
  d.device.kind = D::Cu8{"/data/rec 1.cu8"};
  // The largest 64-bit unsigned value has to keep all its digits. A writer that went through a
  // double would round it to 2^64, since a double holds only 53 bits of precision.
  d.center_hz = 18446744073709551615ull;
  d.sample_rate = 4294967295u;
  d.gain.kind = G::Airspy{config::AirspyGain{10, 8, 6, false, true}, true};
  c.radios.push_back(d);

  c.display.frame_columns = config::FrameColumns::merged;
  c.display.waterfall_db = {-90.5f, 0.0f};
  c.output.dir = "/data/orvek";
  return c;
}

// Written by hand from the values in app_config() and the defaults, not produced by the writer
// under test. Adjacent literals are joined by the compiler, so the body has no line breaks or
// spaces between the parts.
constexpr std::string_view kAppConfigBody =
    R"j({"radios":[{"id":"r1","label":"say \"hi\"\\ \n東京\t","device":{"type":"soapy","driver":"lime","serial":"",)j"
    R"j("args":{"B":"3","a":"2","z":"1"}},"center_hz":280000000,"sample_rate":2048000,"ppm":null,)j"
    R"j("gain":{"type":"soapy","agc":false,"elements":{"LNA":20.0,"PGA":12.5,"TIA":9.0},"bias_t":false},)j"
    R"j("gain_auto":false,"preset":null,"monitored":["c1"]},)j"
    R"j({"id":"r2","label":"","device":{"type":"rtl_tcp","host":"h","port":1234,"control":true},)j"
    R"j("center_hz":280000000,"sample_rate":2048000,"ppm":-1.5,)j"
    R"j("gain":{"type":"rtl_sdr","gain":{"mode":"manual_db","db":49.6},"bias_t":false,"direct_sampling":true},)j"
    R"j("gain_auto":true,"preset":"p","monitored":[]},)j"
    R"j({"id":"r3","label":"","device":{"type":"cu8","path":"/data/rec 1.cu8"},"center_hz":18446744073709551615,)j"
    R"j("sample_rate":4294967295,"ppm":0.0,"gain":{"type":"airspy","lna":10,"mixer":8,"vga":6,"lna_agc":false,)j"
    R"j("mixer_agc":true,"bias_t":true},"gain_auto":false,"preset":null,"monitored":[]}],)j"
    R"j("display":{"frame_columns":"merged","show_frames":true,"waterfall_db":[-90.5,0.0]},)j"
    R"j("output":{"dir":"/data/orvek","write_frames":true,"write_events":true,"write_audio":true,)j"
    R"j("day_boundary_hour":3,"iq_on_voice":false,"tcp":{"enabled":false,"host":"127.0.0.1","port":35263,)j"
    R"j("frames":true,"events":true}}})j";

// Quotes and escapes a text through the project's own JSON writer. It serves where the expected
// text comes from a constant or a function instead of being typed out.
std::string json_string(std::string_view s) {
  std::string out;
  json::append_string(out, s);
  return out;
}

// One case: the reply as built, next to the status and body it is expected to have.
struct Golden {
  std::string name;
  commands::Reply reply;
  int status;
  std::string body;
  std::vector<float> f32;  // the 32-bit floats in the body, for the numpy check
};

// Builds the whole list anew on each call. Both GoldenBodies and the Python test walk it, so a
// case added here is covered by both.
std::vector<Golden> goldens() {
  using config::ConfigError;
  std::vector<Golden> g;
  // The floats may be left out, and then none are handed to the Python check for that body.
  auto add = [&](std::string name, commands::Reply r, int status, std::string_view body, std::vector<float> f32 = {}) {
    g.push_back({std::move(name), std::move(r), status, std::string(body), std::move(f32)});
  };

  // A command without a result still answers with a JSON document, the word null, and not with an
  // empty body.
  add("null", commands::reply_null(), 200, "null");
  add("app_version", commands::reply_text("0.4.1-beta.2", 200), 200, R"("0.4.1-beta.2")");
  add("update_check refused", commands::reply_text(kUpdateRefusal, 422), 422, json_string(kUpdateRefusal));
  // An empty initializer stands for success and gives null with 200. An error gives its text as a
  // JSON string with 422, a pattern that the plain-text failures further down repeat.
  add("unit", commands::reply_unit_or_message({}), 200, "null");
  add("unit message", commands::reply_unit_or_message(std::unexpected(std::string("受信していないので録音できません"))), 422,
      R"("受信していないので録音できません")");

  add("device list empty", commands::reply_device_list({}), 200, R"({"devices":[],"errors":[]})");
  {
    sdr::DeviceListing l;
    l.devices.push_back({sdr::DeviceDriver::rtlsdr, "00000001", "Generic RTL2832U (serial=00000001) (native)", true,
                         std::nullopt, {}});
    // This device has a driver name and arguments where the native one before it has neither, so
    // "soapy_driver" appears once as null and once as a string, and "args" once empty and once
    // filled.
    sdr::ListedDevice s{sdr::DeviceDriver::soapy, "", "lime (SoapySDR)", false, "lime", {}};
    s.args.emplace("serial", "1D4A");
    s.args.emplace("driver", "lime");
    // 'L' is 0x4C and sorts before the lower-case keys, so the expected order is Label, driver,
    // serial, whatever the order of insertion.
    s.args.emplace("Label", "x");
    l.devices.push_back(s);
    l.errors.push_back("airspy: dlopen failed: libairspy.so.0: cannot open shared object file");
    // The label ends in a parenthesis followed by a quote, which would close a raw string without
    // a delimiter. The j in R"j( and )j" prevents that.
    add("device list", commands::reply_device_list(l), 200,
        R"j({"devices":[{"driver":"rtlsdr","serial":"00000001","label":"Generic RTL2832U (serial=00000001) (native)",)j"
        R"j("unique":true,"soapy_driver":null,"args":{}},{"driver":"soapy","serial":"","label":"lime (SoapySDR)",)j"
        R"j("unique":false,"soapy_driver":"lime","args":{"Label":"x","driver":"lime","serial":"1D4A"}}],)j"
        R"j("errors":["airspy: dlopen failed: libairspy.so.0: cannot open shared object file"]})j");
  }

  // Fixes the number format for floats: zero keeps its fraction as 0.0, a small value is written
  // 1e-7 without padding in the exponent, and a large one carries a plus sign, 3e+20.
  add("rtl gains", commands::reply_rtl_gains(std::vector<float>{0.0f, 0.9f, 49.6f, 1e-7f, 3e20f}), 200,
      "[0.0,0.9,49.6,1e-7,3e+20]", {0.0f, 0.9f, 49.6f, 1e-7f, 3e20f});
  add("rtl gains failed", commands::reply_rtl_gains(std::unexpected(std::string("usb_open failed: -3"))), 422,
      R"("usb_open failed: -3")");

  add("soapy loaded", commands::reply_soapy_status({app::SoapyStatus::Loaded{"0.8.1", "0.8", "/usr/lib/libSoapySDR.so.0.8"}}),
      200, R"({"state":"loaded","lib_version":"0.8.1","abi_version":"0.8","path":"/usr/lib/libSoapySDR.so.0.8"})");
  add("soapy not found", commands::reply_soapy_status({app::SoapyStatus::NotFound{}}), 200, R"({"state":"not_found"})");
  add("soapy error", commands::reply_soapy_status({app::SoapyStatus::Error{"dlopen failed: x"}}), 200,
      R"({"state":"error","message":"dlopen failed: x"})");

  // Gains are objects with named keys, but each rate range is a bare pair of numbers. The values
  // lie on both sides of the change to exponent form: 61.44e6 is written out as 61440000.0, while
  // 1e16 becomes 1e+16.
  add("soapy caps",
      commands::reply_soapy_caps(sdr::SoapyDeviceCaps{{{"LNA", 0.0, 30.0, 1.0}, {"TIA", -12.5, 0.0, 0.1}},
                                                 true,
                                                 {{1e6, 61.44e6}, {1e5, 1e16}},
                                                 false}),
      200,
      R"j({"gains":[{"name":"LNA","min_db":0.0,"max_db":30.0,"step_db":1.0},)j"
      R"j({"name":"TIA","min_db":-12.5,"max_db":0.0,"step_db":0.1}],"has_agc":true,)j"
      R"j("rate_ranges":[[1000000.0,61440000.0],[100000.0,1e+16]],"bias_t":false})j");
  add("soapy caps failed", commands::reply_soapy_caps(std::unexpected(std::string("SoapySDR が見つからない"))), 422,
      R"("SoapySDR が見つからない")");

  add("presets", commands::reply_presets(preset_list()), 200, "{" + std::string(kPresetListMembers) + "}");
  add("presets failed", commands::reply_presets(std::unexpected(std::string("標準プリセットを読めません"))), 422,
      R"("標準プリセットを読めません")");
  // Empty lists are still written as [], so a reader finds both keys in either case.
  add("presets empty", commands::reply_presets(config::PresetList{}), 200, R"({"presets":[],"skipped":[]})");

  add("save preset", commands::reply_save_preset(app::SavedPreset{"std-a", preset_list()}), 200,
      R"({"id":"std-a",)" + std::string(kPresetListMembers) + "}");
  // A refusal carries a list of errors, so the body is an array of objects and not a single
  // string. An error without a channel number has null there.
  add("save preset refused",
      commands::reply_save_preset(std::unexpected(std::vector<config::PresetError>{
          {std::nullopt, "label が空です"}, {2, "freq_hz は正の整数にしてください"}})),
      422, R"j([{"channel":null,"message":"label が空です"},{"channel":2,"message":"freq_hz は正の整数にしてください"}])j");

  add("import preset", commands::reply_import_preset(app::SavedPreset{"user-a", config::PresetList{}}), 200,
      R"({"id":"user-a","presets":[],"skipped":[]})");
  // The two import errors are told apart by "code": "exists" brings the id that is taken, and
  // "invalid" brings a message.
  add("import exists", commands::reply_import_preset(std::unexpected(app::ImportError{app::ImportError::Exists{"user-a"}})),
      422, R"({"code":"exists","id":"user-a"})");
  add("import invalid",
      commands::reply_import_preset(std::unexpected(app::ImportError{app::ImportError::Invalid{"TOML を読めません"}})), 422,
      R"({"code":"invalid","message":"TOML を読めません"})");

  // The exported TOML travels as a JSON string, so its quotes and its final newline are escaped.
  add("export preset", commands::reply_export_preset_text(app::ExportedPreset{"std-a.toml", "label = \"標準\"\n"}), 200,
      R"({"fileName":"std-a.toml","text":"label = \"標準\"\n"})");
  add("export failed", commands::reply_export_preset_text(std::unexpected(std::string("プリセットが見つかりません: x"))),
      422, R"("プリセットが見つかりません: x")");

  add("config", commands::reply_config(app_config()), 200, kAppConfigBody, {49.6f, -90.5f, 0.0f});
  {
    config::RadioConfig r;
    r.id = "r";
    r.device.kind = config::DeviceSelector::RtlTcp{"127.0.0.1", 14423, true, true};
    r.gain.kind = config::GainConfig::None{};
    // The largest 32-bit unsigned value: taken for a signed number it would come out as -1.
    r.gain.kind = config::GainConfig::SpyServer{4294967295u};
    config::AppConfig c;
    c.output.dir = "/d";
    c.radios.push_back(r);
    // Nearly everything is left unset, so this text pins the defaults: split columns, a waterfall
    // from -90 to -30 dB, a day boundary at hour 3 and a TCP output that is off.
    add("config launch driver", commands::reply_config(c), 200,
        R"j({"radios":[{"id":"r","label":"","device":{"type":"rtl_tcp","host":"127.0.0.1","port":14423,)j"
        R"j("control":true,"launch_driver":true},"center_hz":0,"sample_rate":0,"ppm":0.0,)j"
        R"j("gain":{"type":"spy_server","gain":4294967295},"gain_auto":false,"preset":null,"monitored":[]}],)j"
        R"j("display":{"frame_columns":"split","show_frames":true,"waterfall_db":[-90.0,-30.0]},)j"
        R"j("output":{"dir":"/d","write_frames":true,"write_events":true,"write_audio":true,"day_boundary_hour":3,)j"
        R"j("iq_on_voice":false,"tcp":{"enabled":false,"host":"127.0.0.1","port":35263,"frames":true,"events":true}}})j",
        {-90.0f, -30.0f});
  }

  add("config result", commands::reply_config_result({}), 200, "null");
  {
    const ConfigError save{ConfigError::Save{"No space left on device"}};
    // The errors go through config_errors_to_json() first, and the result becomes the body itself.
    // It must appear as an array, not as a string quoted a second time.
    add("apply_config save failed",
        commands::reply_config_result(std::unexpected(config::config_errors_to_json(std::vector{save}))), 422,
        R"j([{"code":"save","message":"設定の保存に失敗: No space left on device"}])j");
  }

  add("states empty", commands::reply_states({}), 200, "[]");
  // Only the reconnecting and error states bring a "message" key; for the other three it is absent
  // rather than null.
  add("states",
      commands::reply_states(std::vector<engine::RadioStateEntry>{
          {"a", {engine::RadioState::Idle{}}},
          {"b", {engine::RadioState::Opening{}}},
          {"c", {engine::RadioState::Running{}}},
          {"d", {engine::RadioState::Reconnecting{"接続が切れた"}}},
          {"e", {engine::RadioState::Error{"デバイスを開けない"}}}}),
      200,
      R"j([{"radio_id":"a","state":{"state":"idle"}},{"radio_id":"b","state":{"state":"opening"}},)j"
      R"j({"radio_id":"c","state":{"state":"running"}},)j"
      R"j({"radio_id":"d","state":{"state":"reconnecting","message":"接続が切れた"}},)j"
      R"j({"radio_id":"e","state":{"state":"error","message":"デバイスを開けない"}}])j");

  // Default parameters pin the values a new user starts from, as well as the key "auto" for the
  // field auto_.
  add("voice tuning defaults", commands::reply_voice_tuning(audio_dsp::Params{}), 200,
      R"j({"auto":true,"agc_enabled":true,"target_dbfs":-20.0,"max_boost_db":24.0,"speed":"normal",)j"
      R"j("gate_dbfs":-55.0,"fixed_gain_db":0.0,"noise_reduction":0.0,"low_cut_hz":200.0,"high_cut_hz":4000.0,)j"
      R"j("presence_db":0.0,"compression":0.0})j",
      {-20.0f, 24.0f, -55.0f, 0.0f, 200.0f, 4000.0f});
  {
    audio_dsp::Params p;
    p.auto_ = false;
    p.speed = audio_dsp::VoiceSpeed::fast;
    p.target_dbfs = -12.3f;
    // Infinity here and NaN in the next field both become null. That is why neither is among the
    // floats listed for the Python check.
    p.max_boost_db = kInfF;
    p.noise_reduction = kNanF;
    p.presence_db = 4.7f;
    // Negative zero keeps its sign and is written -0.0, so the value read back has the same bits.
    p.compression = -0.0f;
    add("voice tuning", commands::reply_voice_tuning(p), 200,
        R"j({"auto":false,"agc_enabled":true,"target_dbfs":-12.3,"max_boost_db":null,"speed":"fast",)j"
        R"j("gate_dbfs":-55.0,"fixed_gain_db":0.0,"noise_reduction":null,"low_cut_hz":200.0,"high_cut_hz":4000.0,)j"
        R"j("presence_db":4.7,"compression":-0.0})j",
        {-12.3f, 4.7f});
  }

  // The samples include both ends of the 16-bit range, and the level of minus infinity turns into
  // null.
  add("tuning preview",
      commands::reply_tuning_preview(app::PreviewResult{{-32768, 0, 1, 32767}, -20.5f, 12.0f, -kInfF}), 200,
      R"({"pcm":[-32768,0,1,32767],"inputDb":-20.5,"gainDb":12.0,"outputDb":null})", {-20.5f, 12.0f});
  add("tuning preview refused", commands::reply_tuning_preview(std::unexpected(std::string("pcm は 8000 サンプルまでです"))),
      422, R"("pcm は 8000 サンプルまでです")");

  add("output files empty", commands::reply_output_files({}), 200, "[]");
  // The entries include the extremes of both integer fields: a size of 2^64-1 and a modification
  // time of -2^63, each to be written digit for digit. The stats file belongs to no channel and so
  // has null.
  add("output files",
      commands::reply_output_files(std::vector<app::OutputFile>{
          {"2024-06-01_c1.frames.jsonl", app::OutputKind::frames, "2024-06-01", "c1", 1024, 1717200000123, false},
          {"2024-06-01_stats.jsonl", app::OutputKind::stats, "2024-06-01", std::nullopt, 0, 0, false},
          {"replay/2024-06-01_c2_voice_031500.wav", app::OutputKind::wav, "2024-06-01", "c2",
           18446744073709551615ull, std::numeric_limits<std::int64_t>::min(), true},
          {"2024-06-02_c1.events.jsonl", app::OutputKind::events, "2024-06-02", "c1", 7, 1, false}}),
      200,
      R"j([{"name":"2024-06-01_c1.frames.jsonl","kind":"frames","business_day":"2024-06-01","channel":"c1",)j"
      R"j("size":1024,"modified":1717200000123,"replay":false},)j"
      R"j({"name":"2024-06-01_stats.jsonl","kind":"stats","business_day":"2024-06-01","channel":null,"size":0,)j"
      R"j("modified":0,"replay":false},)j"
      R"j({"name":"replay/2024-06-01_c2_voice_031500.wav","kind":"wav","business_day":"2024-06-01","channel":"c2",)j"
      R"j("size":18446744073709551615,"modified":-9223372036854775808,"replay":true},)j"
      R"j({"name":"2024-06-02_c1.events.jsonl","kind":"events","business_day":"2024-06-02","channel":"c1",)j"
      R"j("size":7,"modified":1,"replay":false}])j");

  // A default chunk has no next offset; null is what tells the reader that there is nothing
  // further to fetch.
  add("jsonl at the end", commands::reply_jsonl_chunk(app::JsonlChunk{}), 200, R"({"lines":[],"next_offset":null})");
  add("jsonl",
      commands::reply_jsonl_chunk(app::JsonlChunk{{R"({"ts":"2024-06-01T03:00:00.000+09:00","ch":"c1"})", "", "a\\b\x01\x7f"},
                                             4096}),
      200,
      R"j({"lines":["{\"ts\":\"2024-06-01T03:00:00.000+09:00\",\"ch\":\"c1\"}","","a\\b\u0001)j"
      "\x7f"
      R"j("],"next_offset":4096})j");
  add("jsonl refused", commands::reply_jsonl_chunk(std::unexpected(std::string("1 行が長すぎて読めません（上限 1 バイト）"))),
      422, R"("1 行が長すぎて読めません（上限 1 バイト）")");

  add("calls empty", commands::reply_calls({}), 200, "[]");
  // A duration of NaN is written as null, and a call without train numbers has an empty array. The
  // calls stay in the order given.
  add("calls",
      commands::reply_calls(std::vector<app::CallRecord>{
          {"2024-06-01_c2_voice_031500.wav", "c2", "2024-06-01T03:15:00+09:00", 12.5, {"1234M", "上り 5"}},
          {"2024-06-01_c2_voice_031400.wav", "c2", "2024-06-01T03:14:00+09:00", kNan, {}},
          {"2024-06-01_c2_voice_031300.wav", "c2", "2024-06-01T03:13:00+09:00", 3.0, {}}}),
      200,
      R"j([{"name":"2024-06-01_c2_voice_031500.wav","channel":"c2","started_at":"2024-06-01T03:15:00+09:00",)j"
      R"j("duration_sec":12.5,"train_nos":["1234M","上り 5"]},)j"
      R"j({"name":"2024-06-01_c2_voice_031400.wav","channel":"c2","started_at":"2024-06-01T03:14:00+09:00",)j"
      R"j("duration_sec":null,"train_nos":[]},)j"
      R"j({"name":"2024-06-01_c2_voice_031300.wav","channel":"c2","started_at":"2024-06-01T03:13:00+09:00",)j"
      R"j("duration_sec":3.0,"train_nos":[]}])j");

  add("server info", commands::reply_server_info(commands::ServerInfo{"0.4.1", "desktop", false}), 200,
      R"({"version":"0.4.1","mode":"desktop","selfUpdate":false})");
  return g;
}

TEST(RpcReplies, GoldenBodies) {
  for (const Golden& c : goldens()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.reply.status, c.status);
    // Failures count as JSON too: the type is the same whatever the status.
    EXPECT_EQ(c.reply.content_type, "application/json");
    EXPECT_EQ(c.reply.body, c.body);
  }
}

// Every code's entry: its own keys in ascending byte order, then "message"; the table of key orders is what the
// page relies on, the messages are the errors' own.
TEST(RpcReplies, ConfigErrorEntriesKeepTheirKeyOrder) {
  using E = config::ConfigError;
  struct Case {
    E error;
    std::string keys_before_message;  // the entry's text up to "message"
  };
  // The code has no fixed first place: "channel" sorts before it, and the remaining keys follow
  // it. Where the error has no data of its own, as with BadTcpSinkAddress, only the code precedes
  // the message.
  const std::vector<Case> cases = {
      {{E::UnknownPreset{"r1"}}, R"("code":"unknown_preset","radio":"r1")"},
      {{E::ChannelConflict{"c1", "下り", 335012500, "P", "Q"}},
       R"("channel":"c1","code":"channel_conflict","freq_hz":335012500,"name":"下り","preset_a":"P","preset_b":"Q")"},
      {{E::UnknownChannel{"r1", "c9"}}, R"("channel":"c9","code":"unknown_channel","radio":"r1")"},
      {{E::OutsideWindow{"r1", "c2"}}, R"("channel":"c2","code":"outside_window","radio":"r1")"},
      {{E::BadSampleRate{"r1", 4294967295u}}, R"("code":"bad_sample_rate","radio":"r1","sample_rate":4294967295)"},
      {{E::BadPpm{"r1", kNan}}, R"("code":"bad_ppm","ppm":null,"radio":"r1")"},
      {{E::BadPpm{"r1", 1000.5}}, R"("code":"bad_ppm","ppm":1000.5,"radio":"r1")"},
      {{E::BadRtlTcpAddress{"r1"}}, R"("code":"bad_rtl_tcp_address","radio":"r1")"},
      {{E::BadSpyServerAddress{"r1"}}, R"("code":"bad_spy_server_address","radio":"r1")"},
      {{E::BadTcpSinkAddress{}}, R"("code":"bad_tcp_sink_address")"},
      {{E::BadBoundaryHour{255}}, R"("code":"bad_boundary_hour","hour":255)"},
      {{E::DuplicateRadioId{"r1"}}, R"("code":"duplicate_radio_id","radio":"r1")"},
      {{E::Save{"Permission denied"}}, R"("code":"save")"},
  };
  std::vector<E> all;
  std::string expected = "[";
  for (const Case& c : cases) {
    all.push_back(c.error);
    // A length above 1 means an entry already follows the opening bracket, so a comma is due.
    if (expected.size() > 1) expected += ',';
    // The message is taken from config::message(), so rewording one does not disturb this
    // comparison.
    expected += "{" + c.keys_before_message + R"(,"message":)" + json_string(config::message(c.error)) + "}";
  }
  expected += "]";
  const commands::Reply r = commands::reply_config_result(std::unexpected(config::config_errors_to_json(all)));
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.body, expected);
  // The "bad_ppm" bullet, verbatim.
  EXPECT_NE(r.body.find(R"j({"code":"bad_ppm","ppm":null,"radio":"r1","message":"無線機 r1: ppm NaN は範囲外（|ppm| ≤ 1000)"})j"),
            std::string::npos);
}

// The word null is only four bytes long, so a capacity of 128 can only come from room reserved
// beforehand, and it has to survive the return of the reply.
TEST(RpcReplies, BodyStartsWithRoomFor128Bytes) {
  EXPECT_GE(commands::reply_null().body.capacity(), 128u);
  EXPECT_GE(commands::reply_states({}).body.capacity(), 128u);
}

// The byte 0xFF occurs nowhere in valid UTF-8. The reply then drops the whole configuration and
// reports a 500, not the 422 that refused commands give.
TEST(RpcReplies, ConfigurationWithAPathThatIsNotUtf8IsNotWrittenAsJson) {
  config::AppConfig c;
  c.output.dir = "/data/\xff";
  const commands::Reply r = commands::reply_config(c);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"("path contains invalid UTF-8 characters")");
}

// Reads the bodies with a parser that shares no code with the writer, so an error made in both the
// writer and the typed text has a chance to show.
TEST(RpcReplies, PythonReadsEveryGoldenBodyAsWritten) {
  std::vector<web::testing::BodyCheck> bodies;
  for (const Golden& c : goldens()) bodies.push_back({c.reply.body, c.f32});
  {
    // The golden cases hold only a save error, so a body with several keys, non-ASCII text and a
    // null number is added for the errors.
    std::vector<config::ConfigError> all = {{config::ConfigError::ChannelConflict{"c1", "下り", 1, "P", "Q"}},
                                            {config::ConfigError::BadPpm{"r", kNan}}};
    bodies.push_back({commands::reply_config_result(std::unexpected(config::config_errors_to_json(all))).body, {}});
  }
  // The count in the expected answer makes a run fail that stopped early or read fewer bodies than
  // it was given.
  EXPECT_EQ(web::testing::run_python_check(bodies, "golden"), fmt::format("ok {}", bodies.size()));
}

}  // namespace
