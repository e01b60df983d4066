// Reply bodies of records filled at random (texts with controls and multibyte characters, signed zeros, NaN,
// infinities, extreme integers): each body is valid JSON for our parser and for Python's, and every value reads
// back as it was, a float that is not finite as null. Seeded and bounded.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "base/json/parse.h"
#include "config/config_check.h"
#include "config/read.h"
#include "web/rpc/read_context.h"
#include "commands/replies.h"
#include "web/tests/python_check.h"

namespace {

using namespace orvek;

// Source of all random values in the test. Every value comes from the one engine `rng_`, so a
// fixed seed gives the same sequence of draws. The calls use up differing numbers of draws, so
// adding or moving one changes every value produced after it.
class Gen {
 public:
  explicit Gen(std::uint32_t seed) : rng_(seed) {}

  // Zero and the maximum each come up a quarter of the time; plain random bits would almost never
  // hit these edges.
  std::uint64_t u64() {
    switch (pick(4)) {
      case 0: return 0;
      case 1: return std::numeric_limits<std::uint64_t>::max();
      default: return rng_();
    }
  }
  std::int64_t i64() {
    switch (pick(4)) {
      case 0: return std::numeric_limits<std::int64_t>::min();
      case 1: return std::numeric_limits<std::int64_t>::max();
      default: return static_cast<std::int64_t>(rng_());
    }
  }
  double f64() {
    switch (pick(10)) {
      case 0: return 0.0;
      case 1: return -0.0;
      case 2: return std::numeric_limits<double>::quiet_NaN();
      case 3: return pick(2) ? std::numeric_limits<double>::infinity() : -std::numeric_limits<double>::infinity();
      case 4: return std::numeric_limits<double>::denorm_min();
      case 5: return pick(2) ? std::numeric_limits<double>::max() : std::numeric_limits<double>::lowest();
      // The remainder is cast to signed before the subtraction, which would otherwise wrap below
      // zero. The result is a whole number from -1000000 to 999999, the kind of value that needs a
      // written ".0" to stay a float.
      case 6: return static_cast<double>(static_cast<std::int64_t>(rng_() % 2000000) - 1000000);
      default: {
        // Any bit pattern that is finite.
        double d;
        // Patterns with all exponent bits set are infinities or NaN, about 1 in 2048, so the loop
        // rarely draws twice. Non-finite values have their own cases above.
        do d = std::bit_cast<double>(static_cast<std::uint64_t>(rng_())); while (!std::isfinite(d));
        return d;
      }
    }
  }
  float f32() {
    switch (pick(9)) {
      case 0: return 0.0f;
      case 1: return -0.0f;
      case 2: return std::numeric_limits<float>::quiet_NaN();
      case 3: return pick(2) ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
      case 4: return std::numeric_limits<float>::denorm_min();
      case 5: return pick(2) ? std::numeric_limits<float>::max() : std::numeric_limits<float>::lowest();
      // Tenths from -100.0 to 99.9: a remainder of 1234 gives 234 and then 23.4f. Most tenths have
      // no exact binary form, so they test the digits chosen for a 32-bit float.
      case 6: return static_cast<float>(static_cast<int>(rng_() % 2000) - 1000) / 10.0f;
      default: {
        float f;
        do f = std::bit_cast<float>(static_cast<std::uint32_t>(rng_())); while (!std::isfinite(f));
        return f;
      }
    }
  }
  std::int16_t i16() { return static_cast<std::int16_t>(static_cast<std::uint16_t>(rng_())); }

  // Valid UTF-8 from a mix of controls, the characters JSON escapes, ASCII, and two- to four-byte characters.
  std::string text() {
    // Held as code points, not bytes; `append_utf8` encodes them. The 0x00 entry means a text may
    // contain a NUL, so its length must come from the string and not from a terminator.
    static constexpr char32_t kSpecial[] = {0x00, 0x01, 0x08, 0x09, 0x0a, 0x0c, 0x0d, 0x1f, '"',  '\\',
                                            '/',  0x7f, 0xe9, 0x2028, 0x2029, 0x6771, 0xfeff, 0xffff, 0x1f600, 0x10ffff};
    std::string s;
    // Zero to eleven characters, so empty texts occur too; the byte length can be up to four times
    // that.
    const std::size_t n = pick(12);
    for (std::size_t i = 0; i < n; ++i) {
      char32_t c;
      switch (pick(4)) {
        case 0: c = kSpecial[pick(std::size(kSpecial))]; break;
        // 0x20 plus 0 to 0x5e stays within printable ASCII, ending at 0x7e.
        case 1: c = 0x20 + static_cast<char32_t>(pick(0x5f)); break;
        case 2: c = 0x3040 + static_cast<char32_t>(pick(0x60)); break;
        default: {
          // Surrogates are drawn again because UTF-8 has no valid encoding for them, and a body
          // holding one would not be valid text.
          do c = static_cast<char32_t>(pick(0x110000)); while (c >= 0xd800 && c <= 0xdfff);
        }
      }
      append_utf8(s, c);
    }
    return s;
  }
  // Returns 0 to n - 1. `n` must not be zero, since it is the divisor.
  std::size_t pick(std::size_t n) { return static_cast<std::size_t>(rng_() % n); }
  bool flag() { return pick(2) == 1; }

 private:
  // Expects a code point up to 0x10ffff that is not a surrogate, and checks neither. The lead byte
  // carries the top bits and each later byte six more: 0xe9 becomes c3 a9, and 0x1f600 becomes f0
  // 9f 98 80.
  static void append_utf8(std::string& s, char32_t c) {
    if (c < 0x80) {
      s += static_cast<char>(c);
    } else if (c < 0x800) {
      s += static_cast<char>(0xc0 | (c >> 6));
      s += static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
      s += static_cast<char>(0xe0 | (c >> 12));
      s += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
      s += static_cast<char>(0x80 | (c & 0x3f));
    } else {
      s += static_cast<char>(0xf0 | (c >> 18));
      s += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
      s += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
      s += static_cast<char>(0x80 | (c & 0x3f));
    }
  }
  std::mt19937_64 rng_;
};

// ---- what a parsed value must hold ----

const json::Value& at(const json::Value& v, std::string_view key) {
  // Static so that the reference returned for an absent key stays valid. It is an object, not
  // null, so a caller that expects null, a string or a number fails as well instead of passing by
  // accident.
  static const json::Value kMissing = json::Object{{"missing", true}};
  const json::Value* m = v.find(key);
  EXPECT_TRUE(m) << "no key " << key;
  return m ? *m : kMissing;
}

// A failed ASSERT in this and the other helpers leaves only the helper. The caller carries on
// until the test checks for fatal failures at the end of the round.
void expect_text(const json::Value& v, const std::string& s) {
  ASSERT_TRUE(v.is_string());
  EXPECT_EQ(v.as_string(), s);
}

void expect_f64(const json::Value& v, double d) {
  if (!std::isfinite(d)) {
    EXPECT_TRUE(v.is_null());
    return;
  }
  // The kit writes whole values with ".0", so every float comes back as a float, sign of zero included.
  ASSERT_EQ(v.kind(), json::Kind::f64);
  // Compares bits because == treats -0.0 and 0.0 as equal, and a lost sign would go unseen.
  EXPECT_EQ(std::bit_cast<std::uint64_t>(v.as_f64()), std::bit_cast<std::uint64_t>(d));
}

void expect_f32(const json::Value& v, float f) {
  if (!std::isfinite(f)) {
    EXPECT_TRUE(v.is_null());
    return;
  }
  ASSERT_EQ(v.kind(), json::Kind::f64);
  // The digits are parsed as a double, which need not equal the widened float: 23.4 read as a
  // double differs from 23.4f. Narrowing first brings back the float to compare.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(static_cast<float>(v.as_f64())), std::bit_cast<std::uint32_t>(f));
}

void expect_i64(const json::Value& v, std::int64_t i) {
  ASSERT_TRUE(v.is_integer());
  // The sign picks the accessor: the largest value is read as unsigned, the smallest as signed.
  // The cast loses nothing because `i` is not negative here.
  if (i >= 0) EXPECT_EQ(v.as_u64(), static_cast<std::uint64_t>(i));
  else EXPECT_EQ(v.as_i64(), i);
}

void expect_texts(const json::Value& v, const std::vector<std::string>& texts) {
  ASSERT_TRUE(v.is_array());
  // Must stay fatal, as the loop below indexes the parsed array by the expected size.
  ASSERT_EQ(v.as_array().size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) expect_text(v.as_array()[i], texts[i]);
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value; a body that fails
// to parse yields a default Value. Callers keep the result in a local, since `at` hands out
// references into it.
json::Value parsed(const commands::Reply& r) {
  auto v = json::parse(r.body);
  EXPECT_TRUE(v) << (v ? "" : v.error().message()) << ": " << r.body;
  return v ? *v : json::Value();
}

// Each full round keeps eleven bodies, so 150 rounds give 1650 for the Python check.
constexpr int kRounds = 150;

// Each block fills one kind of record, builds its reply, stores the body for Python and compares
// the parsed values with the record. Python runs once after all rounds, not once per body.
TEST(RpcRepliesRandom, BodiesAreValidAndValuesReadBack) {
  Gen g(20240601);
  std::vector<web::testing::BodyCheck> bodies;
  // Copies the body, so the reply stays usable afterwards. The check file gives each body one
  // line, so a body must not contain a raw line break.
  auto keep = [&](const commands::Reply& r, std::vector<float> f32 = {}) {
    // Floats that are not finite appear in the body as null and have no digits for numpy to
    // compare, so they are left out.
    std::vector<float> finite;
    for (float f : f32)
      if (std::isfinite(f)) finite.push_back(f);
    bodies.push_back({r.body, std::move(finite)});
  };

  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    {
      // Zero to two files, so the empty array is covered as well. The kinds are cast from 0 to 3.
      std::vector<app::OutputFile> files(g.pick(3));
      for (auto& f : files)
        f = {g.text(), static_cast<app::OutputKind>(g.pick(4)), g.text(),
             g.flag() ? std::optional<std::string>(g.text()) : std::nullopt, g.u64(), g.i64(), g.flag()};
      const commands::Reply r = commands::reply_output_files(files);
      keep(r);
      const json::Value v = parsed(r);
      ASSERT_TRUE(v.is_array());
      ASSERT_EQ(v.as_array().size(), files.size());
      for (std::size_t i = 0; i < files.size(); ++i) {
        const json::Value& e = v.as_array()[i];
        expect_text(at(e, "name"), files[i].name);
        expect_text(at(e, "kind"), std::string(app::to_string(files[i].kind)));
        expect_text(at(e, "business_day"), files[i].business_day);
        // An absent channel must still have its key, with null as the value; `at` fails if the key
        // is left out.
        if (files[i].channel) expect_text(at(e, "channel"), *files[i].channel);
        else EXPECT_TRUE(at(e, "channel").is_null());
        EXPECT_EQ(at(e, "size").as_u64(), files[i].size);
        expect_i64(at(e, "modified"), files[i].modified);
        EXPECT_EQ(at(e, "replay").as_bool(), files[i].replay);
      }
    }
    {
      app::JsonlChunk c;
      c.lines.resize(g.pick(4));
      for (auto& l : c.lines) l = g.text();
      // Otherwise the offset stays unset and must be written as null, which differs from an offset
      // of 0.
      if (g.flag()) c.next_offset = g.u64();
      const commands::Reply r = commands::reply_jsonl_chunk(c);
      keep(r);
      const json::Value v = parsed(r);
      expect_texts(at(v, "lines"), c.lines);
      if (c.next_offset) EXPECT_EQ(at(v, "next_offset").as_u64(), *c.next_offset);
      else EXPECT_TRUE(at(v, "next_offset").is_null());
    }
    {
      app::CallRecord c{g.text(), g.text(), g.text(), g.f64(), {g.text(), g.text()}};
      const commands::Reply r = commands::reply_calls(std::vector{c});
      keep(r);
      const json::Value v = parsed(r);
      ASSERT_TRUE(v.is_array());
      const json::Value& e = v.as_array().at(0);
      expect_text(at(e, "name"), c.name);
      expect_text(at(e, "channel"), c.channel);
      expect_text(at(e, "started_at"), c.started_at);
      expect_f64(at(e, "duration_sec"), c.duration_sec);
      expect_texts(at(e, "train_nos"), c.train_nos);
    }
    {
      // The last sample is always the smallest 16-bit value, so that edge is tested in every
      // round.
      app::PreviewResult p{{g.i16(), g.i16(), std::numeric_limits<std::int16_t>::min()}, g.f32(), g.f32(), g.f32()};
      const commands::Reply r = commands::reply_tuning_preview(p);
      keep(r, {p.input_db, p.gain_db, p.output_db});
      const json::Value v = parsed(r);
      const json::Array& pcm = at(v, "pcm").as_array();
      ASSERT_EQ(pcm.size(), p.pcm.size());
      for (std::size_t i = 0; i < pcm.size(); ++i) expect_i64(pcm[i], p.pcm[i]);
      expect_f32(at(v, "inputDb"), p.input_db);
      expect_f32(at(v, "gainDb"), p.gain_db);
      expect_f32(at(v, "outputDb"), p.output_db);
    }
    {
      std::vector<float> gains = {g.f32(), g.f32(), g.f32()};
      const commands::Reply r = commands::reply_rtl_gains(gains);
      keep(r, gains);
      const json::Value v = parsed(r);
      for (std::size_t i = 0; i < gains.size(); ++i) expect_f32(v.as_array().at(i), gains[i]);
    }
    {
      audio_dsp::Params p;
      p.target_dbfs = g.f32();
      p.max_boost_db = g.f32();
      p.compression = g.f32();
      const commands::Reply r = commands::reply_voice_tuning(p);
      // `gate_dbfs` is not drawn and keeps its default; it is passed along so that Python checks
      // its digits too.
      keep(r, {p.target_dbfs, p.max_boost_db, p.gate_dbfs, p.compression});
      const json::Value v = parsed(r);
      expect_f32(at(v, "target_dbfs"), p.target_dbfs);
      expect_f32(at(v, "max_boost_db"), p.max_boost_db);
      expect_f32(at(v, "compression"), p.compression);
    }
    {
      sdr::SoapyDeviceCaps c{{{g.text(), g.f64(), g.f64(), g.f64()}}, g.flag(), {{g.f64(), g.f64()}}, g.flag()};
      const commands::Reply r = commands::reply_soapy_caps(c);
      keep(r);
      const json::Value v = parsed(r);
      const json::Value& gain = at(v, "gains").as_array().at(0);
      expect_text(at(gain, "name"), c.gains[0].name);
      expect_f64(at(gain, "min_db"), c.gains[0].min_db);
      expect_f64(at(gain, "max_db"), c.gains[0].max_db);
      expect_f64(at(gain, "step_db"), c.gains[0].step_db);
      expect_f64(at(v, "rate_ranges").as_array().at(0).as_array().at(1), c.rate_ranges[0][1]);
    }
    {
      sdr::ListedDevice d{sdr::DeviceDriver::soapy, g.text(), g.text(), g.flag(), g.text(), {}};
      // Keys can repeat, most easily the empty text, and a later value then replaces the earlier
      // one. That is why the size is compared with `d.args.size()` and not with 3.
      for (int k = 0; k < 3; ++k) d.args[g.text()] = g.text();
      const commands::Reply r = commands::reply_device_list(sdr::DeviceListing{{d}, {g.text()}});
      keep(r);
      const json::Value v = parsed(r);
      const json::Value& args = at(at(v, "devices").as_array().at(0), "args");
      ASSERT_TRUE(args.is_object());
      ASSERT_EQ(args.as_object().size(), d.args.size());
      for (const auto& [k, x] : d.args) expect_text(at(args, k), x);
    }
    {
      // A whole configuration goes back through the configuration reader on the web road.
      config::AppConfig c;
      config::RadioConfig radio;
      radio.id = g.text();
      radio.label = g.text();
      radio.device.kind = config::DeviceSelector::Soapy{g.text(), g.text(), {{g.text(), g.text()}}};
      radio.center_hz = g.u64();
      // The cast keeps the low 32 bits, so the 64-bit maximum becomes the 32-bit maximum and zero
      // stays zero.
      radio.sample_rate = static_cast<std::uint32_t>(g.u64());
      radio.ppm = g.f64();
      // Kept in its own variable because it is needed again for the Python check, the finite test
      // and the final comparison.
      const float db = g.f32();
      radio.gain.kind = config::GainConfig::RtlSdr{config::RtlGain{config::RtlGain::ManualDb{db}}, g.flag(), g.flag()};
      radio.preset = g.flag() ? std::optional<std::string>(g.text()) : std::nullopt;
      radio.monitored = {g.text()};
      c.radios.push_back(radio);
      c.output.dir = g.text();
      c.output.tcp.host = g.text();
      const commands::Reply r = commands::reply_config(c);
      ASSERT_EQ(r.status, 200);
      keep(r, {db});
      const json::Value v = parsed(r);
      auto back = config::read_app_config(v, web::kRpcRead);
      // Both floats must be finite for the configuration to be readable; a single null is enough
      // to have it refused.
      if (std::isfinite(radio.ppm) && std::isfinite(db)) {
        ASSERT_TRUE(back) << back.error().message;
        // -0.0 == 0.0 in the record's comparison; the bits of the floats are checked from the value below.
        EXPECT_EQ(*back, c);
      } else {
        // A value written as null is refused when read back as a number, never taken as something else.
        ASSERT_FALSE(back);
        // The search text stops after "f" so that it matches a refusal naming either f32 or f64,
        // whichever field is reached first.
        EXPECT_NE(back.error().message.find("invalid type: null, expected f"), std::string::npos)
            << back.error().message;
      }
      // Runs in both cases, so the written values are checked even when the reader refused the
      // configuration.
      const json::Value& rv = at(v, "radios").as_array().at(0);
      expect_f64(at(rv, "ppm"), radio.ppm);
      expect_f32(at(at(at(rv, "gain"), "gain"), "db"), db);
    }
    {
      const config::ConfigError e{config::ConfigError::BadPpm{g.text(), g.f64()}};
      // Takes the error path, where the body is an array with one entry per configuration error.
      const commands::Reply r = commands::reply_config_result(std::unexpected(config::config_errors_to_json(std::vector{e})));
      keep(r);
      const json::Value v = parsed(r);
      const json::Value& entry = v.as_array().at(0);
      expect_f64(at(entry, "ppm"), std::get<config::ConfigError::BadPpm>(e.kind).ppm);
      expect_text(at(entry, "message"), config::message(e));
    }
    {
      // The text is not kept, so only its type is checked here; the stored body still goes to
      // Python.
      const commands::Reply r = commands::reply_unit_or_message(std::unexpected(g.text()));
      keep(r);
      EXPECT_TRUE(parsed(r).is_string());
    }
    // Turns a fatal failure inside a helper into the end of the test, which also skips the Python
    // run. Failures from EXPECT do not stop the rounds.
    if (::testing::Test::HasFatalFailure()) return;
  }
  // The count must match too, so bodies that Python skipped would show. On failure the message
  // holds whatever the script printed, errors included.
  EXPECT_EQ(web::testing::run_python_check(bodies, "random"), fmt::format("ok {}", bodies.size()));
}

}  // namespace
