// The parameter records of the remote calls and the readers nested in them: one table of every edge case, each
// row a method (the whole 400 message) or a nested reader (its detail text), the JSON sent, and the record read
// (written back as JSON) or the exact text.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/json/parse.h"
#include "base/testing/scoped_home.h"
#include "config/read.h"
#include "config/write.h"
#include "engine/voice_tuning.h"
#include "web/rpc/params.h"
#include "web/rpc/read_context.h"

namespace {

using namespace orvek;
using web::kRpcRead;

// Turns a typed read result into the text the table compares. On failure it fills error and
// returns an empty string; on success it leaves error untouched, so the caller has to pass in an
// empty one.
template <typename T, typename W>
std::string written(const json::ReadResult<T>& r, std::string& error, W&& write) {
  // The write callback runs for a successful result alone, because dereferencing r needs a value.
  if (!r) {
    error = r.error().message;
    return {};
  }
  std::string out;
  // The writer is built on out and the callback writes through it, so out must be declared first
  // and outlive it.
  json::Writer w(out);
  write(w, *r);
  return out;
}

// A method name reads the whole body; a reader name reads one nested value.
std::string read(const std::string& what, const json::Value& v, std::string& error) {
  // Reader names begin with a capital and are tested first; whatever matches none of them is taken
  // as a method name. In the sequence form of a command the tag comes first and is not counted:
  // ["seek",10,11] is reported as length 2 where 1 element was expected.
  if (what == "Cu8Command")
    return written(config::read_cu8_command(v, kRpcRead), error,
                   [](json::Writer& w, const config::Cu8Command& c) { config::write_json(w, c); });
  // Rows for this reader show that variants differ. Hack_rf accepts a sequence after its tag,
  // while airspy refuses one. For airspy a missing field is also reported before a range error:
  // lna 300 without bias_t gives "missing field `bias_t`", and 300 is refused as a u8 once bias_t
  // is present.
  if (what == "GainConfig")
    return written(config::read_gain_config(v, kRpcRead), error,
                   [](json::Writer& w, const config::GainConfig& g) { config::write_json(w, g); });
  // The kind is an enum with no write_json here, so its name is written as a JSON string. Expected
  // texts therefore carry quotes, and both "dir" and {"dir":null} come back as "dir" in quotes.
  if (what == "PathKind")
    return written(commands::forms::read_path_kind(v, kRpcRead), error,
                   [](json::Writer& w, commands::PathKind k) { w.string(commands::to_string(k)); });
  // Written back, the record has all its members, so a partial input shows which defaults filled
  // the rest. Numbers come back as floats: an input of 3 is expected as 3.0.
  if (what == "VoiceTuning")
    return written(engine::read_voice_tuning(v, kRpcRead), error,
                   [](json::Writer& w, const audio_dsp::Params& p) { engine::write_json(w, p); });
  // This reader is reached through the tuning_preview method, so both the input and the outcome
  // need unwrapping to look like those of a nested reader.
  if (what == "PreviewRequest") {
    // Through the record that carries it, so that the row shows the request as the method reads it.
    auto r = web::read_params_as_json("tuning_preview", json::Object{{"req", v}});
    if (!r) {
      // The method puts this text before each detail. It has to be the same prefix that fails()
      // adds to method rows.
      constexpr std::string_view kPrefix = "引数が合いません: ";
      // rfind with position 0 tests whether the message starts with the prefix. If it does not,
      // nothing is cut, and the row then fails showing the whole unexpected message.
      error = r.error().message.substr(r.error().message.rfind(kPrefix, 0) == 0 ? kPrefix.size() : 0);
      return {};
    }
    // Skips the 7 characters of {"req": and drops the final brace, 8 in all. For {"req":{"a":1}},
    // which has 15 characters, 7 are kept: {"a":1}. It relies on compact output with req as the
    // sole member.
    return r->substr(7, r->size() - 8);  // {"req":{...}} -> {...}
  }
  // Whole bodies go through the same entry point for every method, so a row needs just the
  // method's name and no code of its own.
  auto r = web::read_params_as_json(what, v);
  if (!r) {
    // A non-fatal check, so a wrong status is reported while the message is still returned and
    // compared with the row.
    EXPECT_EQ(r.error().status, 400);
    // The prefix stays on here, unlike in the preview branch, because method rows expect the
    // complete message.
    error = r.error().message;
    return {};
  }
  return *r;
}

// One case of the table. Rows are built through ok() and fails(), which keep the flag and the form
// of the expected text in step.
struct Row {
  // A method name or one of the reader names that read() compares with; the case of its first
  // letter also decides whether a failure text gets the prefix.
  std::string what;
  // JSON source text, parsed by the test. It must be well-formed even in failing rows, since those
  // are about the shape of the data and not its syntax.
  std::string input;
  // For a good row the record as compact JSON with its members in written order; for a failing one
  // the exact error text. Both are compared as whole strings, so spacing and member order matter.
  std::string want;
  // Chooses which output of read() is compared with want: the error text when true, the written
  // record otherwise.
  bool fails;
};

// The expected record is kept as given, for methods and nested readers alike.
Row ok(std::string what, std::string input, std::string want) { return {what, input, want, false}; }
// The text is given without the prefix for both kinds of row, so the same detail can be copied
// between a method row and a reader row.
Row fails(std::string what, std::string input, std::string text) {
  // A method's failure is the whole message; a nested reader's is its detail.
  const bool method = !what.empty() && std::islower(static_cast<unsigned char>(what[0]));
  // Method names start in lower case and reader names with a capital, so rtl_gains gets the prefix
  // and GainConfig does not. A new reader name starting in lower case would be given a prefix its
  // errors do not have.
  return {what, input, method ? "引数が合いません: " + text : text, true};
}

// What an empty object and an empty array both read as. Members stand in the order they are
// written, and that is also the order in which the sequence form fills them, so [false,false]
// changes auto and agc_enabled.
constexpr std::string_view kDefaultTuning =
    R"({"auto":true,"agc_enabled":true,"target_dbfs":-20.0,"max_boost_db":24.0,"speed":"normal","gate_dbfs":-55.0,)"
    R"("fixed_gain_db":0.0,"noise_reduction":0.0,"low_cut_hz":200.0,"high_cut_hz":4000.0,"presence_db":0.0,)"
    R"("compression":0.0})";

// Gives the default record with one value exchanged, so a row states just what it changes. The
// value is inserted as raw JSON: a string needs its own quotes, and a float must be spelled as the
// writer spells it, such as 3.0. The key has to be one of the default record's.
std::string tuning_with(std::string_view key, std::string_view value) {
  std::string t(kDefaultTuning);
  // Quotes and colon are part of the search text, so the key matches as a whole member name and
  // not inside a longer name.
  std::string k = "\"";
  k += key;
  k += "\":";
  // The position just after the colon, where the old value starts.
  const std::size_t at = t.find(k) + k.size();
  // The value ends at the next comma, or at the closing brace for the last member, compression.
  // This works because no default value contains either character.
  const std::size_t end = t.find_first_of(",}", at);
  // With key compression and value 49.6, the old 0.0 before the brace is replaced and all other
  // text stays as it was.
  return t.replace(at, end - at, value);
}

// The smallest preset these rows use: its channel list may be empty but must be present, as a row
// without it expects "missing field `channels`".
const std::string kPreset = R"({"label":"P","center_hz":1,"channels":[]})";
// The same preset after reading and writing. The tables member was not sent and appears with its
// default, between center_hz and channels.
const std::string kPresetWritten = R"({"label":"P","center_hz":1,"tables":"orv-std","channels":[]})";

// The table is built on the first call and then shared by reference. Row order has no effect on
// the outcome, since each row is parsed and read on its own.
const std::vector<Row>& rows() {
  // When an input has several faults, the expected text shows which is met first. Object members
  // are taken in key order, not as sent: {"radioId":5,"on":0} complains about on. Members present
  // are checked before absent ones are missed, so {"gain":5} reports the gain and not the missing
  // radioId. In a sequence, elements are read before the surplus is counted: a seven-element
  // preview request with a wrong first element reports that element, and the length is reported
  // once all six are good.
  static const std::vector<Row> table = {
      // ---- parameter records ----
      fails("rtl_gains", "{}", "missing field `serial`"),
      ok("rtl_gains", R"({"serial":"00000001","Serial":5})", R"({"serial":"00000001"})"),
      fails("soapy_caps", R"({"driver":"lime","serial":null,"args":{}})", "invalid type: null, expected a string"),
      ok("soapy_caps", R"({"driver":"lime","serial":"","args":{}})", R"({"driver":"lime","serial":"","args":{}})"),
      ok("soapy_caps", R"({"driver":"lime","serial":"","args":{"z":"1","a":"2"}})",
         R"({"driver":"lime","serial":"","args":{"a":"2","z":"1"}})"),
      fails("soapy_caps", R"({"driver":"lime","serial":"","args":{"a":1}})", "invalid type: integer `1`, expected a string"),
      fails("soapy_caps", R"({"driver":"lime","serial":""})", "missing field `args`"),
      ok("restart_radio", R"({"radioId":"a","extra":[1,2]})", R"({"radioId":"a"})"),
      fails("restart_radio", R"({"radioid":"a"})", "missing field `radioId`"),
      // An unknown key is never looked at, whatever it holds; a key differing only in case is unknown.
      ok("restart_radio", R"({"RadioId":5,"radioId":"","zz":{"deliberately":[null,{"bad":-1e300}]}})", R"({"radioId":""})"),
      ok("apply_patch", R"({"radioId":"a"})", R"({"radioId":"a","monitored":null,"gain":null,"gainAuto":null})"),
      ok("apply_patch", R"({"radioId":"a","gainAuto":null,"gain":null,"monitored":null})",
         R"({"radioId":"a","monitored":null,"gain":null,"gainAuto":null})"),
      ok("apply_patch", R"({"radioId":"a","gainAuto":false,"gain":{"type":"none"},"monitored":[]})",
         R"({"radioId":"a","monitored":[],"gain":{"type":"none"},"gainAuto":false})"),
      fails("apply_patch", R"({"gain":5})", "invalid type: integer `5`, expected internally tagged enum GainConfig"),
      fails("apply_patch", R"({"radioId":"a","monitored":{}})", "invalid type: map, expected a sequence"),
      fails("apply_patch", R"({"radioId":"a","monitored":["ch1",2]})", "invalid type: integer `2`, expected a string"),
      fails("apply_patch", R"({"radioId":"a","gain":{"type":"airspy","lna":300,"bias_t":"x"}})",
            "invalid type: string \"x\", expected a boolean"),
      fails("apply_patch", R"({"radioId":"a","gainAuto":1})", "invalid type: integer `1`, expected a boolean"),
      fails("set_iq_recording", R"({"radioId":5,"on":0})", "invalid type: integer `0`, expected a boolean"),
      fails("set_iq_recording", R"({"radioId":"a","on":1})", "invalid type: integer `1`, expected a boolean"),
      fails("set_iq_recording", R"({"radioId":5,"on":true})", "invalid type: integer `5`, expected a string"),
      fails("set_iq_recording", R"({"radioId":"a","on":"yes"})", "invalid type: string \"yes\", expected a boolean"),
      fails("set_iq_recording", R"({"radioId":"a","on":"a\"b"})", "invalid type: string \"a\\\"b\", expected a boolean"),
      fails("set_iq_recording", "{\"radioId\":\"a\",\"on\":\"\\u0001\xc3\xa9\\t\\u0000\"}",
            "invalid type: string \"\\u{1}\xc3\xa9\\t\\0\", expected a boolean"),
      ok("set_iq_recording", R"({"radioId":"a","on":true})", R"({"radioId":"a","on":true})"),
      fails("import_preset_text", R"({"text":"x"})", "missing field `fileName`"),
      fails("import_preset_text", R"({"fileName":"a.toml","text":"x"})", "missing field `overwrite`"),
      ok("import_preset_text", R"({"fileName":"a.toml","text":"label = 1","overwrite":false})",
         R"({"fileName":"a.toml","text":"label = 1","overwrite":false})"),
      ok("save_preset", R"({"body":)" + kPreset + "}", R"({"id":null,"body":)" + kPresetWritten + "}"),
      ok("save_preset", R"({"id":null,"body":)" + kPreset + "}", R"({"id":null,"body":)" + kPresetWritten + "}"),
      fails("save_preset", R"({"id":3,"body":)" + kPreset + "}", "invalid type: integer `3`, expected a string"),
      fails("save_preset", R"({"id":"x","body":{"label":"P","center_hz":1}})", "missing field `channels`"),
      fails("delete_preset", R"({"id":null})", "invalid type: null, expected a string"),
      ok("export_preset_text", R"({"id":"std-a"})", R"({"id":"std-a"})"),
      fails("apply_config", "{}", "missing field `config`"),
      fails("save_config_cmd", R"({"config":{"radios":[{"id":"r1"}]}})", "missing field `device`"),
      fails("save_config_cmd", R"({"config":[[],{},{},{}]})", "invalid length 4, expected fewer elements in array"),
      ok("read_jsonl", R"({"name":"a","offset":0,"maxBytes":18446744073709551615})",
         R"({"name":"a","offset":0,"maxBytes":18446744073709551615})"),
      fails("read_jsonl", R"({"name":"a","offset":-1,"maxBytes":1})", "invalid value: integer `-1`, expected u64"),
      fails("read_jsonl", R"({"name":"a","offset":1.0,"maxBytes":1})", "invalid type: floating point `1.0`, expected u64"),
      fails("read_jsonl", R"({"name":"a","offset":1,"maxBytes":true})", "invalid type: boolean `true`, expected u64"),
      fails("read_jsonl", R"({"name":"a","offset":1e20,"maxBytes":1})", "invalid type: floating point `1e+20`, expected u64"),
      fails("read_jsonl", R"({"name":"a","offset":0.5,"maxBytes":1})", "invalid type: floating point `0.5`, expected u64"),
      fails("read_jsonl", R"({"name":"a","offset":1e3,"maxBytes":1})", "invalid type: floating point `1000.0`, expected u64"),
      fails("read_jsonl", R"({"name":"a","offset":0.00001,"maxBytes":1})",
            "invalid type: floating point `0.00001`, expected u64"),
      fails("read_jsonl", R"({"name":"a","offset":1.5e-7,"maxBytes":1})",
            "invalid type: floating point `1.5e-7`, expected u64"),
      fails("read_jsonl", R"({"name":"a","offset":18446744073709551616,"maxBytes":1})",
            "invalid type: floating point `1.8446744073709552e+19`, expected u64"),
      ok("list_calls", R"({"businessDay":"","replay":false})", R"({"businessDay":"","replay":false})"),
      fails("list_calls", R"({"replay":false})", "missing field `businessDay`"),
      fails("cu8_control", R"({"radioId":"a","command":{"type":"seek","samples":18446744073709551616}})",
            "invalid type: floating point `1.8446744073709552e+19`, expected u64"),
      ok("cu8_control", R"({"command":["seek",7],"radioId":"a"})", R"({"radioId":"a","command":{"type":"seek","samples":7}})"),
      fails("cu8_control", R"({"radioId":"a"})", "missing field `command`"),
      fails("check_path", R"({"path":"/data","kind":"DIR"})", "unknown variant `DIR`, expected `dir` or `cu8`"),
      ok("check_path", R"({"path":"/data","kind":"dir"})", R"({"path":"/data","kind":"dir"})"),
      fails("tuning_preview", R"({"req":[1,2,3,4,5,6,7]})", "invalid type: integer `1`, expected a string"),
      fails("tuning_preview", R"({"req":["s",false,null,[],false,true,7]})", "invalid length 7, expected fewer elements in array"),
      fails("tuning_preview", R"({"req":5})", "invalid type: integer `5`, expected struct PreviewRequest"),
      fails("set_voice_tuning", R"({"params":"x"})", "invalid type: string \"x\", expected struct Params"),
      ok("set_voice_tuning", R"({"params":{}})", R"({"params":)" + std::string(kDefaultTuning) + "}"),

      // ---- preview requests ----
      ok("PreviewRequest", R"({"session":"s","reset":false,"bypass":false,"last":true,"pcm":[]})",
         R"({"session":"s","reset":false,"channel":null,"pcm":[],"bypass":false,"last":true})"),
      ok("PreviewRequest", R"({"session":"s","reset":false,"bypass":false,"last":true,"pcm":[],"channel":null})",
         R"({"session":"s","reset":false,"channel":null,"pcm":[],"bypass":false,"last":true})"),
      fails("PreviewRequest", "{}", "missing field `session`"),
      fails("PreviewRequest", R"({"pcm":[],"bypass":true,"session":"s"})", "missing field `reset`"),
      fails("PreviewRequest", R"({"pcm":"x"})", "invalid type: string \"x\", expected a sequence"),
      fails("PreviewRequest", R"({"session":5,"bypass":5})", "invalid type: integer `5`, expected a boolean"),
      ok("PreviewRequest", R"({"session":"","reset":true,"channel":"c1","pcm":[32767,-32768,0],"bypass":true,"last":false})",
         R"({"session":"","reset":true,"channel":"c1","pcm":[32767,-32768,0],"bypass":true,"last":false})"),
      fails("PreviewRequest", R"({"pcm":[32768]})", "invalid value: integer `32768`, expected i16"),
      fails("PreviewRequest", R"({"pcm":[-32769]})", "invalid value: integer `-32769`, expected i16"),
      fails("PreviewRequest", R"({"pcm":[1.0]})", "invalid type: floating point `1.0`, expected i16"),
      fails("PreviewRequest", R"({"pcm":[true]})", "invalid type: boolean `true`, expected i16"),
      fails("PreviewRequest", R"({"pcm":[-9223372036854775809]})",
            "invalid type: floating point `-9.223372036854776e+18`, expected i16"),
      fails("PreviewRequest", R"({"pcm":[null]})", "invalid type: null, expected i16"),
      fails("PreviewRequest", R"({"channel":5})", "invalid type: integer `5`, expected a string"),
      fails("PreviewRequest", R"({"reset":"true"})", "invalid type: string \"true\", expected a boolean"),
      ok("PreviewRequest", R"(["s",false,"c",[1],false,true])",
         R"({"session":"s","reset":false,"channel":"c","pcm":[1],"bypass":false,"last":true})"),
      ok("PreviewRequest", R"(["s",false,null,[],false,true])",
         R"({"session":"s","reset":false,"channel":null,"pcm":[],"bypass":false,"last":true})"),
      fails("PreviewRequest", R"(["s",false,null,[],false])", "invalid length 5, expected struct PreviewRequest with 6 elements"),
      fails("PreviewRequest", R"(["s",false])", "invalid length 2, expected struct PreviewRequest with 6 elements"),
      fails("PreviewRequest", R"([])", "invalid length 0, expected struct PreviewRequest with 6 elements"),
      fails("PreviewRequest", R"(["s",false,null,[],false,true,{"any":1}])", "invalid length 7, expected fewer elements in array"),
      fails("PreviewRequest", R"(["s",false,null,[],false,1,2])", "invalid type: integer `1`, expected a boolean"),
      ok("PreviewRequest", R"({"session":"s","reset":false,"pcm":[],"bypass":false,"last":false,"Session":1,"x":[]})",
         R"({"session":"s","reset":false,"channel":null,"pcm":[],"bypass":false,"last":false})"),

      // ---- voice tuning ----
      ok("VoiceTuning", "{}", std::string(kDefaultTuning)),
      ok("VoiceTuning", "[]", std::string(kDefaultTuning)),
      ok("VoiceTuning", "[false,false]",
         R"({"auto":false,"agc_enabled":false,"target_dbfs":-20.0,"max_boost_db":24.0,"speed":"normal",)"
         R"("gate_dbfs":-55.0,"fixed_gain_db":0.0,"noise_reduction":0.0,"low_cut_hz":200.0,"high_cut_hz":4000.0,)"
         R"("presence_db":0.0,"compression":0.0})"),
      fails("VoiceTuning", "[true,true,1,2,\"slow\",3,4,5,6,7,8,9,10]", "invalid length 13, expected fewer elements in array"),
      fails("VoiceTuning", "[true,true,1,2,\"Slow\",3,4,5,6,7,8,9,10]",
            "unknown variant `Slow`, expected one of `slow`, `normal`, `fast`"),
      ok("VoiceTuning", R"({"target_dbfs":-45})", tuning_with("target_dbfs", "-45.0")),
      ok("VoiceTuning", R"({"target_dbfs":3})", tuning_with("target_dbfs", "3.0")),
      ok("VoiceTuning", R"({"compression":49.6})", tuning_with("compression", "49.6")),
      fails("VoiceTuning", R"({"target_dbfs":null})", "invalid type: null, expected f32"),
      fails("VoiceTuning", R"({"target_dbfs":"x"})", "invalid type: string \"x\", expected f32"),
      fails("VoiceTuning", R"({"auto":1})", "invalid type: integer `1`, expected a boolean"),
      ok("VoiceTuning", R"({"speed":"fast"})", tuning_with("speed", "\"fast\"")),
      ok("VoiceTuning", R"({"speed":{"fast":null}})", tuning_with("speed", "\"fast\"")),
      ok("VoiceTuning", R"({"speed":"slow"})", tuning_with("speed", "\"slow\"")),
      fails("VoiceTuning", R"({"speed":"Fast"})", "unknown variant `Fast`, expected one of `slow`, `normal`, `fast`"),
      fails("VoiceTuning", R"({"speed":{"fast":0}})", "invalid type: integer `0`, expected unit"),
      fails("VoiceTuning", R"({"speed":{}})", "invalid value: map, expected map with a single key"),
      fails("VoiceTuning", R"({"speed":{"fast":null,"slow":null}})", "invalid value: map, expected map with a single key"),
      fails("VoiceTuning", R"({"speed":2})", "invalid type: integer `2`, expected string or map"),
      fails("VoiceTuning", R"({"speed":{"x":5}})", "unknown variant `x`, expected one of `slow`, `normal`, `fast`"),
      ok("VoiceTuning", R"({"Auto":false,"zz":[null],"agc":"x"})", std::string(kDefaultTuning)),
      // Members in key order: "auto" is read before "target_dbfs".
      fails("VoiceTuning", R"({"target_dbfs":null,"auto":null})", "invalid type: null, expected a boolean"),

      // ---- playback commands ----
      ok("Cu8Command", R"({"type":"pause","samples":5})", R"({"type":"pause"})"),
      ok("Cu8Command", R"({"samples":10,"type":"seek"})", R"({"type":"seek","samples":10})"),
      ok("Cu8Command", R"(["seek",10])", R"({"type":"seek","samples":10})"),
      fails("Cu8Command", R"(["seek"])", "invalid length 0, expected struct variant Cu8Command::Seek with 1 element"),
      fails("Cu8Command", R"(["seek",10,11])", "invalid length 2, expected 1 element in sequence"),
      ok("Cu8Command", R"(["resume"])", R"({"type":"resume"})"),
      fails("Cu8Command", R"(["resume",1])", "invalid length 1, expected 0 elements in sequence"),
      fails("Cu8Command", R"(["pause",1,2])", "invalid length 2, expected 0 elements in sequence"),
      fails("Cu8Command", R"({"type":"seek"})", "missing field `samples`"),
      fails("Cu8Command", R"({"type":"speed"})", "missing field `speed`"),
      fails("Cu8Command", R"({"type":"seek","samples":-1})", "invalid value: integer `-1`, expected u64"),
      fails("Cu8Command", R"({"type":"seek","samples":1.0})", "invalid type: floating point `1.0`, expected u64"),
      fails("Cu8Command", R"({"type":"seek","samples":1e3})", "invalid type: floating point `1000.0`, expected u64"),
      fails("Cu8Command", R"({"type":"seek","samples":"5"})", "invalid type: string \"5\", expected u64"),
      ok("Cu8Command", R"({"type":"seek","samples":18446744073709551615})",
         R"({"type":"seek","samples":18446744073709551615})"),
      fails("Cu8Command", R"({"type":"seek","samples":18446744073709551616})",
            "invalid type: floating point `1.8446744073709552e+19`, expected u64"),
      ok("Cu8Command", R"({"type":"speed","speed":2})", R"({"type":"speed","speed":2.0})"),
      ok("Cu8Command", R"({"type":"speed","speed":3})", R"({"type":"speed","speed":3.0})"),
      ok("Cu8Command", R"({"type":"speed","speed":0})", R"({"type":"speed","speed":0.0})"),
      ok("Cu8Command", R"(["speed",0.5])", R"({"type":"speed","speed":0.5})"),
      fails("Cu8Command", R"({"type":"speed","speed":null})", "invalid type: null, expected f32"),
      fails("Cu8Command", R"({"type":"Pause"})", "unknown variant `Pause`, expected one of `pause`, `resume`, `seek`, `speed`"),
      fails("Cu8Command", R"({"type":1})", "invalid type: integer `1`, expected variant identifier"),
      fails("Cu8Command", R"({"Type":"pause"})", "missing field `type`"),
      fails("Cu8Command", "{}", "missing field `type`"),
      fails("Cu8Command", "[]", "missing field `type`"),
      fails("Cu8Command", R"("pause")", "invalid type: string \"pause\", expected internally tagged enum Cu8Command"),
      fails("Cu8Command", "null", "invalid type: null, expected internally tagged enum Cu8Command"),
      ok("Cu8Command", R"({"type":"speed","speed":1,"samples":"never read"})", R"({"type":"speed","speed":1.0})"),

      // ---- path kinds ----
      ok("PathKind", R"("dir")", R"("dir")"),
      ok("PathKind", R"({"dir":null})", R"("dir")"),
      ok("PathKind", R"("cu8")", R"("cu8")"),
      ok("PathKind", R"({"cu8":null})", R"("cu8")"),
      fails("PathKind", R"("DIR")", "unknown variant `DIR`, expected `dir` or `cu8`"),
      fails("PathKind", R"({"x":5})", "unknown variant `x`, expected `dir` or `cu8`"),
      fails("PathKind", R"({"cu8":1})", "invalid type: integer `1`, expected unit"),
      fails("PathKind", R"({"cu8":{}})", "invalid type: map, expected unit"),
      fails("PathKind", "{}", "invalid value: map, expected map with a single key"),
      fails("PathKind", R"({"dir":null,"cu8":null})", "invalid value: map, expected map with a single key"),
      fails("PathKind", "3", "invalid type: integer `3`, expected string or map"),
      fails("PathKind", R"(["dir"])", "invalid type: sequence, expected string or map"),
      fails("PathKind", "null", "invalid type: null, expected string or map"),

      // ---- gain settings ----
      ok("GainConfig", R"({"type":"none","gain":1})", R"({"type":"none"})"),
      ok("GainConfig", R"(["none"])", R"({"type":"none"})"),
      fails("GainConfig", R"(["none",1])", "invalid length 1, expected 0 elements in sequence"),
      fails("GainConfig", "{}", "missing field `type`"),
      fails("GainConfig", "[]", "missing field `type`"),
      fails("GainConfig", R"({"gain":1})", "missing field `type`"),
      fails("GainConfig", R"("rtl_sdr")", "invalid type: string \"rtl_sdr\", expected internally tagged enum GainConfig"),
      fails("GainConfig", "null", "invalid type: null, expected internally tagged enum GainConfig"),
      fails("GainConfig", "true", "invalid type: boolean `true`, expected internally tagged enum GainConfig"),
      fails("GainConfig", "5", "invalid type: integer `5`, expected internally tagged enum GainConfig"),
      fails("GainConfig", R"({"type":5})", "invalid type: integer `5`, expected variant identifier"),
      fails("GainConfig", R"({"type":0})", "invalid type: integer `0`, expected variant identifier"),
      fails("GainConfig", R"({"type":"RTL_SDR"})",
            "unknown variant `RTL_SDR`, expected one of `rtl_sdr`, `hack_rf`, `airspy`, `soapy`, `spy_server`, `none`"),
      ok("GainConfig", R"({"vga_db":3,"lna_db":2,"amp":true,"bias_t":false,"type":"hack_rf"})",
         R"({"type":"hack_rf","amp":true,"lna_db":2,"vga_db":3,"bias_t":false})"),
      fails("GainConfig", R"({"type":"hack_rf","amp":true,"lna_db":256,"vga_db":3,"bias_t":false})",
            "invalid value: integer `256`, expected u8"),
      fails("GainConfig", R"({"type":"hack_rf","amp":true,"lna_db":-1,"vga_db":3,"bias_t":false})",
            "invalid value: integer `-1`, expected u8"),
      fails("GainConfig", R"({"type":"hack_rf","amp":true,"lna_db":16.0,"vga_db":3,"bias_t":false})",
            "invalid type: floating point `16.0`, expected u8"),
      ok("GainConfig", R"({"type":"spy_server","gain":4294967295})", R"({"type":"spy_server","gain":4294967295})"),
      fails("GainConfig", R"({"type":"spy_server","gain":4294967296})", "invalid value: integer `4294967296`, expected u32"),
      fails("GainConfig", R"({"type":"spy_server","gain":-1})", "invalid value: integer `-1`, expected u32"),
      ok("GainConfig", R"({"type":"soapy"})", R"({"type":"soapy","agc":false,"elements":{},"bias_t":false})"),
      ok("GainConfig", R"({"type":"soapy","elements":{"b":2.5,"a":10}})",
         R"({"type":"soapy","agc":false,"elements":{"a":10.0,"b":2.5},"bias_t":false})"),
      fails("GainConfig", R"({"type":"soapy","elements":null})", "invalid type: null, expected a map"),
      fails("GainConfig", R"({"type":"soapy","elements":{"LNA":"x"}})", "invalid type: string \"x\", expected f64"),
      fails("GainConfig", R"({"type":"rtl_sdr","gain":{"mode":"auto"},"Bias_t":true,"direct_sampling":false})",
            "missing field `bias_t`"),
      ok("GainConfig", R"({"type":"rtl_sdr","gain":{"mode":"manual_db","db":49.6},"bias_t":true,"direct_sampling":false})",
         R"({"type":"rtl_sdr","gain":{"mode":"manual_db","db":49.6},"bias_t":true,"direct_sampling":false})"),
      fails("GainConfig", R"({"type":"hack_rf","vga_db":-1,"amp":"x"})", "invalid type: string \"x\", expected a boolean"),
      fails("GainConfig", R"({"type":"hack_rf","bias_t":false})", "missing field `amp`"),
      fails("GainConfig", R"({"type":"airspy","lna":300,"bias_t":"x"})", "invalid type: string \"x\", expected a boolean"),
      fails("GainConfig", R"({"type":"airspy","lna":300})", "missing field `bias_t`"),
      fails("GainConfig", R"({"type":"airspy","lna":300,"bias_t":true})", "invalid value: integer `300`, expected u8"),
      fails("GainConfig", R"({"type":"airspy","bias_t":true,"lna":1,"mixer":2,"vga":3,"lna_agc":false})",
            "missing field `mixer_agc`"),
      ok("GainConfig", R"({"type":"airspy","bias_t":true,"lna":1,"mixer":2,"vga":3,"lna_agc":false,"mixer_agc":true})",
         R"({"type":"airspy","lna":1,"mixer":2,"vga":3,"lna_agc":false,"mixer_agc":true,"bias_t":true})"),
      fails("GainConfig", R"(["airspy",true])", "invalid type: sequence, expected struct variant GainConfig::Airspy"),
      ok("GainConfig", R"(["hack_rf",true,10,20,false])",
         R"({"type":"hack_rf","amp":true,"lna_db":10,"vga_db":20,"bias_t":false})"),
      fails("GainConfig", R"(["hack_rf",true,10])", "invalid length 2, expected struct variant GainConfig::HackRf with 4 elements"),
      fails("GainConfig", R"(["rtl_sdr"])", "invalid length 0, expected struct variant GainConfig::RtlSdr with 3 elements"),
      fails("GainConfig", R"(["spy_server"])", "invalid length 0, expected struct variant GainConfig::SpyServer with 1 element"),
      fails("GainConfig", R"(["spy_server",3,4])", "invalid length 2, expected 1 element in sequence"),
      ok("GainConfig", R"(["soapy",true])", R"({"type":"soapy","agc":true,"elements":{},"bias_t":false})"),
      fails("GainConfig", R"(["soapy",true,{},false,1])", "invalid length 4, expected 3 elements in sequence"),
  };
  // Integers keep their kind in these rows: 1.0 and 1e3 are refused for u64 as floating point.
  // 2^64 - 1 is accepted, while 2^64 no longer fits an integer and is reported as the float
  // 1.8446744073709552e+19. A negative integer has the right type but a bad value, hence "invalid
  // value" and not "invalid type".
  return table;
}

// The tests share this fixture but no state, because gtest creates a new instance for each of
// them.
class RpcParams : public ::testing::Test {
 protected:
  // Constructed before the test body runs and destroyed after it, so the scoped home covers every
  // read made in the body.
  orvek::testing::ScopedHome home_{"/h"};
};

// Runs the whole table in one test. The comparisons are non-fatal, so one wrong row does not hide
// the results of those after it.
TEST_F(RpcParams, EveryEdgeCaseGivesTheRecordOrTheExactText) {
  for (const Row& r : rows()) {
    // Names the row in any failure below, including the status check inside read(). Its scope is
    // the loop body, so the trace goes away before the next row.
    SCOPED_TRACE(r.what + " " + r.input);
    auto v = json::parse(r.input);
    // Fatal, because the next step dereferences v. Input that is not JSON is a mistake in the
    // table itself and ends the test here.
    ASSERT_TRUE(v) << v.error().message();
    // Declared anew for each row: a successful read does not clear it, so a text left from an
    // earlier row would make a good row fail.
    std::string error;
    const std::string got = read(r.what, *v, error);
    if (r.fails) {
      // If a row meant to fail is read after all, error stays empty and differs from the expected
      // text, so no separate check for success is needed.
      EXPECT_EQ(error, r.want);
    } else {
      // Checked before the record, so an unexpected refusal shows its reason and not just an empty
      // result.
      EXPECT_EQ(error, "");
      EXPECT_EQ(got, r.want);
    }
  }
}

// Numbers beyond the f32 range are an infinity of the same sign here (the operations judge them); written back
// they would show only as null.
TEST_F(RpcParams, CommandFloatsBeyondTheRangeAreInfinities) {
  // 1e300 is finite as a double and so passes the JSON parser; it exceeds the range only when
  // narrowed to a 32-bit float.
  auto speed = config::read_cu8_command(*json::parse(R"({"type":"speed","speed":1e300})"), kRpcRead);
  // Fatal, since the following line dereferences the result.
  ASSERT_TRUE(speed);
  // std::get throws if the command holds another alternative, so this also confirms that the type
  // member selected the speed variant. The field is read directly because the written form would
  // not tell the two infinities apart.
  EXPECT_EQ(std::get<config::Cu8Command::Speed>(speed->kind).speed, std::numeric_limits<float>::infinity());
  // Two members with opposite signs in one input, to show that the sign survives the narrowing and
  // that neither value stops the read.
  auto tuning = engine::read_voice_tuning(*json::parse(R"({"target_dbfs":1e39,"gate_dbfs":-1e39})"), kRpcRead);
  ASSERT_TRUE(tuning);
  EXPECT_EQ(tuning->target_dbfs, std::numeric_limits<float>::infinity());
  EXPECT_EQ(tuning->gate_dbfs, -std::numeric_limits<float>::infinity());
  // The largest float and the rounding boundary just below 2^128.
  auto edge = engine::read_voice_tuning(*json::parse(R"([true,true,3.4028235e38,3.4028235677973366e38])"), kRpcRead);
  // The input is in sequence form, filled by position: the third element is target_dbfs and the
  // fourth is max_boost_db.
  ASSERT_TRUE(edge);
  // 3.4028235e38 is slightly above the largest float, about 3.40282347e38, but nearer to it than
  // to 2^128, so it rounds down and stays finite.
  EXPECT_EQ(edge->target_dbfs, std::numeric_limits<float>::max());
  // 3.4028235677973366e38 lies halfway between the largest float and 2^128. Ties go to the even
  // neighbour, which here is 2^128, so the result is an infinity. Together with the line above
  // this fixes where finite values end.
  EXPECT_EQ(edge->max_boost_db, std::numeric_limits<float>::infinity());
  // The configuration readers still refuse them.
  EXPECT_FALSE(config::read_rtl_gain(*json::parse(R"({"mode":"manual_db","db":1e39})"), kRpcRead));
}

// Separates two questions: whether a method has a parameter record, and what reading gives for a
// name that is not known at all.
TEST_F(RpcParams, MethodsWithoutARecordAndUnknownMethods) {
  EXPECT_TRUE(web::has_params("apply_patch"));
  // A false answer here concerns the record alone; it is the read below that tests the error for
  // an unknown name.
  EXPECT_FALSE(web::has_params("states"));
  // An empty object is sent, so the refusal can come only from the name and not from a member of
  // the body.
  auto unknown = web::read_params_as_json("nope", json::Object{});
  // Fatal, because error() is meaningful only on a failed result.
  ASSERT_FALSE(unknown);
  // An unknown name gives status 404 and its own text ending in the name, unlike the 400 and
  // prefix of a bad body. The extra parentheses keep the macro from splitting its argument at the
  // comma inside the braces.
  EXPECT_EQ(unknown.error(), (web::RpcError{404, "知らないコマンドです: nope"}));
}

}  // namespace
