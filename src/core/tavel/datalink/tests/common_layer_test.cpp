/*
 * Drives the common-channel parser with SDUs made by the test builders and checks the record each
 * one gives. An SDU is rejected with a reason, read as a list of notice ids, or taken as one part
 * of a message that is put together over several calls. The calls share a CommonState: its pending
 * message carries the parts so far, and its notice texts let a later id list tell which notices
 * were received. Order therefore matters within a state, and a test takes a fresh one where it
 * needs a clean start. The checksum and character-cutting helpers are also tested directly.
 */
#include "core/tavel/datalink/common.h"

#include <gtest/gtest.h>

#include "common_air_builder.h"

namespace orvek::datalink {
namespace {

using testing::Bytes;
using testing::notice_body;
using testing::part_sdu;
using testing::service_id_sdu;

// 東京 / 新宿 in the text payload's EUC form.
const Bytes kTokyo{0xC5, 0xEC, 0xB5, 0xFE};
const Bytes kShinjuku{0xBF, 0xB7, 0xBD, 0xC9};
// Two decimal digits per byte, from year to minute: these five bytes read 2024-01-15T09:30.
const std::array<std::uint8_t, 5> kStamp{0x24, 0x01, 0x15, 0x09, 0x30};

// The stamp comes first and the fields follow it end to end with nothing between them.
Bytes text_payload(std::initializer_list<Bytes> fields) {
  Bytes p(kStamp.begin(), kStamp.end());
  for (const Bytes& f : fields) p.insert(p.end(), f.begin(), f.end());
  return p;
}

// The length given to text_field counts characters, so 2 goes with four bytes here. The two fields
// come out joined as "東京 / 新宿". This constant must stay below the ones it uses, because constants
// in one file are initialised in order of definition.
const Bytes kText = text_payload({testing::text_field(2, kTokyo), testing::text_field(2, kShinjuku)});

std::optional<CommonRecord> feed(CommonState& st, const Bytes& sdu) { return parse_common_sdu(sdu, st); }

// GCC 12 with the sanitizers reports the optional's vector as maybe uninitialised after the assignment below;
// it is constructed there (a false positive of its inliner), so the warning is silenced for this test only.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
TEST(CommonSdu, RejectsWithReason) {
  Bytes good = part_sdu(0x21, 1, 1, 1, 0x46, Bytes{1, 2, 3});
  Bytes short_len = good;
  // Byte 1 holds the SDU size less two, so size less three is one short. The hand-written SDUs
  // below keep to this rule (18 bytes carry 16, 15 bytes carry 13), which lets them pass the
  // length check and fail on their format.
  short_len[1] = static_cast<std::uint8_t>(good.size() - 3);
  Bytes type23 = good;
  type23[0] = 0x23;
  // Type 0x22 is accepted for message parts, so this SDU is refused for joining that type with
  // format 4, not for the type alone.
  Bytes fmt4_type22 = service_id_sdu(1, kStamp, 0, {});
  fmt4_type22[0] = 0x22;
  Bytes fmt4_short{0x21, 16, 4, 0, 0, 0, 0, 0, 0, 1, 1, 1, 0x11, 0x46, 0, 0, 0, 0};  // 18 bytes
  Bytes bad_marker = good;
  bad_marker[11] = 0x02;
  Bytes too_short_part{0x21, 13, 5, 0, 0, 0, 0, 0, 0, 1, 1, 1, 0x11, 0x46, 0};  // 15 bytes
  struct Case {
    const char* name;
    Bytes sdu;
    const char* reason;
  };
  // The two-byte SDU states a length of 0, which agrees with its size, and is still refused for
  // its length: agreement alone is not enough.
  const Case cases[] = {
      {"two bytes", {0x21, 0x00}, "length"},
      {"one byte", {0x22}, "length"},
      {"length one short", short_len, "length"},
      {"type 0x23", type23, "type"},
      {"format 4 of type 0x22", fmt4_type22, "format"},
      {"format 4 below 19 bytes", fmt4_short, "format"},
      {"byte 11 not 0x01", bad_marker, "format"},
      {"part below 16 bytes", too_short_part, "format"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommonState st;
    // A half-built message is planted before each SDU, so that a parser which cleared or replaced
    // it before finishing its checks would be caught.
    st.pending_message = PendingCommonMessage{9, 0x21, 1, 3, 0x46, {}};
    const auto r = feed(st, c.sdu);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->kind, "sdu");
    EXPECT_EQ(*r->detail.find("reason"), json::Value(c.reason));
    EXPECT_EQ(*r->detail.find("sdu"), json::Value(bytes_to_hex(c.sdu)));
    EXPECT_TRUE(st.pending_message.has_value()) << "a rejected SDU leaves the assembly alone";
  }
  CommonState st;
  // Empty input gives no record at all, unlike input that is too short, which gives a rejection
  // record.
  EXPECT_FALSE(feed(st, {}));
  const auto two = feed(st, {0x21, 0x00});
  EXPECT_EQ(*two->detail.find("type"), json::Value("0x21"));
  EXPECT_EQ(two->summary, "型0x21 2100");
  const auto longer = feed(st, type23);
  // The summary shows at most 32 hex digits, that is the first 16 bytes, while the detail keeps
  // the whole SDU.
  EXPECT_EQ(longer->summary, "型0x23 " + bytes_to_hex(type23).substr(0, 32));
}
#pragma GCC diagnostic pop

TEST(CommonSdu, ServiceIdList) {
  CommonState st;
  st.notice_texts["0102"] = "既知の運行情報";
  // The repeated id counts towards the three listed, but once towards the received ones, hence 3件
  // and 1件.
  const std::uint16_t ids[] = {0x0102, 0xABCD, 0x0102};
  const Bytes sdu = service_id_sdu(0x0304, kStamp, 3, ids);
  const auto r = feed(st, sdu);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, "service_ids");
  EXPECT_EQ(r->summary, "有効な運行情報 3件 (うち受信済み1件) (2024-01-15T09:30)");
  // The whole object is compared, so a key added to or dropped from the record fails here too.
  json::Object want{{"serial", 0x0304},
                    {"stamp", "2024-01-15T09:30"},
                    {"count", 3},
                    {"ids", json::Array{"0102", "abcd", "0102"}},
                    {"known", json::Object{{"0102", "既知の運行情報"}}},
                    {"checksum_ok", true},
                    {"sdu", bytes_to_hex(sdu)}};
  EXPECT_EQ(r->detail, want);
  EXPECT_FALSE(st.pending_message);
}

TEST(CommonSdu, ServiceIdListEdges) {
  CommonState st;
  // Count 3 with room for one id (21 bytes): one id, read from where the checksum sits.
  const Bytes room_for_one = service_id_sdu(1, kStamp, 3, {});
  // Without ids the SDU is 19 bytes plus the two of the checksum. Ids are read from byte 19, so
  // there is room for (21 - 19) / 2 = 1.
  ASSERT_EQ(room_for_one.size(), 21u);
  const auto a = feed(st, room_for_one);
  EXPECT_EQ(*a->detail.find("ids"), json::Value(json::Array{bytes_to_hex(std::span(room_for_one).last(2))}));
  const std::uint16_t one[] = {0x1111};
  // Count 2 with one id: the list reaches into the checksum bytes.
  const Bytes reach = service_id_sdu(1, kStamp, 2, one);
  // One real id makes 23 bytes, giving room for (23 - 19) / 2 = 2. The count is limited by the end
  // of the SDU and not by the start of the checksum.
  const auto b = feed(st, reach);
  EXPECT_EQ(*b->detail.find("ids"), json::Value(json::Array{"1111", bytes_to_hex(std::span(reach).last(2))}));
  // A hex letter in the stamp, a spoilt checksum, no ids at all.
  const auto c = feed(st, service_id_sdu(1, {0x24, 0x01, 0x1A, 0x09, 0x30}, 0, {}, 1));
  // 0x1A holds a digit above 9, so the stamp as a whole becomes null and the summary falls back to
  // 日時不明. The record is still given.
  EXPECT_EQ(*c->detail.find("stamp"), json::Value(nullptr));
  EXPECT_EQ(*c->detail.find("checksum_ok"), json::Value(false));
  EXPECT_EQ(*c->detail.find("ids"), json::Value(json::Array{}));
  EXPECT_EQ(c->summary, "有効な運行情報 0件 (うち受信済み0件) (日時不明)");
  // No range check on the digits.
  const auto d = feed(st, service_id_sdu(1, {0x99, 0x99, 0x99, 0x99, 0x99}, 0, {}));
  EXPECT_EQ(*d->detail.find("stamp"), json::Value("2099-99-99T99:99"));
}

// Feeds parts, returning the records (as summaries) each part gave.
std::vector<std::string> feed_parts(CommonState& st, const std::vector<Bytes>& parts) {
  std::vector<std::string> out;
  for (const Bytes& p : parts) {
    const auto r = feed(st, p);
    // The dash keeps one entry per part, so a test can see at which part a record appeared and not
    // just that one did.
    out.push_back(r ? r->summary : "-");
  }
  return out;
}

TEST(CommonSdu, PartAssembly) {
  const Bytes body = notice_body(0x0042, 0x0007, {}, kText);
  const auto parts3 = testing::message_parts(0x21, 5, 0x46, body, 3);
  // Rebuilds part i (counted from 0, while the SDU counts from 1) with the same data and other
  // header values. The data starts at byte 16. Each case changes a single value, so a failure
  // points at the comparison that is missing.
  const auto other = [&](int i, std::uint16_t serial, std::uint8_t type, std::uint8_t total, std::uint8_t enc) {
    Bytes p = parts3[static_cast<std::size_t>(i)];
    return part_sdu(type, serial, static_cast<std::uint8_t>(i + 1), total, enc, std::span(p).subspan(16));
  };
  struct Case {
    const char* name;
    std::vector<Bytes> parts;
    std::vector<std::string> want;
  };
  const std::string done = "東京 / 新宿";
  // A part that does not continue the pending message ends it: after parts 1 and 3, a late part 2
  // finds nothing to join. Part 1 is the exception and starts afresh, so 1,1,2,3 completes. The
  // same holds for a changed serial, type, total or encoding, where the good third part no longer
  // helps. An id list passes through without touching the assembly.
  const Case cases[] = {
      {"single part", {part_sdu(0x21, 5, 1, 1, 0x46, body)}, {done}},
      {"three parts", parts3, {"-", "-", done}},
      {"gap abandons", {parts3[0], parts3[2]}, {"-", "-"}},
      {"gap then the missing part", {parts3[0], parts3[2], parts3[1]}, {"-", "-", "-"}},
      {"part 1 restarts", {parts3[0], parts3[0], parts3[1], parts3[2]}, {"-", "-", "-", done}},
      {"other serial", {parts3[0], other(1, 6, 0x21, 3, 0x46), parts3[2]}, {"-", "-", "-"}},
      {"other type", {parts3[0], other(1, 5, 0x22, 3, 0x46), parts3[2]}, {"-", "-", "-"}},
      {"other total", {parts3[0], other(1, 5, 0x21, 4, 0x46), parts3[2]}, {"-", "-", "-"}},
      {"other encoding", {parts3[0], other(1, 5, 0x21, 3, 0x47), parts3[2]}, {"-", "-", "-"}},
      {"total 0 never completes", {part_sdu(0x21, 5, 1, 0, 0x46, body)}, {"-"}},
      {"a list between parts", {parts3[0], service_id_sdu(1, kStamp, 0, {}), parts3[1], parts3[2]},
       {"-", "有効な運行情報 0件 (うち受信済み0件) (2024-01-15T09:30)", "-", done}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommonState st;
    EXPECT_EQ(feed_parts(st, c.parts), c.want);
    // A finished message must leave nothing pending, or a later part could be joined to it. The
    // end state of the other sequences is not checked.
    if (c.want.back() == done) {
      EXPECT_FALSE(st.pending_message);
    }
  }
}

// Sends the body as one message and returns what its last part gave.
CommonRecord notice(CommonState& st, const Bytes& body, std::uint8_t encoding, std::uint8_t parts = 1) {
  std::vector<Bytes> sdus = testing::message_parts(0x21, 0x0A0B, encoding, body, parts);
  std::optional<CommonRecord> last;
  for (const Bytes& s : sdus) last = feed(st, s);
  // An EXPECT is used because an ASSERT cannot return from a function that has a result. On
  // failure the caller goes on with an empty record.
  EXPECT_TRUE(last);
  return last.value_or(CommonRecord{});
}

TEST(ServiceInfo, PlainText) {
  CommonState st;
  const std::uint16_t codes[] = {0x8412, 0x0305};
  const Bytes body = notice_body(0x00AB, 0x0CDE, codes, kText);
  const CommonRecord r = notice(st, body, 0x46, 2);
  EXPECT_EQ(r.kind, "service_info");
  EXPECT_EQ(r.summary, "東京 / 新宿");
  const auto& d = r.detail;
  EXPECT_EQ(*d.find("serial"), json::Value(0x0A0B));
  EXPECT_EQ(*d.find("parts"), json::Value(2));
  EXPECT_EQ(*d.find("encoding"), json::Value("0x46"));
  EXPECT_EQ(*d.find("body_hex"), json::Value(bytes_to_hex(body)));
  EXPECT_EQ(*d.find("notice_id"), json::Value("00ab"));
  EXPECT_EQ(*d.find("id2"), json::Value("0cde"));
  EXPECT_EQ(*d.find("line_codes"), json::Value(json::Array{"8412", "0305"}));
  // One unread byte, two ids of two bytes and the count fill bytes 0 to 5, the two codes 6 to 9
  // and the end word 10 and 11, which puts the checksum at 12.
  EXPECT_EQ(*d.find("checksum"), json::Value(bytes_to_hex(std::span(body).subspan(12, 2))));
  EXPECT_EQ(*d.find("checksum_ok"), json::Value(true));
  EXPECT_EQ(*d.find("text"), json::Value("東京 / 新宿"));
  // The text header's stamp carries seconds, always 00 for this five-byte form, while the stamp of
  // an id list stops at the minute.
  EXPECT_EQ(d.find("header")->find("stamp")->as_string(), "2024-01-15T09:30:00");
  EXPECT_EQ(d.find("fields")->as_array().size(), 2u);
  EXPECT_EQ(d.find("lha"), nullptr);
  EXPECT_EQ(st.notice_texts.at("00ab"), "東京 / 新宿");

  // A later list counts the stored notice as received.
  const std::uint16_t ids[] = {0x00AB, 0x00AC};
  const auto list = feed(st, service_id_sdu(1, kStamp, 2, ids));
  EXPECT_EQ(list->summary, "有効な運行情報 2件 (うち受信済み1件) (2024-01-15T09:30)");
}

TEST(ServiceInfo, FailedChecksumIsShownButNotRemembered) {
  CommonState st;
  // The last argument spoils the stored checksum by 1.
  const CommonRecord r = notice(st, notice_body(0x00AB, 0, {}, kText, nullptr, 1), 0x46);
  EXPECT_EQ(r.summary, "東京 / 新宿");
  EXPECT_EQ(*r.detail.find("checksum_ok"), json::Value(false));
  // Had it been kept, a later id list would count this damaged notice as received.
  EXPECT_TRUE(st.notice_texts.empty());
}

TEST(ServiceInfo, WithoutEndWord) {
  // Body: unread byte, ids, count 0, then the text with no 0x99 0x99 word on an even offset.
  Bytes body{0x00, 0x00, 0xAB, 0x00, 0x00, 0x00};
  body.insert(body.end(), kText.begin(), kText.end());
  // The plain and the compressed encoding must both report null. Null means that the checksum
  // could not be judged, while false means that it was judged and failed.
  for (std::uint8_t enc : {std::uint8_t{0x46}, std::uint8_t{0xC6}}) {
    CommonState st;
    const CommonRecord r = notice(st, body, enc);
    EXPECT_EQ(*r.detail.find("checksum"), json::Value(nullptr));
    EXPECT_EQ(*r.detail.find("checksum_ok"), json::Value(nullptr));
    EXPECT_TRUE(st.notice_texts.empty());
  }
}

TEST(ServiceInfo, UndecodedEncoding) {
  CommonState st;
  const Bytes body = notice_body(0x0001, 0x0002, {}, kText);
  const CommonRecord r = notice(st, body, 0x41, 2);
  EXPECT_EQ(r.summary, "本文 2パート 符号化0x41(未解読)");
  std::vector<std::string> keys;
  for (const auto& m : r.detail) keys.push_back(m.key);
  // Ids, codes and the stored checksum are read whatever the encoding is. The keys that depend on
  // the text, such as text, header and checksum_ok, must be absent here and not null.
  EXPECT_EQ(keys, (std::vector<std::string>{"body_hex", "checksum", "encoding", "id2", "line_codes", "notice_id",
                                            "parts", "serial"}));
}

TEST(ServiceInfo, ShortBodies) {
  struct Case {
    Bytes body;
    json::Value notice_id, id2, codes;
  };
  // An id that is cut off becomes null and is not shown in part: a body of two bytes holds half of
  // the first id. Codes start at byte 6, so nine bytes hold one code and a left-over byte, which
  // is dropped.
  const Case cases[] = {
      {{0x00, 0x01}, nullptr, nullptr, json::Array{}},
      {{0x00, 0x01, 0x02}, "0102", nullptr, json::Array{}},
      {{0x00, 0x01, 0x02, 0x03, 0x04, 0x05}, "0102", "0304", json::Array{}},
      // Count 5 but only one complete code before the body ends.
      {{0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x11, 0x22, 0x33}, "0102", "0304", json::Array{"1122"}},
      // Count 1 stops after one code even though more follow.
      {{0x00, 0x01, 0x02, 0x03, 0x04, 0x01, 0x11, 0x22, 0x33, 0x44}, "0102", "0304", json::Array{"1122"}},
  };
  for (const Case& c : cases) {
    CommonState st;
    const CommonRecord r = notice(st, c.body, 0x46);
    EXPECT_EQ(*r.detail.find("notice_id"), c.notice_id);
    EXPECT_EQ(*r.detail.find("id2"), c.id2);
    EXPECT_EQ(*r.detail.find("line_codes"), c.codes);
  }
}

TEST(ServiceInfo, Compressed) {
  const Bytes archive = testing::lh5_archive(kText);
  // The unpacked text is passed along with the archive because the checksum of a compressed body
  // covers the unpacked bytes.
  const Bytes body = notice_body(0x0077, 0, {}, archive, &kText);
  CommonState st;
  const CommonRecord r = notice(st, body, 0xC6, 3);
  EXPECT_EQ(r.summary, "東京 / 新宿");
  EXPECT_EQ(*r.detail.find("checksum_ok"), json::Value(true));
  EXPECT_EQ(*r.detail.find("header"), json::Value(json::Object{{"stamp", "2024-01-15T09:30:00"}}));
  EXPECT_EQ(r.detail.find("lha")->find("crc_ok")->as_bool(), true);
  EXPECT_EQ(st.notice_texts.at("0077"), "東京 / 新宿");

  // A stored CRC that does not match: the text still shows, the notice is not remembered.
  CommonState st2;
  // The stored CRC is off by 1 but the unpacked bytes are right, so the body checksum still holds.
  // Both checks must pass before a notice is remembered.
  const Bytes bad_crc = notice_body(0x0077, 0, {}, testing::lh5_archive(kText, 1), &kText);
  const CommonRecord r2 = notice(st2, bad_crc, 0xC6);
  EXPECT_EQ(*r2.detail.find("checksum_ok"), json::Value(true));
  EXPECT_EQ(r2.detail.find("lha")->find("crc_ok")->as_bool(), false);
  EXPECT_TRUE(st2.notice_texts.empty());

  // A damaged archive: no text fields, checksum unknown, the undecoded summary.
  Bytes cut = body;
  // Eight bytes are taken from the end of the archive. The end word is still in place, but without
  // unpacked bytes the sum cannot be formed.
  cut.resize(cut.size() - 8);
  CommonState st3;
  const CommonRecord r3 = notice(st3, cut, 0xC6);
  EXPECT_EQ(r3.summary, "本文 1パート 符号化0xc6(未解読)");
  EXPECT_EQ(*r3.detail.find("checksum_ok"), json::Value(nullptr));
  EXPECT_EQ(r3.detail.find("text"), nullptr);
  EXPECT_TRUE(r3.detail.find("lha")->find("error")->is_string());
}

TEST(ServiceInfo, SummaryAndCacheCountCharacters) {
  // 130 characters of 東: the summary keeps 120, the cache 80.
  Bytes chars;
  for (int i = 0; i < 130; ++i) chars.insert(chars.end(), {0xC5, 0xEC});
  const Bytes payload = text_payload({testing::text_field(130, chars)});
  CommonState st;
  // The length byte limits an SDU to 257 bytes. The characters alone take 260, so the message
  // needs two parts. In UTF-8 each character has three bytes, so a cut by bytes would keep far
  // fewer characters than expected.
  const CommonRecord r = notice(st, notice_body(0x0001, 0, {}, payload), 0x46, 2);
  std::string e120, e80;
  for (int i = 0; i < 120; ++i) e120 += "東";
  for (int i = 0; i < 80; ++i) e80 += "東";
  EXPECT_EQ(r.summary, e120);
  EXPECT_EQ(st.notice_texts.at("0001"), e80);
}

TEST(BodyChecksum, Rules) {
  // Uncompressed: every byte but the checksum counts, even bytes after it.
  const Bytes b{0x01, 0x02, 0x03, 0x04, 0x05, 0x00, 0x99, 0x99, 0x01, 0x51, 0x10};
  // 1+2+3+4+5+0x99+0x99+0x10 = 0x151
  EXPECT_EQ(body_checksum(b, std::nullopt, false), std::optional<bool>(true));
  const Bytes unpacked{0x01, 0x02};
  // Compressed: bytes up to the end word plus the unpacked ones, 0x141 + 3 = 0x144.
  Bytes c = b;
  // The stored value is big-endian in bytes 9 and 10 of the body's tail, right after the end word,
  // so changing its low byte turns 0x151 into 0x144.
  c[9] = 0x44;
  EXPECT_EQ(body_checksum(c, std::span<const std::uint8_t>(unpacked), true), std::optional<bool>(true));
  EXPECT_EQ(body_checksum(c, std::nullopt, true), std::nullopt);
  // Read as uncompressed, the unpacked bytes are ignored and the trailing 0x10 counts again: 0x151
  // against the stored 0x144.
  EXPECT_EQ(body_checksum(c, std::span<const std::uint8_t>(unpacked), false), std::optional<bool>(false));
  // End word on an odd offset, or without two bytes behind it.
  EXPECT_EQ(body_checksum(Bytes{0, 0, 0, 0, 0, 0, 0, 0x99, 0x99, 0, 0}, std::nullopt, false), std::nullopt);
  EXPECT_EQ(body_checksum(Bytes{0, 0, 0, 0, 0, 0, 0x99, 0x99, 0}, std::nullopt, false), std::nullopt);
}

// The characters of 東京 take three bytes each, so a limit of 3 must reach the "a" and not stop
// after 東. A limit beyond the text returns it whole.
TEST(TakeChars, CountsCharacters) {
  EXPECT_EQ(take_chars("東京abc", 2), "東京");
  EXPECT_EQ(take_chars("東京abc", 3), "東京a");
  EXPECT_EQ(take_chars("ab", 5), "ab");
  EXPECT_EQ(take_chars("ab", 0), "");
}

}  // namespace
}  // namespace orvek::datalink
