// Mutated configurations through the parser, the readers and the writers. Whatever the input, nothing may crash,
// hang or leak (the ASan build runs this too); whatever reads must write and read back to the same record, and
// every refusal is one line of text.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "base/json/parse.h"
#include "base/json/write.h"
#include "config/read.h"
#include "config/write.h"

namespace {

using namespace orvek;
using json::Value;

// Adjacent raw strings join into one text, and only a comma ends a seed, which leaves five.
// Between them they use the object form and the array form of records. The last two are a playback
// command and a bare gain, there for the readers that exercise() calls besides the configuration
// reader.
const char* const kSeeds[] = {
    R"({"radios":[{"id":"r1","label":"東京","device":{"type":"rtl_tcp","host":"h","port":1234,"control":true,)"
    R"("launch_driver":true},"center_hz":280000000,"sample_rate":2048000,"ppm":-1.5,"gain":{"type":"rtl_sdr",)"
    R"("gain":{"mode":"manual_db","db":40.2},"bias_t":false,"direct_sampling":false},"gain_auto":true,)"
    R"("preset":"p","monitored":["a","b"]}],"display":{"frame_columns":"merged","show_frames":false,)"
    R"("waterfall_db":[-90.0,-30.0]},"output":{"dir":"/x","write_frames":true,"write_events":false,)"
    R"("write_audio":true,"day_boundary_hour":4,"iq_on_voice":true,"tcp":{"enabled":true,"host":"a",)"
    R"("port":1,"frames":false,"events":true}}})",
    R"({"radios":[{"id":"s","device":{"type":"soapy","driver":"lime","serial":"","args":{"a":"1"}},)"
    R"("center_hz":1,"sample_rate":2,"gain":{"type":"soapy","agc":true,"elements":{"LNA":10.0,"TIA":1e-7},)"
    R"("bias_t":true}},{"id":"a","device":{"type":"airspy","serial":"x"},"center_hz":3,"sample_rate":4,)"
    R"("gain":{"type":"airspy","lna":1,"mixer":2,"vga":3,"lna_agc":false,"mixer_agc":true,"bias_t":false}},)"
    R"({"id":"h","device":["hack_rf","y"],"center_hz":5,"sample_rate":6,"gain":["hack_rf",true,1,2,false]},)"
    R"({"id":"c","device":{"type":"cu8","path":"/r.cu8"},"center_hz":7,"sample_rate":8,"gain":{"type":"none"}},)"
    R"(["q","",["spy_server","s",5555],9,10,0.0,{"type":"spy_server","gain":7},false,null,[]]]})",
    R"([[],{"frame_columns":{"split":null}},{"tcp":[true,"h",2]}])",
    R"({"type":"seek","samples":18446744073709551615})",
    R"({"type":"rtl_sdr","gain":{"mode":1,"db":20},"bias_t":true,"direct_sampling":true})",
};

// JSON punctuation, number characters and the letters of the literals, which are likely to keep a
// text almost valid, followed by control bytes and bytes above 0x7f that break UTF-8 when they
// stand alone. Users take sizeof minus one to leave out the closing zero.
constexpr char kInteresting[] = "{}[],:\"\\ 0123456789-+.eEnulltruefalse\x01\x7f\xc3\xa9\xff/u";

// Applies one to four random edits to its own copy of the text. The result may be empty, may be
// broken UTF-8 and may still be valid JSON.
std::string mutate(std::string s, std::mt19937& rng) {
  // Gives an index below n. Zero is handled apart because n - 1 would wrap round to the largest
  // size.
  auto pick = [&](std::size_t n) { return n ? std::uniform_int_distribution<std::size_t>(0, n - 1)(rng) : 0; };
  const int steps = 1 + static_cast<int>(pick(4));
  for (int i = 0; i < steps; ++i) {
    // The size itself is a possible position, so an insertion can also append. Erasing there
    // removes nothing, whereas one position further std::string would throw.
    const std::size_t at = pick(s.size() + 1);
    switch (pick(6)) {
      case 0:
        if (!s.empty()) s[pick(s.size())] = kInteresting[pick(sizeof kInteresting - 1)];
        break;
      case 1: s.insert(s.begin() + static_cast<std::ptrdiff_t>(at), kInteresting[pick(sizeof kInteresting - 1)]); break;
      case 2: s.erase(at, 1 + pick(8)); break;
      case 3: {
        const std::size_t from = pick(s.size() + 1);
        // substr makes a copy first, so inserting a piece of the text into itself is well defined.
        // From the very end the piece is empty.
        s.insert(at, s.substr(from, 1 + pick(16)));
        break;
      }
      // Cuts the text off, at 0 down to nothing, which is why the edits that overwrite a character
      // check for an empty string.
      case 4: s.resize(at); break;
      default:
        // Flips a single bit: the lowest turns '0' into '1', the highest turns an ASCII character
        // into a byte outside ASCII.
        if (!s.empty()) s[pick(s.size())] ^= static_cast<char>(1u << pick(8));
    }
  }
  return s;
}

// Replaces one node of the tree by a value of another kind, so that the readers meet every wrong kind in
// every place, beyond what byte changes reach.
void mutate_tree(Value& v, std::mt19937& rng, int depth = 0) {
  // Needs n above zero; the callers below make sure of it by testing for empty containers first.
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  // Goes deeper two times out of three, and at most eight levels. Otherwise, or at a scalar or an
  // empty container, the node reached is the one replaced.
  const bool descend = depth < 8 && pick(3) != 0;
  if (descend && v.is_array() && !v.as_array().empty()) {
    mutate_tree(v.as_array()[pick(v.as_array().size())], rng, depth + 1);
    return;
  }
  if (descend && v.is_object() && !v.as_object().empty()) {
    auto& o = v.as_object();
    // Copied, not referenced, because erase() destroys the member that holds the key.
    const std::string key = o.members()[pick(o.size())].key;
    // One time in eight the member is dropped instead of changed, which leads the readers to their
    // missing-field errors.
    if (pick(8) == 0) {
      o.erase(key);
      return;
    }
    mutate_tree(*o.find(key), rng, depth + 1);
    return;
  }
  // The numbers sit just past a limit or are of the wrong sort: 300 is too big for 8 bits, -1 is
  // negative, 3.0 is no integer and 1e39 exceeds a float. The strings and small containers are
  // valid tags or shapes, so some of them get past the first check of a reader.
  const Value replacements[] = {Value(),
                                Value(true),
                                Value(std::uint64_t{300}),
                                Value(std::uint64_t{18446744073709551615ull}),
                                Value(std::int64_t{-1}),
                                Value(3.0),
                                Value(1e39),
                                Value(-0.0),
                                Value("auto"),
                                Value("manual_db"),
                                Value(""),
                                Value(json::Array{}),
                                Value(json::Array{Value("rtl_sdr"), Value("s")}),
                                Value(json::Object{}),
                                Value(json::Object{{"type", Value("none")}})};
  v = replacements[pick(std::size(replacements))];
}

// A failed ASSERT leaves only this function, so the loops in the tests ask HasFatalFailure()
// before they go on.
void check_single_line(const std::string& message, const std::string& input) {
  ASSERT_FALSE(message.empty()) << input;
  ASSERT_EQ(message.find('\n'), std::string::npos) << message;
}

// Reading and refusing are both fine here; only the text of a refusal is checked. The readers come
// wrapped in lambdas because a function pointer would lose the default argument for the context.
template <typename Read>
void check_reader(const Value& v, Read read, const std::string& input) {
  auto r = read(v);
  if (!r) check_single_line(r.error().message, input);
}

void exercise(const Value& v, const std::string& input) {
  // The writers of the kit must give text that parses back to the same value.
  auto again = json::parse(json::write_compact(v));
  ASSERT_TRUE(again) << input;
  ASSERT_EQ(*again, v) << input;
  auto again_indented = json::parse(json::write_indented(v));
  ASSERT_TRUE(again_indented) << input;

  auto config = config::read_app_config(v);
  if (config) {
    auto compact = config::to_json_text(*config);
    auto file = config::to_indented_text(*config);
    // A record that was read must also be writable, so a writer that refuses it fails the test
    // just as a wrong round trip does.
    ASSERT_TRUE(compact && file) << input;
    auto back = config::read_app_config_text(*compact);
    ASSERT_TRUE(back) << *compact << " -> " << back.error().message;
    ASSERT_EQ(*back, *config) << input;
    auto back_file = config::read_app_config_text(*file);
    ASSERT_TRUE(back_file) << *file;
    ASSERT_EQ(*back_file, *config) << input;
  } else {
    check_single_line(config.error().message, input);
  }
  check_reader(v, [](const Value& x) { return config::read_device_selector(x); },
                                       input);
  check_reader(v, [](const Value& x) { return config::read_gain_config(x); }, input);
  check_reader(v, [](const Value& x) { return config::read_cu8_command(x); }, input);
  // Records met anywhere inside the value.
  if (v.is_object())
    for (const json::Member& m : v.as_object()) {
      (void)config::read_device_selector(m.value);
      (void)config::read_gain_config(m.value);
    }
}

TEST(ConfigFuzz, MutatedTextsNeverBreakParserOrReaders) {
  // The fixed seed repeats the same inputs on each run with the same standard library, so a
  // failure can be reproduced.
  std::mt19937 rng(20240601);
  int parsed = 0;
  for (int i = 0; i < 40000; ++i) {
    // Takes the five seeds in turn, so each is mutated 8,000 times.
    const std::string input = mutate(kSeeds[i % std::size(kSeeds)], rng);
    auto v = json::parse(input);
    if (!v) {
      const std::string msg = v.error().message();
      check_single_line(msg, input);
      // The reported column must lie within the text, even when the text ends too early.
      ASSERT_LE(v.error().column, input.size()) << input;
      continue;
    }
    ++parsed;
    exercise(*v, input);
    if (HasFatalFailure()) return;
  }
  // Mutations that keep the text valid must have happened, or the readers were never reached.
  EXPECT_GT(parsed, 2000);
}

// Editing parsed trees keeps each input valid JSON, so all 15,000 rounds reach the readers, where
// many mutated texts would stop at the parser.
TEST(ConfigFuzz, MutatedTreesNeverBreakReadersAndRoundTrip) {
  std::mt19937 rng(7);
  std::vector<Value> seeds;
  for (const char* s : kSeeds) seeds.push_back(*json::parse(s));
  int read_ok = 0;
  for (int i = 0; i < 15000; ++i) {
    // A fresh copy each time; otherwise the edits would pile up until little of the seed was left.
    Value v = seeds[i % seeds.size()];
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int k = 0; k < edits; ++k) mutate_tree(v, rng);
    exercise(v, json::write_compact(v));
    if (HasFatalFailure()) return;
    read_ok += config::read_app_config(v).has_value();
  }
  // The round trip in exercise() runs only for trees that still read as a configuration, so enough
  // of them must do so for the test to mean anything.
  EXPECT_GT(read_ok, 500);
}

}  // namespace
