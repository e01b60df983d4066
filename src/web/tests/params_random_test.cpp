// Random request bodies for every method with a parameter record: each read gives the record or one failure in
// one of the five forms, never a crash, and the same outcome when read again. Seeded and bounded.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/parse.h"
#include "base/json/write.h"
#include "web/rpc/params.h"

namespace {

using namespace orvek;

// Each method with a body it reads; the random bodies are these with members replaced, dropped or added, and
// wholly random objects.
struct Method {
  // The key handed to read_params_as_json, so it has to match a method name exactly; it also
  // labels the failure output.
  std::string_view name;
  // Must be a body the method accepts: the test asserts that before changing anything, and mutate
  // starts from this value for three bodies in four.
  std::string_view good_body;
};
// Rows share one generator, so adding, removing or moving a row changes the random bodies of the
// rows after it, though the run stays repeatable.
constexpr Method kMethods[] = {
    {"rtl_gains", R"({"serial":"1"})"},
    {"soapy_caps", R"({"driver":"d","serial":"","args":{"a":"b"}})"},
    {"save_preset",
     R"({"id":null,"body":{"label":"P","center_hz":1,"channels":[{"id":"c","name":"n","freq_hz":1,"direction":"up",)"
     R"("kind":"voice","pair":null,"group":"g"}]}})"},
    {"delete_preset", R"({"id":"x"})"},
    {"export_preset_text", R"({"id":"x"})"},
    {"import_preset_text", R"({"fileName":"a.toml","text":"","overwrite":true})"},
    {"save_config_cmd",
     R"({"config":{"radios":[{"id":"r","device":{"type":"rtl_tcp","host":"h"},"center_hz":1,"sample_rate":2,)"
     R"("gain":{"type":"rtl_sdr","gain":{"mode":"manual_db","db":1},"bias_t":false,"direct_sampling":false}}],)"
     R"("display":{"waterfall_db":[1,2]},"output":{"tcp":{"port":1}}}})"},
    {"apply_config", R"({"config":{}})"},
    {"apply_patch", R"({"radioId":"r","monitored":["a"],"gain":{"type":"airspy","lna":1,"mixer":2,"vga":3,)"
                    R"("lna_agc":false,"mixer_agc":false,"bias_t":true},"gainAuto":true})"},
    {"restart_radio", R"({"radioId":"r"})"},
    {"set_iq_recording", R"({"radioId":"r","on":true})"},
    {"cu8_control", R"({"radioId":"r","command":["speed",2]})"},
    {"set_voice_tuning", R"({"params":{"auto":false,"speed":{"slow":null},"compression":5}})"},
    {"tuning_preview", R"({"req":{"session":"s","reset":false,"channel":"c","pcm":[1,-2],"bypass":false,"last":true}})"},
    {"check_path", R"({"path":"/","kind":{"cu8":null}})"},
    {"read_jsonl", R"({"name":"n","offset":0,"maxBytes":1})"},
    {"list_calls", R"({"businessDay":"2024-06-01","replay":true})"},
};

// Keys the records and their nested readers know, a few near misses, and words that are variant names.
constexpr std::string_view kKeys[] = {
    "serial", "driver", "args", "id", "body", "fileName", "text", "overwrite", "config", "radioId", "monitored",
    "gain", "gainAuto", "on", "command", "params", "req", "path", "kind", "name", "offset", "maxBytes",
    "businessDay", "replay", "type", "samples", "speed", "session", "reset", "channel", "pcm", "bypass", "last",
    "auto", "target_dbfs", "label", "center_hz", "channels", "radios", "display", "output", "mode", "db",
    "RadioId", "Serial", "", "x"};
// Besides variant names in right and wrong case, this holds a quote with a newline, non-ASCII text
// and an empty string, so failure texts have to show awkward input too.
constexpr std::string_view kWords[] = {"dir", "cu8", "DIR", "pause", "resume", "seek", "speed", "rtl_sdr", "hack_rf",
                                       "airspy", "soapy", "spy_server", "none", "auto", "manual_db", "fast", "slow",
                                       "a\"b\n", "東京", ""};

// Every choice comes from the one engine, so the bodies depend on the seed and on the exact order
// of draws. An extra pick anywhere shifts everything generated after it.
class Gen {
 public:
  explicit Gen(std::uint64_t seed) : rng_(seed) {}
  // Gives 0 to n - 1. n must not be zero, which is why mutate checks for empty containers before
  // picking an index.
  std::size_t pick(std::size_t n) { return static_cast<std::size_t>(rng_() % n); }

  json::Value value(int depth) {
    // Past depth 2 just cases 0 to 8 can be drawn, all of them scalars, so nesting ends. An array
    // made at depth 2 holds scalars, since its elements are drawn at depth 3.
    switch (pick(depth > 2 ? 9 : 11)) {
      case 0: return json::Value();
      case 1: return json::Value(pick(2) == 1);
      // The random shift of 0 to 63 bits spreads the values over all magnitudes; unshifted draws
      // would nearly all be huge.
      case 2: return json::Value(static_cast<std::uint64_t>(rng_() >> pick(64)));
      // Shifting by at least one bit keeps the number within int64, and subtracting 1 after
      // negating reaches both ends without overflow: 0 becomes -1, and 2^63 - 1 becomes -2^63.
      case 3: return json::Value(-static_cast<std::int64_t>(rng_() >> (1 + pick(63))) - 1);
      case 4: {
        // Includes negative zero, an integral value written as a float, and 1e39, which a double
        // holds but a 32-bit float does not.
        static constexpr double kFloats[] = {0.0, -0.0, 1.0, 0.5, 1e20, -1e300, 1e39, 3.4028235677973366e38, 1.5e-7};
        return json::Value(kFloats[pick(std::size(kFloats))]);
      }
      case 5:
      case 6: return json::Value(std::string(kWords[pick(std::size(kWords))]));
      // 0 to 299, so that values fall on both sides of the 8-bit limit of 255.
      case 7: return json::Value(static_cast<std::uint64_t>(pick(300)));
      // -35000 to 34999, which passes both ends of the 16-bit range, -32768 and 32767.
      case 8: return json::Value(static_cast<std::int64_t>(pick(70000)) - 35000);
      case 9: {
        json::Array a;
        const std::size_t n = pick(8);
        for (std::size_t i = 0; i < n; ++i) a.push_back(value(depth + 1));
        return json::Value(std::move(a));
      }
      default: return json::Value(object(depth + 1));
    }
  }

  // A copy of `v` with one value somewhere inside replaced, dropped or given a sibling.
  json::Value mutate(const json::Value& v, int depth) {
    // Three times in four the change goes inside a non-empty object; otherwise, as for scalars and
    // empty containers, the whole value is replaced at the end.
    if (v.is_object() && !v.as_object().empty() && pick(4) != 0) {
      // Works on a copy, because the caller's good body is reused for every later mutation of the
      // same method.
      std::vector<json::Member> members = v.as_object().members();
      json::Member& m = members[pick(members.size())];
      switch (pick(4)) {
        case 0: m.value = value(depth); break;
        // The index is recovered from the address of m, which refers into members. After the erase
        // m must not be used again.
        case 1: members.erase(members.begin() + static_cast<std::ptrdiff_t>(&m - members.data())); break;
        // The drawn key may already be present, so from_members can be handed the same key twice.
        case 2: members.push_back({std::string(kKeys[pick(std::size(kKeys))]), value(depth)}); break;
        // Descends one level; the growing depth also limits how deeply a replacement value can
        // nest.
        default: m.value = mutate(m.value, depth + 1);
      }
      return json::Value(json::Object::from_members(std::move(members)));
    }
    if (v.is_array() && !v.as_array().empty() && pick(4) != 0) {
      json::Array a = v.as_array();
      const std::size_t i = pick(a.size());
      switch (pick(3)) {
        case 0: a[i] = value(depth); break;
        case 1: a.erase(a.begin() + static_cast<std::ptrdiff_t>(i)); break;
        default: a[i] = mutate(a[i], depth + 1);
      }
      return json::Value(std::move(a));
    }
    return value(depth);
  }

  json::Object object(int depth) {
    std::vector<json::Member> members;
    const std::size_t n = pick(7);
    for (std::size_t i = 0; i < n; ++i)
      members.push_back({std::string(kKeys[pick(std::size(kKeys))]), value(depth)});
    return json::Object::from_members(std::move(members));
  }

 private:
  std::mt19937_64 rng_;
};

// The first matching opening decides. Four forms must also say what was expected, while a missing
// field has to end with its closing backtick. The length form has no colon, as in "invalid length
// 4, expected ...".
bool one_of_the_five_forms(std::string_view detail) {
  for (std::string_view form : {"invalid type: ", "invalid value: ", "invalid length ", "unknown variant `"})
    if (detail.starts_with(form)) return detail.find(", expected ") != std::string_view::npos;
  return detail.starts_with("missing field `") && detail.ends_with("`");
}

constexpr int kBodiesPerMethod = 400;

TEST(RpcParamsRandom, EveryBodyGivesTheRecordOrOneFailure) {
  Gen g(0x0e7e);
  std::size_t read = 0, refused = 0;
  for (const Method& method_entry : kMethods) {
    const std::string_view method = method_entry.name;
    const json::Value good = *json::parse(method_entry.good_body);
    ASSERT_TRUE(web::read_params_as_json(method, good)) << method;
    for (int i = 0; i < kBodiesPerMethod; ++i) {
      // Every fourth body, 100 of the 400, is built from nothing; the others stay close to the
      // good one and so get further into the readers.
      json::Value body = i % 4 == 0 ? json::Value(g.object(0)) : g.mutate(good, 0);
      // mutate may replace the top level itself with a scalar or an array; such a draw gives way
      // to a random object.
      if (!body.is_object()) body = json::Value(g.object(0));
      const auto first = web::read_params_as_json(method, body);
      const auto second = web::read_params_as_json(method, body);
      // Compares whole outcomes, so either the written record or the status and message must
      // agree. The body is printed to let a failure be replayed by hand.
      ASSERT_EQ(first, second) << method << " " << json::write_compact(body);
      if (first) {
        // The record written back is JSON that the kit reads again.
        ASSERT_TRUE(json::parse(*first)) << *first;
        ++read;
        continue;
      }
      ++refused;
      ASSERT_EQ(first.error().status, 400);
      const std::string& m = first.error().message;
      constexpr std::string_view kPrefix = "引数が合いません: ";
      ASSERT_TRUE(m.starts_with(kPrefix)) << m;
      // The view points into m, which belongs to first, so it is valid until the end of this
      // iteration.
      const std::string_view detail = std::string_view(m).substr(kPrefix.size());
      EXPECT_TRUE(one_of_the_five_forms(detail)) << method << ": " << m;
      // One line, except that an unknown variant's name is shown as it was sent.
      if (!detail.starts_with("unknown variant")) {
        EXPECT_EQ(detail.find('\n'), std::string_view::npos) << m;
      }
    }
  }
  // Both outcomes were met, so the bodies reached past the first check.
  EXPECT_GT(read, 0u) << refused;
  // Without these two counts the loop would also pass if every body were refused, or every one
  // read.
  EXPECT_GT(refused, 0u);
}

}  // namespace
