/*
 * Builds line-delay messages byte by byte, runs them through decode_line_table and checks the
 * summary text, the detail fields and the handling of damaged input. A message body is an optional
 * prefix followed by an lh5 archive, whose unpacked bytes are a marker and then the line records.
 * The table helper lays out those unpacked bytes and decode packs them behind a prefix, so a test
 * can vary one part and leave the rest well formed. A field that can't be read is expected as JSON
 * null while the rest of its record still decodes.
 */
#include "core/tavel/datalink/line_delay.h"

#include <gtest/gtest.h>

#include "common_air_builder.h"

namespace orvek::datalink {
namespace {

using testing::Bytes;
using testing::LineFields;
using testing::line_record;

// 山手線 with an ideographic space, 中央線 likewise (JIS row/cell codes).
constexpr std::array<std::uint8_t, 8> kYamanote{0x3B, 0x33, 0x3C, 0x6A, 0x40, 0x7E, 0x21, 0x21};
constexpr std::array<std::uint8_t, 8> kChuo{0x43, 0x66, 0x31, 0x7B, 0x40, 0x7E, 0x21, 0x21};

// Prefix with a valid stamp 2024-03-05 07:08:09 in bytes 3..8, then two more bytes before the header.
const Bytes kStampPrefix{0x01, 0x02, 0x03, 0x80 | 24, 0x80 | 3, 0x80 | 5, 0x80 | 7, 0x80 | 8, 0x80 | 9, 0x00, 0x00};

// Passing another marker leaves the records well formed, so a test can spoil the marker alone.
Bytes table(std::initializer_list<Bytes> records, std::uint8_t marker = 0x87) {
  std::size_t n = 1;
  for (const Bytes& r : records) n += r.size();
  Bytes u;
  u.reserve(n);  // growing from one byte makes GCC 12 see a memcpy past it (-Warray-bounds)
  u.push_back(marker);
  for (const Bytes& r : records) u.insert(u.end(), r.begin(), r.end());
  return u;
}

// Only the unpacked bytes go through lh5; the prefix stays as plain bytes in front of the archive.
// Serial, part count and encoding are constants because the callers look at values that come from
// the body.
CommonRecord decode(const Bytes& prefix, const Bytes& unpacked) {
  const Bytes body = testing::cat({prefix, testing::lh5_archive(unpacked)});
  return decode_line_table(0x1234, 2, "0x46", body);
}

TEST(LineTable, TwoLinesWithStamp) {
  // Bit 7 says that a value is present and the low seven bits hold it: 0x85 is a delay of 5, 0x83
  // is 3 delayed and 0x81 is 1 on the line. The last class byte, 0x02, has no flag and becomes
  // null.
  LineFields a{kYamanote, 0x85, 0xFF, 0x12, 13, 0x83, 0x81, {0x80, 0x81, 0x02}};
  // The opposite cases: 0x05 has no flag, so the delay is null and not 5. A flagged zero is a real
  // value, so 0x80 gives on_line 0, and 0x90 gives class 16.
  LineFields b{kChuo, 0x05, 0x05, 0x23, 0, 0x00, 0x80, {0x90, 0x90, 0x90}};
  const Bytes prefix = kStampPrefix;
  const Bytes body = testing::cat({prefix, testing::lh5_archive(table({line_record(a), line_record(b)}))});
  const CommonRecord r = decode_line_table(0x1234, 2, "0x46", body);

  EXPECT_EQ(r.kind, "line_table");
  EXPECT_EQ(r.summary, "線区別の遅延サマリ 2件 (2024-03-05T07:08:09時点): 山手線 / 中央線");
  const auto& d = r.detail;
  EXPECT_EQ(*d.find("serial"), json::Value(0x1234));
  EXPECT_EQ(*d.find("parts"), json::Value(2));
  EXPECT_EQ(*d.find("encoding"), json::Value("0x46"));
  EXPECT_EQ(*d.find("body_hex"), json::Value(bytes_to_hex(body)));
  // All eleven prefix bytes are kept, not just the six of the stamp. The year 24 with bit 7 set is
  // 0x98.
  EXPECT_EQ(*d.find("prefix_hex"), json::Value("0102039883858788890000"));
  EXPECT_EQ(*d.find("stamp"), json::Value("2024-03-05T07:08:09"));
  EXPECT_EQ(*d.find("records_ok"), json::Value(true));
  EXPECT_EQ(d.find("lha")->find("crc_ok")->as_bool(), true);

  const auto& lines = d.find("lines")->as_array();
  ASSERT_EQ(lines.size(), 2u);
  // data_hex keeps eleven raw bytes: a0 stands before the delay 85, b0 before the train bytes ff
  // 12 0d, then come 83, 81 and the three class bytes.
  json::Object first{{"name", "山手線"},
                     {"data_hex", "a085b0ff120d8381808102"},
                     {"max_delay_min", 5},
                     {"train_no", "12M"},
                     {"delayed", 3},
                     {"on_line", 1},
                     {"delay_classes", json::Array{0, 1, nullptr}}};
  EXPECT_EQ(lines[0], json::Value(first));
  json::Object second{{"name", "中央線"},
                      {"data_hex", "a005b00523000080909090"},
                      {"max_delay_min", nullptr},
                      {"train_no", "523"},
                      {"delayed", nullptr},
                      {"on_line", 0},
                      {"delay_classes", json::Array{16, 16, 16}}};
  EXPECT_EQ(lines[1], json::Value(second));
}

TEST(LineTable, RecordsOkFollowsMarkerAndExactLength) {
  const Bytes rec = line_record(LineFields{kYamanote});
  struct Case {
    const char* name;
    Bytes unpacked;
    std::size_t lines;
    bool ok;
  };
  // One stray byte after the last whole record leaves both lines readable but must still turn
  // records_ok false.
  Bytes trailing = table({rec, rec});
  trailing.push_back(0x07);
  Bytes untagged = table({rec, rec});
  untagged[22] = 0x08;  // second record's tag
  // The lines and records_ok are judged separately: a different marker doesn't stop the records
  // from being read, while a lone marker is a complete table with no lines.
  const Case cases[] = {
      {"two records", table({rec, rec}), 2, true},
      {"one trailing byte", trailing, 2, false},
      {"other marker", table({rec, rec}, 0x86), 2, false},
      {"marker only", Bytes{0x87}, 0, true},
      {"untagged second record", untagged, 1, false},
      {"partial record", Bytes(rec.begin(), rec.begin() + 20), 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CommonRecord r = decode(Bytes{}, c.unpacked);
    EXPECT_EQ(r.detail.find("lines")->as_array().size(), c.lines);
    EXPECT_EQ(*r.detail.find("records_ok"), json::Value(c.ok));
  }
}

TEST(LineTable, MissingOrDamagedArchive) {
  const Bytes u = table({line_record(LineFields{kYamanote})});
  const Bytes whole = testing::lh5_archive(u);
  // Copied short rather than resized: GCC 12 sees a resize below zero there (-Wstringop-overflow).
  const Bytes cut(whole.begin(), whole.end() - 10);
  // All three bodies must end the same way. Nothing is salvaged from the archive that lost its
  // last ten bytes, and the reason is reported as a string under lha.
  for (const Bytes& body : {Bytes{}, Bytes{0x01, 0x02, 0x03}, cut}) {
    const CommonRecord r = decode_line_table(7, 1, "0xc6", body);
    EXPECT_EQ(r.summary, "線区別の遅延サマリ 0件: ");
    EXPECT_EQ(*r.detail.find("lines"), json::Value(json::Array{}));
    EXPECT_EQ(*r.detail.find("records_ok"), json::Value(false));
    EXPECT_TRUE(r.detail.find("lha")->find("error")->is_string());
    EXPECT_EQ(*r.detail.find("stamp"), json::Value(nullptr));
  }
}

TEST(LineTable, PrefixAndStamp) {
  // An empty list still yields the marker byte, which is a complete table, so records_ok stays
  // true while the prefix varies.
  const Bytes u = table({});
  struct Case {
    const char* name;
    Bytes prefix;
    json::Value stamp;
  };
  // The stamp occupies bytes 3 to 8, so nine bytes is the shortest prefix that can hold one. A
  // missing flag on the year or the second voids the whole stamp, as does a date that doesn't
  // exist.
  const Case cases[] = {
      {"no prefix", {}, nullptr},
      {"eight bytes, flags set", {0, 0, 0, 0x98, 0x83, 0x85, 0x87, 0x88}, nullptr},
      {"nine bytes", {0, 0, 0, 0x98, 0x83, 0x85, 0x87, 0x88, 0x89}, "2024-03-05T07:08:09"},
      {"second without flag", {0, 0, 0, 0x98, 0x83, 0x85, 0x87, 0x88, 0x09}, nullptr},
      {"year without flag", {0, 0, 0, 0x18, 0x83, 0x85, 0x87, 0x88, 0x89}, nullptr},
      {"invalid day", {0, 0, 0, 0x98, 0x82, 0x9E, 0x87, 0x88, 0x89}, nullptr},  // 2024-02-30
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CommonRecord r = decode(c.prefix, u);
    EXPECT_EQ(*r.detail.find("stamp"), c.stamp);
    EXPECT_EQ(*r.detail.find("prefix_hex"), json::Value(bytes_to_hex(c.prefix)));
    EXPECT_EQ(*r.detail.find("records_ok"), json::Value(true));
  }
  // The method id at offset 1 leaves no room for the header's first two bytes: no prefix, no archive.
  const Bytes odd{0x00, '-', 'l', 'h', '5', '-', 0, 0};
  EXPECT_EQ(*decode_line_table(1, 1, "0x46", odd).detail.find("prefix_hex"), json::Value(""));
}

TEST(LineTable, NamesAndTrainNumbers) {
  struct Case {
    const char* name;
    std::array<std::uint8_t, 8> jis;
    std::uint8_t t1, t2, suffix;
    json::Value name_value;
    json::Value train_no;
  };
  const std::array<std::uint8_t, 8> spaces{0x21, 0x21, 0x21, 0x21, 0x21, 0x21, 0x21, 0x21};
  const std::array<std::uint8_t, 8> bad{0x3B, 0x33, 0x00, 0x00, 0x40, 0x7E, 0x21, 0x21};
  // The two train bytes are four digits, with F as a leading filler: FF 12 is 12, and 05 23 is 523
  // without its leading zero. Suffix 13 adds the thirteenth letter, M; 0 and 255 add none, and 40
  // is past the letters, so the number is null. Zero counts only with a letter, as in 0A.
  const Case cases[] = {
      {"filler digits and suffix", kYamanote, 0xFF, 0x12, 13, "山手線", "12M"},
      {"no suffix", kYamanote, 0x05, 0x23, 0, "山手線", "523"},
      {"suffix 255", kYamanote, 0x05, 0x23, 255, "山手線", "523"},
      {"all fillers", kYamanote, 0xFF, 0xFF, 13, "山手線", nullptr},
      {"zero without suffix", kYamanote, 0x00, 0x00, 0, "山手線", nullptr},
      {"zero with suffix", kYamanote, 0x00, 0x00, 1, "山手線", "0A"},
      {"suffix 40", kYamanote, 0x12, 0x34, 40, "山手線", nullptr},
      {"inner filler", kYamanote, 0x1F, 0x23, 0, "山手線", nullptr},
      {"hex digit", kYamanote, 0x0A, 0x23, 0, "山手線", nullptr},
      {"ideographic spaces", spaces, 0x01, 0x00, 0, "", "100"},
      {"undecodable name", bad, 0x01, 0x00, 0, nullptr, "100"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LineFields f{c.jis};
    f.train1 = c.t1, f.train2 = c.t2, f.suffix = c.suffix;
    const CommonRecord r = decode({}, table({line_record(f)}));
    const auto& line = r.detail.find("lines")->as_array().at(0);
    EXPECT_EQ(*line.find("name"), c.name_value);
    EXPECT_EQ(*line.find("train_no"), c.train_no);
  }
}

TEST(LineTable, SummaryListsEveryTextName) {
  const std::array<std::uint8_t, 8> spaces{0x21, 0x21, 0x21, 0x21, 0x21, 0x21, 0x21, 0x21};
  const std::array<std::uint8_t, 8> bad{0x00, 0x00, 0x21, 0x21, 0x21, 0x21, 0x21, 0x21};
  // The second name can't be decoded, so it is left out of the list but still counted among the
  // four. The third is all spaces and decodes to empty text, which stays in the list and leaves
  // the gap between two separators.
  const CommonRecord r = decode(
      {}, table({line_record(LineFields{kChuo}), line_record(LineFields{bad}), line_record(LineFields{spaces}),
                 line_record(LineFields{kYamanote})}));
  EXPECT_EQ(r.summary, "線区別の遅延サマリ 4件: 中央線 /  / 山手線");
}

}  // namespace
}  // namespace orvek::datalink
