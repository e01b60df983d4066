/*
 * Checks how decoded bursts and data-link messages turn into frame records, data records and their
 * JSON lines. Small helpers build a channel and a burst with fixed values, and the tests vary only
 * what a rule depends on. A burst goes through BurstView::of and build_frame_record, and an
 * unknown frame can go on to build_unknown_frame_note; a message goes through build_data_record.
 * The results are compared field by field or as the exact text from write_json, so key order and
 * number format count too. The hex texts are also checked against a Python script.
 */
#include "base/build_paths.h"
#include "engine/records.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>

#include "base/json/parse.h"
#include "core/tavel/codes/descramble.h"
#include "run_tool.h"

namespace orvek::engine {
namespace {

// The id and frequency are fixed because the expected JSON lines below spell them out. Direction
// and kind are parameters because the record rules branch on them.
config::Channel channel(config::Direction dir, config::ChannelKind kind) {
  config::Channel c;
  c.id = "ch-1";
  c.name = "一号";
  c.freq_hz = 280'012'500;
  c.direction = dir;
  c.kind = kind;
  return c;
}

// 336 bits whose slot-type field matches no pattern (checked by the tests that rely on it).
std::vector<std::uint8_t> plain_bits() { return std::vector<std::uint8_t>(336, 0); }

// Bits carrying the first fixed slot-type pattern in bits 174..189.
std::vector<std::uint8_t> typed_bits() {
  // The pattern's 16-bit field is laid down with its highest bit first: i = 0 puts bit 15 into
  // bits[174], and i = 15 puts bit 0 into bits[189].
  auto bits = plain_bits();
  const auto& p = tavel::slot_type_patterns[0];
  for (unsigned i = 0; i < 16; ++i) bits[174 + i] = (p.field >> (15 - i)) & 1u;
  return bits;
}

// `slot_type` here is the decoder's own value and is independent of any pattern held in `bits`, so
// a test can supply either one, both or neither.
BurstView burst(std::uint8_t kind, std::vector<std::uint8_t> bits, std::optional<std::uint8_t> slot_type = {}) {
  tavel::DecodedBurst b;
  b.position = 123'456;
  b.bits = std::move(bits);
  b.burst_class = kind;
  b.slot_type = slot_type;
  // 0.875, 0.5 and 1.25 are exact in binary floating point, so the expected JSON can hold them
  // without any rounding.
  b.midamble = 0.875f;
  b.gridlock = 0.5f;
  b.amp_ratio = 1.25f;
  b.code_ok = true;
  b.corrected = 3;
  b.subframes = {0, 0, 1};
  b.timing_off = -3;
  return BurstView::of(std::move(b));
}

// The writer appends to `out`, so the returned string is the complete JSON text of one record,
// ready for exact comparison.
std::string line(const FrameRecord& r) {
  std::string out;
  json::Writer w(out);
  write_json(w, r);
  return out;
}

std::string line(const DataRecord& r) {
  std::string out;
  json::Writer w(out);
  write_json(w, r);
  return out;
}

// Without a decoder type the view reports the type as unknown, and link_kind starts out equal to
// the burst class, as the 1 and 2 cases show.
TEST(BurstView, MapsTheDecodersRecord) {
  auto v = burst(1, plain_bits(), 7);
  EXPECT_EQ(v.kind(), 1);
  EXPECT_EQ(v.hard_bits().size(), 336u);
  EXPECT_TRUE(v.type_known());
  EXPECT_EQ(v.slot_type(), 7);
  EXPECT_FALSE(v.provisional);
  EXPECT_EQ(v.link_kind, 1);
  EXPECT_FALSE(burst(2, plain_bits()).type_known());
  EXPECT_EQ(burst(2, plain_bits()).link_kind, 2);
}

// Kind, slot and fec_bits from the channel's direction, the burst's kind and type, the voice class and the link
// check.
TEST(FrameRecord, KindSlotAndFecBitsFollowTheRules) {
  // The table depends on both facts. If the plain bits matched a pattern, the rows meant to use
  // the decoder's type or no type would get the pattern's type instead, and the typed rows need
  // the pattern's value as their expected slot.
  ASSERT_FALSE(tavel::slot_type_from_pattern(plain_bits()));
  const auto pattern_type = tavel::slot_type_from_pattern(typed_bits());
  ASSERT_TRUE(pattern_type);
  using D = config::Direction;
  enum class Bits { Plain, Typed };
  struct Case {
    const char* name;
    D dir;
    std::uint8_t kind;
    Bits bits;
    std::optional<std::uint8_t> slot_type;  // the decoder's
    VoiceClass voice;
    std::uint64_t voice_errors;
    // Empty means the link check did not verify; a number, even a small one, means it did and is
    // the count that may end up in fec_bits.
    std::optional<std::uint64_t> link_bits;
    std::optional<FrameKind> want_kind;  // nothing: no record
    std::optional<std::uint8_t> want_slot;
    std::optional<std::uint16_t> want_fec;
  };
  // A slot type can come from the pattern in the bits or from the decoder, and the pattern wins
  // over a decoder value of 9. For a downlink burst of kind 1 a verified link comes before voice:
  // 5 voice errors with 2 link bits give Data and fec_bits 2, while without the link they give
  // Voice and fec_bits 5. A typed slot whose link is not verified is still Data, but its fec_bits
  // stay empty instead of taking the 5 voice errors. A count of 1,000,000 is capped at 65535, the
  // top of the 16-bit field.
  const Case cases[] = {
      {"down data pattern", D::Down, 0, Bits::Typed, {}, VoiceClass::None, 0, {}, FrameKind::Data, *pattern_type, {}},
      {"down data decoder type", D::Down, 0, Bits::Plain, 9, VoiceClass::None, 0, {}, FrameKind::Data, 9, {}},
      {"pattern wins over decoder type", D::Down, 0, Bits::Typed, 9, VoiceClass::None, 0, {}, FrameKind::Data,
       *pattern_type, {}},
      {"down data no type: idle", D::Down, 0, Bits::Plain, {}, VoiceClass::None, 0, {}, FrameKind::Idle, {}, {}},
      {"verified kind 0: no fec", D::Down, 0, Bits::Plain, {}, VoiceClass::None, 0, 2, FrameKind::Idle, {}, {}},
      {"down kind 2: no record", D::Down, 2, Bits::Typed, 4, VoiceClass::None, 0, 2, {}, {}, {}},
      {"voice, 5 errors", D::Down, 1, Bits::Plain, {}, VoiceClass::Voice, 5, {}, FrameKind::Voice, {}, 5},
      {"voice slot, link verified with 2 bits", D::Down, 1, Bits::Plain, {}, VoiceClass::Voice, 5, 2, FrameKind::Data,
       {}, 2},
      {"typed kind 1, link verified", D::Down, 1, Bits::Typed, {}, VoiceClass::Voice, 5, 4, FrameKind::Data,
       *pattern_type, 4},
      {"typed kind 1, not verified", D::Down, 1, Bits::Typed, {}, VoiceClass::Voice, 5, {}, FrameKind::Data,
       *pattern_type, {}},
      {"silence", D::Down, 1, Bits::Plain, {}, VoiceClass::Silence, 5, {}, FrameKind::Silence, {}, {}},
      {"unknown", D::Down, 1, Bits::Plain, {}, VoiceClass::None, 5, {}, FrameKind::Unknown, {}, {}},
      {"fec saturates", D::Down, 1, Bits::Plain, {}, VoiceClass::Voice, 1'000'000, {}, FrameKind::Voice, {}, 65535},
      {"up typed: data without slot", D::Up, 0, Bits::Typed, {}, VoiceClass::None, 0, {}, FrameKind::Data, {}, {}},
      {"up decoder type: data", D::Up, 0, Bits::Plain, 3, VoiceClass::None, 0, {}, FrameKind::Data, {}, {}},
      {"up untyped: idle", D::Up, 0, Bits::Plain, {}, VoiceClass::None, 0, {}, FrameKind::Idle, {}, {}},
      {"up typed kind 1 unknown", D::Up, 1, Bits::Typed, {}, VoiceClass::None, 0, {}, FrameKind::Unknown, {}, {}},
      {"up kind 2: noise", D::Up, 2, Bits::Plain, {}, VoiceClass::None, 0, 2, FrameKind::Noise, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto ch = channel(c.dir, config::ChannelKind::Data);
    const auto b = burst(c.kind, c.bits == Bits::Typed ? typed_bits() : plain_bits(), c.slot_type);
    const auto r = build_frame_record(b, "r1", ch, {c.voice, c.voice_errors, c.link_bits}, "T");
    // Presence is compared first, because the row that expects no record has nothing to
    // dereference and must leave the loop before the field checks.
    ASSERT_EQ(r.has_value(), c.want_kind.has_value());
    if (!r) continue;
    EXPECT_EQ(r->kind, *c.want_kind);
    EXPECT_EQ(r->slot, c.want_slot);
    EXPECT_EQ(r->fec_bits, c.want_fec);
  }
}

// An uplink burst's first slot has no link block ending in it: the block it opens verifying makes it data (without
// fec bits, which count the block ending in the slot); on the downlink the opened block changes nothing.
TEST(FrameRecord, AnUplinkSlotWhoseOpenedBlockVerifiedIsData) {
  using D = config::Direction;
  struct Case {
    D dir;
    bool opened;
    FrameKind want;
  };
  const Case cases[] = {{D::Up, true, FrameKind::Data}, {D::Up, false, FrameKind::Unknown},
                        {D::Down, true, FrameKind::Unknown}};
  for (const Case& c : cases) {
    FrameFacts facts;
    facts.opened_link = c.opened;
    // Kind 1 with plain bits, no decoder type and no voice class is otherwise Unknown, so
    // opened_link alone decides whether the result becomes Data.
    const auto r = build_frame_record(burst(1, plain_bits(), {}), "r1", channel(c.dir, config::ChannelKind::Data),
                                      facts, "T");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->kind, c.want) << c.opened;
    EXPECT_EQ(r->fec_bits, std::nullopt);
  }
}

TEST(FrameRecord, CopiesTheBurstAndWritesSixteenKeysWithoutTheOptionals) {
  const auto ch = channel(config::Direction::Down, config::ChannelKind::Data);
  auto r = build_frame_record(burst(0, plain_bits()), "r1", ch, {}, "2024-05-01T12:34:56.789+09:00");
  ASSERT_TRUE(r);
  // 336 bits at four bits per hex digit make 84 digits. The raw text is all zeros, but the payload
  // is descrambled, so the expected line takes that text from the record; its content is checked
  // in the hex tests.
  const std::string zeros(84, '0');
  EXPECT_EQ(line(*r), "{\"ts\":\"2024-05-01T12:34:56.789+09:00\",\"radio\":\"r1\",\"ch\":\"ch-1\",\"dir\":\"down\","
                      "\"freq_hz\":280012500,\"si\":123456,\"kind\":\"idle\",\"subframes\":[0,0,1],"
                      "\"midamble\":0.875,\"gridlock\":0.5,\"amp_ratio\":1.25,\"timing_off\":-3,\"code_ok\":true,"
                      "\"corrected\":3,\"raw_hex\":\"" +
                          zeros + "\",\"payload_hex\":\"" + r->payload_hex + "\"}");
  const auto v = json::parse(line(*r));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->as_object().size(), 16u);

  // Setting the optionals shows where their keys go: slot and burst_frame directly after kind, and
  // fec_bits between corrected and raw_hex.
  r->slot = 12;
  r->burst_frame = "bf";
  r->fec_bits = 200;
  // JSON has no notation for NaN, so the key stays and its value becomes null. The 0.1f next to it
  // must print as 0.1, not as the longer digits it would show after widening to double.
  r->midamble = std::numeric_limits<float>::quiet_NaN();
  r->gridlock = 0.1f;
  const auto text = line(*r);
  EXPECT_NE(text.find("\"kind\":\"idle\",\"slot\":12,\"burst_frame\":\"bf\",\"subframes\""), std::string::npos);
  EXPECT_NE(text.find("\"corrected\":3,\"fec_bits\":200,\"raw_hex\""), std::string::npos);
  EXPECT_NE(text.find("\"midamble\":null,\"gridlock\":0.1,"), std::string::npos);
}

TEST(FrameRecord, HexTextsOf336And338Bits) {
  // Two bits past 336 force a partly filled last digit: 338 / 4 is 84.5, so there are 85 digits,
  // and the leftover bits 1 and 1 are padded on the right to 1100, which is c.
  std::vector<std::uint8_t> bits(338, 0);
  bits[336] = 1;
  bits[337] = 1;
  EXPECT_EQ(raw_hex(std::span(bits).first(336)).size(), 84u);
  EXPECT_EQ(payload_hex(std::span(bits).first(336)).size(), 84u);
  const auto raw = raw_hex(bits);
  ASSERT_EQ(raw.size(), 85u);
  EXPECT_EQ(raw.back(), 'c');  // bits 336 and 337 in the two high positions
  const auto payload = payload_hex(bits);
  ASSERT_EQ(payload.size(), 85u);
  EXPECT_EQ(payload.back(), 'c');  // past 336 nothing is descrambled
  EXPECT_EQ(payload.substr(0, 84), payload_hex(std::span(bits).first(336)));
  // Only bit 0 of each byte counts.
  std::vector<std::uint8_t> high(8, 0xFE);
  // 0xFE has bit 0 clear, so eight such entries read as eight zero bits, which is two digits.
  EXPECT_EQ(raw_hex(high), "00");
}

TEST(FrameRecord, HexTextsAgreeWithAnIndependentReference) {
  // The seed is fixed so that a failing burst index can be reproduced by running the same build
  // again.
  std::mt19937 rng(20240501);
  std::vector<std::vector<std::uint8_t>> bursts;
  std::string input;
  for (int n = 0; n < 200; ++n) {
    // The first four lengths, 336 to 339, cover each remainder modulo 4 at and just past the
    // descrambled range. The rest are drawn from 0 to 400, which takes in short bursts and
    // possibly empty ones.
    const std::size_t len = n < 4 ? std::size_t(336 + n) : std::uniform_int_distribution<std::size_t>(0, 400)(rng);
    std::vector<std::uint8_t> bits(len);
    for (auto& b : bits) b = static_cast<std::uint8_t>(rng() & 1u);
    for (auto b : bits) input += static_cast<char>('0' + b);
    input += '\n';
    bursts.push_back(std::move(bits));
  }
  testing::TempFile file("bits.txt");
  file.write(input);
  // The script reads one burst per line as 0 and 1 characters and must answer one line for each,
  // with the raw hex, a space and the payload hex.
  const auto out =
      testing::lines_of(testing::run_and_capture("/usr/bin/python3 " + std::string(build_paths::source_dir) +
                                                 "/src/engine/tests/hex_reference.py < " + file.path().string()));
  // The loop indexes `out` by burst number, so a script that failed or stopped early has to end
  // the test here.
  ASSERT_EQ(out.size(), bursts.size());
  for (std::size_t i = 0; i < bursts.size(); ++i) {
    // Splitting at the first space also works for an empty burst: the space is then at index 0 and
    // both parts are empty strings.
    const auto space = out[i].find(' ');
    ASSERT_NE(space, std::string::npos) << out[i];
    EXPECT_EQ(raw_hex(bursts[i]), out[i].substr(0, space)) << i;
    EXPECT_EQ(payload_hex(bursts[i]), out[i].substr(space + 1)) << i;
  }
}

TEST(DataRecord, TakesTheMessageAndItsDirection) {
  datalink::DatalinkRecord m;
  m.summary = "列車番号 1234M";
  m.kind = "sdu";
  m.position = 777;
  // Keys are inserted as b, a and z, y, while the expected line has a, b and y, z. The output
  // order therefore does not follow insertion, which keeps the text comparable.
  json::Object detail;
  detail.set("b", json::Value(std::uint64_t{1}));
  detail.set("a", json::Value(json::Object{{"z", 1}, {"y", 2.5}}));
  m.detail = json::Value(std::move(detail));
  const auto ch = channel(config::Direction::Down, config::ChannelKind::Common);
  // The direction comes from the message and not from the channel, which is Down throughout. 0 is
  // Down and 1 is Up; 2 and the far larger 200 both give Common.
  const struct {
    std::uint8_t dir;
    RecordDir want;
  } dirs[] = {{0, RecordDir::Down}, {1, RecordDir::Up}, {2, RecordDir::Common}, {200, RecordDir::Common}};
  for (const auto& d : dirs) {
    m.dir = d.dir;
    EXPECT_EQ(build_data_record(m, "r1", ch, "T").dir, d.want);
  }
  m.dir = 1;
  EXPECT_EQ(line(build_data_record(m, "r1", ch, "2024-05-01T12:34:56.789+09:00")),
            "{\"ts\":\"2024-05-01T12:34:56.789+09:00\",\"radio\":\"r1\",\"ch\":\"ch-1\",\"dir\":\"up\",\"si\":777,"
            "\"kind\":\"sdu\",\"summary\":\"列車番号 1234M\",\"detail\":{\"a\":{\"y\":2.5,\"z\":1},\"b\":1}}");
}

TEST(UnknownFrameNote, PrecedesUnknownFramesOnDataAndCommonChannels) {
  using D = config::Direction;
  using K = config::ChannelKind;
  // Kind 1 with plain bits and empty facts yields an Unknown record in both directions, so the
  // result can be dereferenced directly. The midamble is changed on the inner burst before the
  // record is built, since the record copies it.
  auto make = [](D dir, K kind, float midamble) {
    auto b = burst(1, plain_bits());
    b.burst.midamble = midamble;
    return *build_frame_record(b, "r1", channel(dir, kind), {}, "T");
  };
  const auto r = make(D::Down, K::Data, 0.83f);
  ASSERT_EQ(r.kind, FrameKind::Unknown);
  const auto note = build_unknown_frame_note(r, channel(D::Down, K::Data));
  ASSERT_TRUE(note);
  EXPECT_EQ(note->kind, "unknown_frame");
  EXPECT_EQ(note->summary, "不明な枠 ma 0.83");
  EXPECT_EQ(note->si, r.si);
  EXPECT_EQ(note->ts, "T");
  EXPECT_EQ(line(*note), "{\"ts\":\"T\",\"radio\":\"r1\",\"ch\":\"ch-1\",\"dir\":\"down\",\"si\":123456,"
                         "\"kind\":\"unknown_frame\",\"summary\":\"不明な枠 ma 0.83\",\"detail\":{\"midamble\":0.83,"
                         "\"payload_hex\":\"" + r.payload_hex + "\",\"raw_hex\":\"" + r.raw_hex + "\"}}");

  // On a Data channel the note keeps the frame's direction, but on a Common channel it becomes
  // Common even though the channel itself is Down.
  EXPECT_EQ(build_unknown_frame_note(make(D::Up, K::Data, 0.5f), channel(D::Up, K::Data))->dir, RecordDir::Up);
  EXPECT_EQ(build_unknown_frame_note(make(D::Down, K::Common, 0.5f), channel(D::Down, K::Common))->dir,
            RecordDir::Common);
  EXPECT_FALSE(build_unknown_frame_note(make(D::Down, K::Voice, 0.5f), channel(D::Down, K::Voice)));
  // The channel is one that does get notes, so changing the kind alone shows that only the frame
  // being Unknown triggers one here.
  auto idle = make(D::Down, K::Data, 0.5f);
  idle.kind = FrameKind::Idle;
  EXPECT_FALSE(build_unknown_frame_note(idle, channel(D::Down, K::Data)));

  // NaN and infinity cannot be written as JSON numbers, so the note is still made and its midamble
  // becomes null.
  const auto nan = build_unknown_frame_note(make(D::Down, K::Data, std::nanf("")), channel(D::Down, K::Data));
  EXPECT_NE(line(*nan).find("\"detail\":{\"midamble\":null,"), std::string::npos);
  const auto inf = build_unknown_frame_note(make(D::Down, K::Data, INFINITY), channel(D::Down, K::Data));
  EXPECT_NE(line(*inf).find("\"detail\":{\"midamble\":null,"), std::string::npos);
}

TEST(DataRecord, TextsFromTheAirAreRepairedToValidUtf8) {
  datalink::DatalinkRecord m;
  // The inputs cover a byte that is never valid (FF), a stray continuation byte (80) and sequences
  // cut short (C3, E3 80, F0 9F). A cut sequence becomes one replacement character, EF BF BD, not
  // one per byte. The repair has to reach object keys and array elements inside `detail` as well.
  m.summary = "bad \xFF text";
  m.kind = "k\xC3";
  m.detail = json::Value(json::Object{{"z\x80", "v\xE3\x80"}, {"a", json::Array{json::Value("\xF0\x9F")}}});
  const auto text = line(build_data_record(m, "r1", channel(config::Direction::Down, config::ChannelKind::Data), "T"));
  EXPECT_TRUE(json::valid_utf8(text));
  EXPECT_NE(text.find("\"summary\":\"bad \xEF\xBF\xBD text\""), std::string::npos);
  EXPECT_NE(text.find("\"detail\":{\"a\":[\"\xEF\xBF\xBD\"],\"z\xEF\xBF\xBD\":\"v\xEF\xBF\xBD\"}"), std::string::npos);
  EXPECT_TRUE(json::parse(text));
}

}  // namespace
}  // namespace orvek::engine
