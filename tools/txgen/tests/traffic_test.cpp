// Traffic lists: messages read from the plan's words, laid out as on the air, and what the data link makes of
// the slots as sent (no radio in between; the recordings are checked by check_traffic.py).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/tavel/datalink/ingest.h"
#include "core/tavel/datalink/notice_text.h"
#include "core/tavel/datalink/text.h"
#include "txgen/plan.h"
#include "txgen/render.h"
#include "txgen/traffic/jis_text.h"
#include "txgen/traffic/messages.h"

namespace orvek::txgen {
namespace {

// The start is 23:00 UTC on 14 December, which is 08:00 on 15 December in Japan, the time the
// later tests expect. The channel text goes last so that its keys fall under [[channel]].
std::string plan_with(std::string_view channel) {
  return std::string("sample_rate = 256000\nstarted_utc = \"20261214_230000000\"\n[[channel]]\nid = \"a\"\noffset_hz = 0\n") +
         std::string(channel) + "\n";
}

// Every record of one channel's slots as transmitted, fed to the data link as the receiver pairs them.
std::vector<datalink::DatalinkRecord> records_of(const Plan& plan, double seconds) {
  const ChannelPlan& ch = plan.channels.at(0);
  const ChannelTx tx = build_channel(ch, seconds, plan.seed);
  // The state must match the direction of the channel and lives across the whole loop, because
  // messages spread over several slots are put together from it. Slots therefore have to go in one
  // by one in the order sent.
  datalink::DatalinkState state{datalink::DownlinkState{}};
  if (ch.link == LinkKind::up) state = datalink::UplinkState{};
  if (ch.link == LinkKind::common) state = datalink::CommonState{};
  std::vector<datalink::DatalinkRecord> out;
  for (const PlacedSlot& p : tx.slots) {
    // Idle slots carry no message and are left out. The positions of the others still show the
    // pause.
    if (p.slot.kind == SlotKind::idle) continue;
    datalink::SlotBits s{std::vector<std::uint8_t>(p.slot.bits.begin(), p.slot.bits.end()), p.position, 1.0f};
    // Positions count bits at 9600 per second, so a slot at position 9600 is stamped one second
    // after the plan's start.
    auto r = datalink::datalink_ingest(state, s, plan.started_s + static_cast<double>(p.position) / 9600.0);
    out.insert(out.end(), r.begin(), r.end());
  }
  return out;
}

// Returns the first match, or null when there is none. The pointer leads into rs and is good only
// while that vector lives unchanged.
const datalink::DatalinkRecord* find_kind(const std::vector<datalink::DatalinkRecord>& rs, std::string_view kind) {
  for (const auto& r : rs)
    if (r.kind == kind) return &r;
  return nullptr;
}

std::string text_at(const datalink::DatalinkRecord& r, std::string_view key) {
  const json::Value* v = r.detail.find(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string("<none>");
}

TEST(TrafficText, NoticeTextRoundTripsThroughTheJisTable) {
  // Kanji, kana, full-width digits and letters, punctuation and the six codes the table fixes (〜 ‖ − ¢ £ ¬).
  const std::string sentence = "東京駅で信号故障、１２時３０分頃に運転再開の見込み。ＡＢ線〜Ｃ線‖−１０¢£¬カナかな\n次の行";
  const auto bytes = traffic::notice_text_bytes(sentence);
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(datalink::decode_jis_text(*bytes), sentence);
  // The same Japanese text in a common-layer text field, with an English part after the separator.
  const std::string japanese = "東京駅で信号故障、１２時３０分頃〜再開‖−¢£¬ｶﾅ";
  // The character 0x1F parts the Japanese text from the English. The English part may hold letters
  // with macrons, and half-width kana are allowed in the Japanese part.
  const auto field = traffic::text_field_bytes(japanese + "\x1F" + "Tokyo Sta. \u014Cme \u016B\u014D");
  ASSERT_TRUE(field) << field.error();
  const auto run = datalink::find_text_run(*field);
  ASSERT_TRUE(run);
  const auto split = datalink::split_text_fields(run->fields);
  // The two languages are halves of one field, so a single field must come back and not two.
  ASSERT_EQ(split.fields.size(), 1u);
  EXPECT_EQ(split.fields[0].japanese, japanese);
  EXPECT_EQ(split.fields[0].english, "Tokyo Sta. \u014Cme \u016B\u014D");
}

TEST(TrafficText, RefusesWhatTheTableLacks) {
  // field chooses the encoder: true for the common layer's text field, false for the notice text.
  // The two refuse different things, and reason is the full message.
  struct Case {
    std::string text;
    bool field;
    std::string reason;
  };
  const Case cases[] = {
      {"運転\U0001F683再開", false, "'\U0001F683' (U+1F683)"},
      {"abc", false, "'a' (U+0061)"},
      {"運転\x1F" "日本", true, "'日' (U+65E5)"},
      {"運転\x1F", true, "an empty English part"},
      {std::string(256, '\0').replace(0, 256, 256, 'x'), true, "'x' (U+0078)"},
  };
  // The case of 256 letters x is both too long and made of a character that cannot be sent. The
  // expected reason names the character, so that check has to report before the length check.
  for (const Case& c : cases) {
    const auto r = c.field ? traffic::text_field_bytes(c.text) : traffic::notice_text_bytes(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.reason);
  }
  std::string long_field;
  // The limit counts characters and not bytes: each of these takes three bytes in UTF-8, yet the
  // message says 256.
  for (int i = 0; i < 256; ++i) long_field += "あ";
  EXPECT_EQ(traffic::text_field_bytes(long_field).error(), "256 characters (at most 255)");
}

TEST(TrafficFields, TrainNumbersReadBackAsWritten) {
  struct Case {
    const char* text;
    bool ok;
    const char* why;
  };
  // Besides plain numbers the list has a leading kind of train, suffixes of one or two characters,
  // and refusals. A leading zero is refused because it would be lost on the way, and the receiver
  // would show 123M for 0123M.
  const Case cases[] = {
      {"1234M", true, ""},     {"回1234M", true, ""},  {"試単12", true, ""},   {"567甲", true, ""},
      {"9KR", true, ""},       {"0123M", false, "it would read as \"123M\""},
      {"12345M", false, "1 to 4 digits are needed"}, {"M", false, "1 to 4 digits are needed"},
      {"12MM", false, "no suffix \"MM\""},  {"0", false, "no train number reads so"},
  };
  for (const Case& c : cases) {
    const auto t = traffic::parse_train(c.text);
    EXPECT_EQ(t.has_value(), c.ok) << c.text;
    // The error may be read only when there is no value, hence the second condition.
    if (!c.ok && !t) {
      EXPECT_EQ(t.error(), c.why) << c.text;
    }
  }
  const auto kind = traffic::parse_train("回1234M");
  EXPECT_EQ(kind->kind, 3);
  // Digits are packed two to a byte, so 1234 becomes 0x12 and 0x34 and reads the same in
  // hexadecimal.
  EXPECT_EQ(kind->d1, 0x12);
  EXPECT_EQ(kind->d2, 0x34);
  EXPECT_EQ(kind->suffix, 13);
}

TEST(TrafficFields, TimesAreJapanTime) {
  // Three spellings of one instant. 23:00 UTC plus nine hours is 08:00 on the next day, so the
  // date has to carry over too, and a time without a zone is taken as Japan time.
  const auto jst = traffic::parse_clock("2026-12-15T08:00:00+09:00");
  const auto utc = traffic::parse_clock("2026-12-14T23:00:00Z");
  const auto bare = traffic::parse_clock("2026-12-15T08:00");
  ASSERT_TRUE(jst && utc && bare);
  for (const auto& c : {*jst, *utc, *bare}) {
    EXPECT_EQ(c.year, 2026u);
    EXPECT_EQ(c.month, 12u);
    EXPECT_EQ(c.day, 15u);
    EXPECT_EQ(c.hour, 8u);
    EXPECT_EQ(c.minute, 0u);
  }
  // Refused are a day the month does not have, another order of the date, and a year the parser
  // does not take.
  EXPECT_FALSE(traffic::parse_clock("2026-02-30T08:00:00+09:00"));
  EXPECT_FALSE(traffic::parse_clock("15.12.2026 08:00"));
  EXPECT_FALSE(traffic::parse_clock("1999-12-31T23:00:00+09:00"));
}

TEST(TrafficPlan, BadItemsNameTheKeyAndTheValue) {
  struct Case {
    std::string channel;
    std::string message;
  };
  // Messages are compared whole, so any change of wording in the parser must be repeated here.
  // Items are counted from 1, as the case with a bad second item shows. The case with parts = 0
  // has an empty body, because its 300 letters are replaced by nothing, so the body gives no cause
  // for complaint.
  const Case cases[] = {
      {"traffic = [{ kind = \"gossip\" }]",
       "channel \"a\" traffic 1: \"kind\" = \"gossip\": no such message on a downlink data channel (status, call, zone, "
       "call_setup, registration, in_zone, clock, notice)"},
      {"traffic = [{ kind = \"call\", train = \"12345M\" }]",
       "channel \"a\" traffic 1: \"train\" = \"12345M\": not a train number that fits (1 to 4 digits are needed)"},
      {"traffic = [{ kind = \"call\", train = \"回1234M\" }]",
       "channel \"a\" traffic 1: \"train\" = \"回1234M\": this message carries no kind of train"},
      {"traffic = [{ kind = \"status\" }, { kind = \"notice\", body = \"運転\U0001F683再開\" }]",
       "channel \"a\" traffic 2: \"body\" = \"運転\U0001F683再開\": '\U0001F683' (U+1F683) is not in the JIS X 0208 table"},
      {"traffic = [{ kind = \"notice\", title = \"とても長い題名がここにあって収まりません\" }]",
       "channel \"a\" traffic 1: \"title\" = \"とても長い題名がここにあって収まりません\": at most 16 characters"},
      {"traffic = [{ kind = \"notice\", body = \"" + std::string(300, 'a').replace(0, 300, "") + "\" , parts = 0 }]",
       "channel \"a\" traffic 1: \"parts\" = 0: must be a whole number 1..15"},
      {"traffic = [{ kind = \"clock\", at = \"yesterday\" }]",
       "channel \"a\" traffic 1: \"at\" = \"yesterday\": not a date and time like 2026-12-15T08:00:00+09:00"},
      {"traffic = [{ kind = \"clock\", when = 1 }]", "channel \"a\" traffic 1: unknown key \"when\""},
      {"kind = \"common\"\ntraffic = [{ kind = \"notice\", body = \"abc\" }]",
       "channel \"a\" traffic 1: \"body\" = \"abc\": 'a' (U+0061) cannot be sent in a text field"},
      {"kind = \"common\"\ntraffic = [{ kind = \"call\" }]",
       "channel \"a\" traffic 1: \"kind\" = \"call\": no such message on a common channel (service_ids, notice, line_table)"},
      {"direction = \"up\"\ntraffic = [{ kind = \"uplink_report\", type = \"D\" }]",
       "channel \"a\" traffic 1: \"type\" = \"D\": must be \"A\" (the A report alone), \"B\" (A and B) or \"C\" (A, B and C)"},
      {"direction = \"up\"\ntraffic = [{ kind = \"uplink_report\", cars = 13, load_percent = 50 }]",
       "channel \"a\" traffic 1: \"load_percent\" = 50: needs 10 cars of series 3d or fd, 11 or 15 of 03, or 12 of bf"},
      {"traffic = [{ kind = \"status\" }]\nslots = [{ kind = \"idle\" }]", "channel \"a\": give \"slots\" or \"traffic\", not both"},
      {"kind = \"common\"\nslots = [{ kind = \"idle\" }]", "channel \"a\": a common channel carries \"traffic\""},
  };
  for (const Case& c : cases) {
    const auto p = parse_plan(plan_with(c.channel));
    ASSERT_FALSE(p) << c.channel;
    EXPECT_EQ(p.error(), c.message);
  }
  // A notice body longer than its parts hold names the room there is.
  std::string body;
  // 70 characters are five more than one part holds, and one part is what a notice gets when the
  // plan does not say. The same body must pass once two parts are allowed.
  for (int i = 0; i < 70; ++i) body += "あ";
  const auto p = parse_plan(plan_with("traffic = [{ kind = \"notice\", body = \"" + body + "\" }]"));
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error(), "channel \"a\" traffic 1: \"body\" = \"" + body + "\": 70 characters do not fit in 1 part (at most 65)");
  EXPECT_TRUE(parse_plan(plan_with("traffic = [{ kind = \"notice\", parts = 2, body = \"" + body + "\" }]")));
}

// Sends one of several kinds of downlink message and expects the data link to read back the values
// written in the plan. Here the registration keeps its kind of train, which a call is not allowed
// to have.
TEST(TrafficPlan, DownlinkMessagesComeBackAsTheirRecords) {
  const auto plan = parse_plan(plan_with(
      "traffic = [{ kind = \"status\", zone = \"0123\", channel = 12 },"
      " { kind = \"call\", train = \"1234M\", channel = 5, radio = 4321, serial = 9, duration_s = 0.5 },"
      " { kind = \"registration\", train = \"回1234M\", radio = 4321, at = \"2026-12-15T07:58:30+09:00\" },"
      " { kind = \"clock\", at = \"2026-12-15T08:00:00+09:00\" },"
      " { kind = \"notice\", title = \"お知らせ\", body = \"山手線は平常どおり。\", parts = 1 },"
      " { kind = \"notice\", title = \"運転見合わせ\", parts = 3,"
      "   body = \"東京駅構内の信号故障のため、山手線は全線で運転を見合わせています。運転再開は１３時頃の見込みです。\" }]"));
  ASSERT_TRUE(plan) << plan.error();
  // Three seconds are 75 slots of 40 ms, enough for the whole list including the notice in three
  // parts.
  const auto rs = records_of(*plan, 3.0);
  const auto* status = find_kind(rs, "common_channel_status");
  ASSERT_TRUE(status);
  EXPECT_EQ(text_at(*status, "zone_code"), "0123");
  const auto* call = find_kind(rs, "call");
  ASSERT_TRUE(call);
  EXPECT_EQ(text_at(*call, "train_no"), "1234M");
  // One call item has to yield three records: the call itself, its radio and its end.
  EXPECT_TRUE(find_kind(rs, "call_radio"));
  EXPECT_TRUE(find_kind(rs, "call_end"));
  const auto* reg = find_kind(rs, "registration");
  ASSERT_TRUE(reg);
  EXPECT_EQ(text_at(*reg, "train_no"), "回1234M");
  EXPECT_EQ(text_at(*reg, "registered_at"), "2026-12-15T07:58:30");
  const auto* clock = find_kind(rs, "clock");
  ASSERT_TRUE(clock);
  // The clock message is read back to the minute, while the registration above keeps its seconds.
  EXPECT_EQ(text_at(*clock, "datetime"), "2026-12-15T08:00");
  std::vector<std::string> texts;
  for (const auto& r : rs)
    if (r.kind == "notice") texts.push_back(text_at(r, "title") + "|" + text_at(r, "text"));
  // More than two are accepted, but the first two must come in the order of the plan.
  ASSERT_GE(texts.size(), 2u);
  EXPECT_EQ(texts[0], "お知らせ|山手線は平常どおり。");
  EXPECT_EQ(texts[1], "運転見合わせ|東京駅構内の信号故障のため、山手線は全線で運転を見合わせています。運転再開は１３時頃の見込みです。");
  // A fragment record would mean that some part of a notice was not joined with the rest, even if
  // the complete text turned up elsewhere.
  for (const auto& r : rs) EXPECT_NE(r.kind, "notice_fragment") << r.summary;
}

TEST(TrafficPlan, CompressedServiceInformationReadsAsItsPlainForm) {
  const std::string text = "中央線は強風のため、上下線とも１５分程度の遅れが出ています。";
  std::vector<std::string> got;
  // These words go into the plan as they are, so they must be valid TOML booleans.
  for (const char* compressed : {"false", "true"}) {
    const auto plan = parse_plan(plan_with(std::string("kind = \"common\"\ntraffic = [{ kind = \"notice\", id = \"0043\", parts = 2, body = \"") +
                                           text + "\", compressed = " + compressed + " }]"));
    ASSERT_TRUE(plan) << plan.error();
    const auto rs = records_of(*plan, 0.5);
    const auto* info = find_kind(rs, "service_info");
    ASSERT_TRUE(info) << compressed;
    EXPECT_EQ(info->detail.find("checksum_ok")->as_bool(), true);
    // The encoding byte tells the two forms apart: compression sets its top bit, 0x46 + 0x80 =
    // 0xc6. Checking it shows that the second round really was sent compressed.
    EXPECT_EQ(text_at(*info, "encoding"), std::string(compressed) == "true" ? "0xc6" : "0x46");
    got.push_back(text_at(*info, "text"));
  }
  // Each result is compared with the source text and not just with the other, so the same mistake
  // in both forms would still show.
  EXPECT_EQ(got[0], text);
  EXPECT_EQ(got[1], text);
}

// The item names no type and all three reports are expected, so the default has to send A, B and
// C. Twelve cars of series bf is one of the combinations for which load_percent is accepted.
TEST(TrafficPlan, UplinkReportsComeBackAsTheirRecords) {
  const auto plan = parse_plan(plan_with(
      "direction = \"up\"\ntraffic = [{ kind = \"uplink_report\", train = \"回1234M\", zone = 3, radio = 4321, "
      "formation = \"12\", cars = 12, series = \"bf\", load_percent = 85, position = 12345 }]"));
  ASSERT_TRUE(plan) << plan.error();
  const auto rs = records_of(*plan, 0.6);
  const auto* a = find_kind(rs, "report_a");
  const auto* b = find_kind(rs, "report_b");
  const auto* c = find_kind(rs, "report_c");
  // All three pointers are needed below, so the test stops here if one is null.
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->detail.find("radio_number")->as_u64(), 4321u);
  // The formation travels in the A slot's tail, outside the slot's own check: the record sets it apart.
  const json::Value* tail = a->detail.find("unverified_tail");
  ASSERT_TRUE(tail && tail->find("formation"));
  EXPECT_EQ(*tail->find("formation"), json::Value("12"));
  EXPECT_EQ(b->detail.find("position_counter")->as_u64(), 12345u);
  // The item gives no time, so the report carries the plan's start, written as Japan time.
  EXPECT_EQ(text_at(*b, "data_time"), "2026-12-15T08:00:00+09:00");
  // Only the beginning is fixed, the 12 cars and the load of 85 percent. What the summary adds
  // after that is left open.
  EXPECT_TRUE(c->summary.starts_with("12両 乗車率85%")) << c->summary;
}

}  // namespace
}  // namespace orvek::txgen
