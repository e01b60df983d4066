/*
 * Checks the LHA reader at two levels: check_lha_header, which finds an -lh5- archive in a
 * payload, validates its header and unpacks it, and lha_decode, which unpacks a bare stream. Real
 * archives give the expected bytes, and copies patched at fixed header offsets give the failure
 * texts. Streams written bit by bit reach the edge cases, and a slow decoder in namespace
 * reference is the yardstick for mutated and random streams. The offset constants fit only the
 * level-1 notice archive.
 */
#include "core/tavel/datalink/lha.h"
#include "core/tavel/datalink/tests/lha_fixture.h"

#include <gtest/gtest.h>

#include "base/json/write.h"

#include <map>
#include <random>

namespace orvek::datalink {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A file that cannot be read comes back empty, and this reports it by name. ASSERT macros need a
// void function, hence EXPECT.
Bytes fixture(const std::string& name) {
  Bytes b = testing::lha_fixture(name);
  EXPECT_FALSE(b.empty()) << name;
  return b;
}

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Stores the low byte first, as LHA headers do: 0x1234 becomes 34 12. The bytes must already
// exist, since nothing is appended.
void put16(Bytes& b, std::size_t at, unsigned v) {
  b[at] = v & 0xFF;
  b[at + 1] = (v >> 8) & 0xFF;
}
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = (v >> (8 * i)) & 0xFF;
}

// Offsets in the level-1 notice archive (file name "notice.txt", K = 10).
constexpr std::size_t kNameLen = 10;
// With a ten-byte name the CRC is at 32, one OS byte follows at 34, the size of the first extended
// header is at 35 and that header starts at 37.
constexpr std::size_t kCrcAt = 22 + kNameLen;
constexpr std::size_t kExtSizeAt = 25 + kNameLen;
constexpr std::size_t kExtAt = 27 + kNameLen;

TEST(LhaCrc16, CheckValues) {
  const std::string digits = "123456789";
  // 0xBB3D is the published check value of CRC-16/ARC for these nine digits.
  EXPECT_EQ(lha_crc16(std::span(reinterpret_cast<const std::uint8_t*>(digits.data()), digits.size())), 0xBB3D);
  EXPECT_EQ(lha_crc16({}), 0);
}

TEST(CheckLhaHeader, RealArchivesDecodeByteExact) {
  const struct {
    const char* archive;
    const char* original;
    Bytes lead;  // bytes in front of the header, ignored
  } cases[] = {
      {"notice_lv1.lzh", "notice.txt", {}},
      {"notice_lv1.lzh", "notice.txt", {0x24, 0x05, 0x01, 0x12, 0x30, 0x2D, 0x6C, 0x68}},  // text, "-lh" teaser
      {"big_64k.lzh", "big.bin", {}},  // 65536 bytes: the largest size accepted
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.archive);
    const Bytes want = fixture(c.original);
    const auto r = check_lha_header(concat(c.lead, fixture(c.archive)));
    EXPECT_EQ(r.detail.method, "-lh5-");
    EXPECT_EQ(r.detail.original_size, want.size());
    EXPECT_TRUE(r.detail.crc_ok);
    EXPECT_FALSE(r.detail.error);
    ASSERT_TRUE(r.bytes);
    EXPECT_TRUE(*r.bytes == want);
  }
  // The level-1 field counts the five-byte extended header along with the stream: 181 + 5 = 186,
  // where the level-0 archive says 181.
  EXPECT_EQ(check_lha_header(fixture("notice_lv1.lzh")).detail.packed_size, 186u);
}

// One bad payload and what must be reported for it. The two flags tell how far parsing got: sizes
// are present only where the method is.
struct FailCase {
  std::string name;
  Bytes payload;
  std::string error;
  bool method;  // "-lh5-" present
  bool sizes;   // both sizes present
};

std::vector<FailCase> failure_cases() {
  const Bytes lv1 = fixture("notice_lv1.lzh");
  std::vector<FailCase> cases;
  const auto add = [&](std::string name, Bytes p, std::string error, bool method, bool sizes) {
    cases.push_back({std::move(name), std::move(p), std::move(error), method, sizes});
  };
  add("shorter than five bytes", {'-', 'l', 'h', '5'}, "no -lh5- header", false, false);
  add("lh6 archive", fixture("notice_lh6.lzh"), "no -lh5- header", false, false);
  add("lh7 archive", fixture("notice_lh7.lzh"), "no -lh5- header", false, false);
  add("stored lh0 archive", fixture("notice_lh0.lzh"), "no -lh5- header", false, false);
  // The method text sits at offset 2 of a header, after the size and checksum bytes, so a hit at
  // offset 0 or 1 leaves no room for a header start.
  add("method at offset 0", Bytes(lv1.begin() + 2, lv1.end()), "no -lh5- header", false, false);
  // The first hit is at offset 1; the whole valid archive after it is not looked at.
  add("first hit at offset 1", concat(Bytes(lv1.begin() + 1, lv1.begin() + 7), lv1), "no -lh5- header", false,
      false);
  // A level-1 header with an empty name takes 22 + 2 + 1 + 2 = 27 bytes; this one stops one byte
  // earlier.
  add("26 bytes from the header start", concat({0xAA}, Bytes(lv1.begin(), lv1.begin() + 26)), "header truncated",
      true, false);
  add("level 0 archive", fixture("notice_lv0.lzh"), "level 0 unsupported", true, true);
  add("level 2 archive", fixture("notice_lv2.lzh"), "level 2 unsupported", true, true);
  {
    Bytes p = lv1;
    // Byte 20 holds the header level.
    p[20] = 200;
    add("level 200", p, "level 200 unsupported", true, true);
  }
  {
    Bytes p = lv1;
    // The size byte leaves out the first two bytes of the header: 37 - 2 = 35 = 0x23 is right for
    // a ten-byte name, so 0x22 is one too small.
    p[0] = 0x22;
    add("header-size byte off by one", p, "header size mismatch", true, true);
  }
  // Keeps 36 bytes, which ends the payload between the two bytes of the extended size.
  add("header cut before the extended size", Bytes(lv1.begin(), lv1.begin() + kExtSizeAt + 1),
      "header size mismatch", true, true);
  // An extended header holds at least a type byte and the two-byte size of the next one, so 3 is
  // the smallest size; 0 ends the chain.
  for (unsigned s : {1u, 2u}) {
    Bytes p = lv1;
    put16(p, kExtSizeAt, s);
    add("extended header of size " + std::to_string(s), p, "bad extended header", true, true);
  }
  {
    Bytes p = lv1;
    put32(p, 7, 4);  // packed size smaller than the 5-byte extended header
    add("extended header larger than the packed size", p, "bad extended header", true, true);
  }
  {
    Bytes p = lv1;
    // The extended header is five bytes long and its last two give the size of the next one.
    put16(p, kExtAt + 3, 0x4000);  // the chain's next size runs past the payload
    add("extended chain past the payload", p, "bad extended header", true, true);
  }
  add("original size 65537", fixture("over_64k.lzh"), "original size too large", true, true);
  {
    Bytes p = lv1;
    put32(p, 11, 0xFFFFFFFF);
    add("original size 2^32 - 1", p, "original size too large", true, true);
  }
  add("compressed data cut short", Bytes(lv1.begin(), lv1.end() - 10), "compressed data truncated", true, true);
  {
    Bytes p = lv1;
    // A size this large would wrap if it were added to an offset in 32 bits, and the data would
    // then seem to fit.
    put32(p, 7, 0xFFFFFFFF);
    add("packed size 2^32 - 1", p, "compressed data truncated", true, true);
  }
  {
    Bytes p = lv1;
    p[kExtAt + 5] = 0;
    p[kExtAt + 6] = 0;  // the first block's symbol count
    add("block symbol count 0", p, "compressed data is invalid", true, true);
  }
  {
    Bytes p = lv1;
    // 65536 is still an accepted size, so the failure comes from the decoder running out of input
    // and not from the size check.
    put32(p, 11, 65536);  // asks for far more than the stream holds
    add("stream ends early", p, "compressed data is invalid", true, true);
  }
  return cases;
}

TEST(CheckLhaHeader, FailureTexts) {
  for (const auto& c : failure_cases()) {
    SCOPED_TRACE(c.name);
    const auto r = check_lha_header(c.payload);
    EXPECT_EQ(r.detail.error, c.error);
    EXPECT_EQ(r.detail.method.has_value(), c.method);
    EXPECT_EQ(r.detail.original_size.has_value(), c.sizes);
    EXPECT_EQ(r.detail.packed_size.has_value(), c.sizes);
    // Whatever the failure, no bytes may be handed out and the CRC may not count as good.
    EXPECT_FALSE(r.detail.crc_ok);
    EXPECT_FALSE(r.bytes);
  }
}

TEST(CheckLhaHeader, DetailObject) {
  // The error key appears only on failure, while method and sizes are present in both forms and
  // become null when unknown.
  EXPECT_EQ(json::write_compact(lha_detail_json(check_lha_header(fixture("notice_lv1.lzh")).detail)),
            R"({"crc_ok":true,"method":"-lh5-","original_size":300,"packed_size":186})");
  EXPECT_EQ(json::write_compact(lha_detail_json(check_lha_header(fixture("notice_lh6.lzh")).detail)),
            R"({"crc_ok":false,"error":"no -lh5- header","method":null,"original_size":null,"packed_size":null})");
}

TEST(CheckLhaHeader, LevelTextCarriesSizes) {
  const auto r = check_lha_header(fixture("notice_lv0.lzh"));
  // The level is rejected only after the sizes have been read, so they still reach the detail.
  EXPECT_EQ(r.detail.original_size, 300u);
  EXPECT_EQ(r.detail.packed_size, 181u);
}

TEST(CheckLhaHeader, CrcMismatchKeepsBytes) {
  Bytes p = fixture("notice_lv1.lzh");
  // A wrong CRC is not an error: the bytes are still returned and error stays unset, so a caller
  // has to look at crc_ok.
  p[kCrcAt] ^= 0x01;
  const auto r = check_lha_header(p);
  EXPECT_FALSE(r.detail.crc_ok);
  EXPECT_FALSE(r.detail.error);
  ASSERT_TRUE(r.bytes);
  EXPECT_TRUE(*r.bytes == fixture("notice.txt"));
}

TEST(CheckLhaHeader, EmptyOriginal) {
  // The CRC of no bytes is 0, so a stored 0 matches and 0x1234 does not; both give an empty result
  // and no error.
  for (unsigned crc : {0u, 0x1234u}) {
    Bytes p = fixture("notice_lv1.lzh");
    put32(p, 11, 0);
    put16(p, kCrcAt, crc);
    const auto r = check_lha_header(p);
    EXPECT_EQ(r.detail.crc_ok, crc == 0);
    EXPECT_FALSE(r.detail.error);
    ASSERT_TRUE(r.bytes);
    EXPECT_TRUE(r.bytes->empty());
  }
}

// Writes fields most significant bit first.
class BitWriter {
 public:
  // Appends the low n bits of v and opens a new zero byte whenever the last one is full. put(5, 3)
  // on an empty writer gives 0xA0; unused bits at the end stay zero.
  BitWriter& put(std::uint32_t v, int n) {
    for (int i = n - 1; i >= 0; --i) {
      if (bit_ % 8 == 0) bytes_.push_back(0);
      if ((v >> i) & 1) bytes_.back() |= 0x80 >> (bit_ % 8);
      ++bit_;
    }
    return *this;
  }
  // A block whose three tables are one-symbol tables: its symbols read no bits.
  BitWriter& fixed_block(unsigned count, unsigned literal, unsigned position) {
    // A zero count followed by a symbol means that symbol costs no bits. The block takes 16 + 10 +
    // 18 + 8 = 52 bits in total.
    return put(count, 16).put(0, 5).put(0, 5).put(0, 9).put(literal, 9).put(0, 4).put(position, 4);
  }
  Bytes bytes() const { return bytes_; }

 private:
  Bytes bytes_;
  int bit_ = 0;
};

// Symbols from 256 up are copies of symbol - 253 bytes, so 258 copies five, cut to four by the
// size. In the third case position 1 means two bytes back: after 'A' that is before the start and
// gives a space, then 'A' again, and so on. Position symbol 15 gives 16384 + 16383 = 32767, far
// before the output, hence spaces.
TEST(LhaDecode, HandBuiltStreams) {
  const struct {
    const char* name;
    Bytes data;
    std::uint32_t size;
    std::optional<Bytes> want;
  } cases[] = {
      {"copy before the first byte gives spaces", BitWriter().fixed_block(1, 256, 0).bytes(), 3, Bytes(3, 0x20)},
      {"last copy cut to the size", BitWriter().fixed_block(1, 258, 0).bytes(), 4, Bytes(4, 0x20)},
      {"literal then copies reaching back into spaces",
       BitWriter().fixed_block(1, 'A', 0).fixed_block(2, 256, 1).bytes(), 7,
       Bytes{'A', ' ', 'A', ' ', 'A', ' ', 'A'}},
      {"distance beyond 8 KiB from a one-symbol position table",
       BitWriter().fixed_block(1, 'x', 0).put(1, 16).put(0, 5).put(0, 5).put(0, 9).put(256, 9).put(0, 4).put(15, 4)
           .put(0x3FFF, 14).bytes(),
       4, Bytes{'x', ' ', ' ', ' '}},
      // 52 bits needed; 16 given and 32 zero bits appended are 48: short by 4.
      {"needs more than 32 appended zero bits", Bytes{0x00, 0x05}, 5, std::nullopt},
      // 24 + 32 = 56 bits cover it: one-symbol tables of 0 and five literal zeros.
      {"missing bits come from the appended zeros", Bytes{0x00, 0x05, 0x00}, 5, Bytes(5, 0x00)},
      {"symbol count 0", Bytes(16, 0x00), 1, std::nullopt},
      {"size 0 reads nothing", Bytes{}, 0, Bytes{}},
      {"size above 64 KiB", BitWriter().fixed_block(0xFFFF, 'a', 0).bytes(), 65537, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A missing result means the stream was rejected, which is distinct from an empty one.
    EXPECT_EQ(lha_decode(c.data, c.size), c.want);
  }
}

// The decoder as first written down: a map from (length, code) to symbol, read one bit at a time. The fast
// decoder must give the same bytes, and fail on the same streams.
namespace reference {

// Reads bits from the most significant end. It keeps a reference, so the data must outlive it.
struct Reader {
  const Bytes& d;
  std::size_t bit = 0;
  bool bad = false;
  std::uint32_t get(int n) {
    std::uint32_t v = 0;
    for (int i = 0; i < n; ++i) {
      // Four zero bytes are taken to follow the data. Reading beyond them sets bad, which is not
      // cleared again, and yields 0, so callers may check it later.
      if (bit >= (d.size() + 4) * 8) {
        bad = true;
        return 0;
      }
      const std::size_t k = bit / 8;
      const int b = k < d.size() ? (d[k] >> (7 - bit % 8)) & 1 : 0;
      v = v * 2 + b;
      ++bit;
    }
    return v;
  }
};

// Either a single symbol that reads no bits, or codes keyed by length and value; the length is
// needed because 0 and 00 are different codes.
struct Table {
  std::optional<int> fixed;
  std::map<std::pair<int, std::uint32_t>, int> codes;
};

// Hands out codes by rising length, and by symbol within a length: lengths 1, 2, 2 give 0, 10, 11.
// Length 0 gets no code. In an over-full set a code can outgrow its length and then never matches.
Table build(const std::vector<std::uint32_t>& lengths) {
  Table t;
  std::uint32_t code = 0;
  for (int len = 1; len <= 16; ++len) {
    for (std::size_t s = 0; s < lengths.size(); ++s) {
      if (lengths[s] == static_cast<std::uint32_t>(len)) t.codes[{len, code++}] = static_cast<int>(s);
    }
    code *= 2;
  }
  return t;
}

// Adds one bit at a time and takes the first match, so the shortest code wins where codes overlap.
// Sixteen bits without a match are a failure.
std::optional<int> decode(Reader& r, const Table& t) {
  if (t.fixed) return t.fixed;
  std::uint32_t v = 0;
  for (int len = 1; len <= 16; ++len) {
    v = 2 * v + r.get(1);
    if (r.bad) return std::nullopt;
    auto it = t.codes.find({len, v});
    if (it != t.codes.end()) return it->second;
  }
  return std::nullopt;
}

std::optional<Table> lengths(Reader& r, int n, int nbit, bool skip) {
  const std::uint32_t k = r.get(nbit);
  if (k == 0) {
    Table t;
    t.fixed = static_cast<int>(r.get(nbit));
    if (r.bad) return std::nullopt;
    return t;
  }
  std::vector<std::uint32_t> len(n, 0);
  std::uint32_t i = 0;
  while (i < std::min<std::uint32_t>(k, n)) {
    std::uint32_t v = r.get(3);
    // A 7 goes on in unary, one more for each 1 bit: 111 110 gives 9. Past the end get() returns
    // 0, which ends the loop.
    if (v == 7) {
      while (r.get(1) == 1 && !r.bad) ++v;
    }
    if (r.bad) return std::nullopt;
    len[i] = v;
    // In the length-code table two bits after the third length tell how many of the next entries,
    // 0 to 3, stay at zero.
    if (skip && i == 2) {
      i = 3 + r.get(2);
    } else {
      ++i;
    }
  }
  if (r.bad) return std::nullopt;
  return build(len);
}

std::optional<Bytes> lha(const Bytes& data, std::uint32_t u) {
  Bytes out;
  // Returns before any read, so a size of 0 succeeds even on empty data.
  if (u == 0) return out;
  Reader r{data};
  while (out.size() < u) {
    std::uint32_t count = r.get(16);
    if (r.bad || count == 0) return std::nullopt;
    auto t = lengths(r, 19, 5, true);
    if (!t) return std::nullopt;
    Table c;
    const std::uint32_t k = r.get(9);
    if (r.bad) return std::nullopt;
    if (k == 0) {
      c.fixed = static_cast<int>(r.get(9));
    } else {
      std::vector<std::uint32_t> len(510, 0);
      std::uint32_t i = 0;
      while (i < std::min<std::uint32_t>(k, 510)) {
        // Symbols 0, 1 and 2 skip runs of 1, 3 to 18 and 20 to 531 zero lengths; a higher symbol s
        // stands for length s - 2. A run may pass the end of the table, and the loop condition
        // then stops before len is indexed.
        auto s = decode(r, *t);
        if (!s) return std::nullopt;
        if (*s == 0) {
          i += 1;
        } else if (*s == 1) {
          i += r.get(4) + 3;
        } else if (*s == 2) {
          i += r.get(9) + 20;
        } else {
          len[i++] = static_cast<std::uint32_t>(*s - 2);
        }
      }
      c = build(len);
    }
    auto p = lengths(r, 14, 4, false);
    // The run lengths above are read without a check; a read past the end there is caught here,
    // because bad stays set.
    if (r.bad || !p) return std::nullopt;
    for (; count > 0 && out.size() < u; --count) {
      auto sym = decode(r, c);
      if (!sym) return std::nullopt;
      if (*sym < 256) {
        out.push_back(static_cast<std::uint8_t>(*sym));
        continue;
      }
      auto j = decode(r, *p);
      if (!j) return std::nullopt;
      // Symbols 0 and 1 are the distance itself. A larger j gives 2^(j-1) plus j - 1 further bits:
      // j = 4 with bits 101 is 8 + 5 = 13. Distance 0 is the byte just written.
      std::size_t d = *j < 2 ? *j : (std::size_t{1} << (*j - 1)) + r.get(*j - 1);
      if (r.bad) return std::nullopt;
      // Copies byte by byte, so a copy may read what it has just written. The start test is
      // repeated as out grows: a copy can begin with spaces and go on with real bytes.
      for (int n = 0; n < *sym - 253; ++n) out.push_back(d < out.size() ? out[out.size() - 1 - d] : 0x20);
    }
  }
  // The last copy can run past u, and the surplus is cut here.
  out.resize(u);
  return out;
}

}  // namespace reference

TEST(LhaDecode, AgreesWithBitByBitReferenceOnMutatedStreams) {
  const Bytes lv1 = fixture("notice_lv1.lzh");
  const Bytes stream(lv1.begin() + kExtAt + 5, lv1.end());
  // Ties the reference to a real archive first; without this, agreement could mean that both
  // decoders are wrong alike.
  ASSERT_EQ(reference::lha(stream, 300), fixture("notice.txt"));
  std::mt19937 rng(99);
  int decoded = 0;
  for (int iter = 0; iter < 1500; ++iter) {
    Bytes m = stream;
    const int flips = 1 + rng() % 3;
    for (int f = 0; f < flips; ++f) m[rng() % m.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
    // About a third of the streams are also cut, possibly down to nothing, to exercise the
    // appended zero bits.
    if (rng() % 3 == 0) m.resize(rng() % m.size());
    const std::uint32_t u = rng() % 2 ? 300 : rng() % 2000;
    const auto want = reference::lha(m, u);
    ASSERT_EQ(lha_decode(m, u), want) << "iteration " << iter;
    decoded += want.has_value();
  }
  EXPECT_GT(decoded, 100);  // the mutations did not all fail at the first block header
}

TEST(LhaDecode, AgreesWithReferenceOnOverfullAndIncompleteCodes) {
  // Random code lengths for the literal table through the length-code table, so that over-full codes (whose
  // longer codes overlap or never match) and incomplete ones (bit strings with no code) both occur.
  std::mt19937 rng(7);
  int decoded = 0;
  for (int iter = 0; iter < 600; ++iter) {
    BitWriter w;
    w.put(40, 16);
    // Length-code table: 19 lengths of 3 bits (values below 7), with the skip after the third.
    w.put(19, 5);
    // Lengths 1 to 5 with no zeros and no skipped entries, so all 19 symbols get a length and the
    // set may be over-full.
    for (int i = 0; i < 19;) {
      w.put(1 + rng() % 5, 3);
      if (i == 2) {
        w.put(0, 2);
        i = 3;
      } else {
        ++i;
      }
    }
    // 1 to 509, so the count is not 0 and the literal table is really read through the codes
    // above.
    w.put(1 + rng() % 509, 9);
    // Random bytes serve as the literal lengths, the position table and the data; put() keeps the
    // low eight bits of the draw.
    for (int i = 0; i < 120; ++i) w.put(rng(), 8);
    Bytes b = w.bytes();
    const std::uint32_t u = 1 + rng() % 64;
    const auto want = reference::lha(b, u);
    ASSERT_EQ(lha_decode(b, u), want) << "iteration " << iter;
    decoded += want.has_value();
  }
  // At least one stream must decode, or the comparison would only have covered failures.
  EXPECT_GT(decoded, 0);
}

}  // namespace
}  // namespace orvek::datalink
