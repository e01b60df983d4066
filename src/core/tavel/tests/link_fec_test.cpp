/*
 * Checks link-block error correction from the bottom up: field arithmetic, checksum, Reed-Solomon
 * coding, then the spreading of a 42-byte block over two slots and its recovery. The usual path is
 * to encode random data, damage chosen positions, decode, and compare both the bytes and the
 * correction count. Two independent references judge the codec: libfec and a slow decoder written
 * out below. Generators are seeded with constants or from a case's own counts, so a failure
 * repeats, but one extra draw shifts every later trial of that test.
 */
#include "core/tavel/codes/link_fec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/tavel/codes/scramble.h"

extern "C" {
#include <fec.h>
}

namespace orvek::tavel {
namespace {

using Bytes = std::vector<std::uint8_t>;

LinkData random_data(std::mt19937& rng) {
  LinkData d{};
  for (auto& b : d) b = static_cast<std::uint8_t>(rng());
  return d;
}

// Tests membership through the syndromes alone, without running the decoder it helps to judge.
// With nsym 0 there would be nothing to test and the answer would be true, so callers need a real
// check-byte count.
bool is_code_word(std::span<const std::uint8_t> word, unsigned nsym) {
  std::vector<std::uint8_t> s(nsym);
  rs_syndromes(word, s);
  return std::all_of(s.begin(), s.end(), [](std::uint8_t v) { return v == 0; });
}

// Distinct positions in [0, n), in a shuffled order.
std::vector<std::uint64_t> positions(std::mt19937& rng, std::size_t count, std::size_t n) {
  std::vector<std::uint64_t> all(n);
  for (std::size_t i = 0; i < n; ++i) all[i] = i;
  std::shuffle(all.begin(), all.end(), rng);
  // Count must not exceed n: a larger resize would append zeros and so repeat position 0.
  all.resize(count);
  return all;
}

TEST(Gf256, FieldTables) {
  const auto& t = gf256::tables();
  EXPECT_EQ(t.exp[0], 1);
  EXPECT_EQ(t.exp[8], 0x1D);  // alpha^8 = x^4 + x^3 + x^2 + 1
  // The nonzero elements form a cycle of 255 powers, so the exponent wraps to 1 here. The set
  // below then proves that no value repeats or is zero within one cycle.
  EXPECT_EQ(t.exp[255], 1);
  std::set<std::uint8_t> seen(t.exp.begin(), t.exp.begin() + 255);
  EXPECT_EQ(seen.size(), 255u);
  EXPECT_EQ(seen.count(0), 0u);
  for (unsigned a = 1; a < 256; ++a) {
    for (unsigned b = 1; b < 256; b += 17) {
      const auto p = gf256::mul(static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b));
      ASSERT_EQ(gf256::div(p, static_cast<std::uint8_t>(b)), a);
    }
  }
  // Zero is no power of alpha, so logarithms cannot express it and both operations need a separate
  // path for it.
  EXPECT_EQ(gf256::mul(0, 7), 0);
  EXPECT_EQ(gf256::div(0, 7), 0);
}

TEST(Crc16, PublishedCheckValue) {
  const std::string check = "123456789";
  EXPECT_EQ(crc16(std::span(reinterpret_cast<const std::uint8_t*>(check.data()), check.size())), 0x29B1);
  // With no input the register keeps its starting value, which also shows that no final inversion
  // is applied.
  EXPECT_EQ(crc16({}), 0xFFFF);
}

TEST(LinkEncode, ZeroDataGivesNonZeroCrcAndACodeWord) {
  const LinkBytes block = encode_link_block(LinkData{});
  EXPECT_TRUE(std::all_of(block.begin(), block.begin() + 28, [](auto b) { return b == 0; }));
  // An all-zero word satisfies every Reed-Solomon check, so the nonzero CRC of zero data is what
  // keeps a blank block from passing as valid.
  EXPECT_NE(block[28] | block[29], 0);
  // The block is 28 data bytes, the CRC with its high byte first, then 12 check bytes.
  EXPECT_EQ((block[28] << 8) | block[29], crc16(LinkData{}));
  EXPECT_TRUE(is_code_word(block, 12));
}

// Independent check: libfec's general RS codec with the same field, first root and primitive element.
TEST(RsCode, AgreesWithLibfec) {
  std::mt19937 rng(7);
  for (const auto& [n, nsym] : {std::pair{42u, 12u}, std::pair{14u, 6u}, std::pair{255u, 32u}}) {
    // The last argument shortens the full 255-byte code by leading zero bytes that are not sent:
    // 213 of them for n = 42, none for n = 255.
    void* peer = init_rs_char(8, 0x11D, 0, 1, static_cast<int>(nsym), static_cast<int>(255 - n));
    ASSERT_NE(peer, nullptr);
    const RsCode code(n, nsym);
    for (int trial = 0; trial < 30; ++trial) {
      Bytes msg(code.k());
      for (auto& b : msg) b = static_cast<std::uint8_t>(rng());
      Bytes ours(n);
      code.encode(msg, ours);
      Bytes theirs = msg;
      theirs.resize(n);
      encode_rs_char(peer, theirs.data(), theirs.data() + code.k());
      ASSERT_EQ(ours, theirs) << "RS(" << n << "," << n - nsym << ")";

      // Both decoders repair the same errors and erasures.
      const std::size_t errs = rng() % (nsym / 2 + 1);
      // Keeps 2 * errs + eras within nsym, the most the code can repair. With nsym 12 and 4
      // errors, at most 4 erasures are drawn.
      const std::size_t eras = rng() % (nsym - 2 * errs + 1);
      const auto where = positions(rng, errs + eras, n);
      Bytes bad = ours;
      // The mask runs from 1 to 255 and is never zero, so each chosen byte really changes.
      for (auto p : where) bad[p] ^= static_cast<std::uint8_t>(1 + rng() % 255);
      const std::vector<std::uint64_t> erasures(where.begin() + static_cast<long>(errs), where.end());
      // libfec writes the error locations back into this array: room for nsym of them.
      std::vector<int> peer_eras(erasures.begin(), erasures.end());
      peer_eras.resize(nsym);
      Bytes peer_word = bad;
      const int peer_count = decode_rs_char(peer, peer_word.data(), peer_eras.data(), static_cast<int>(erasures.size()));
      const auto mine = rs_decode(bad, nsym, erasures);
      ASSERT_TRUE(mine.has_value());
      EXPECT_EQ(mine->bytes, ours);
      EXPECT_EQ(peer_word, ours);
      EXPECT_GE(peer_count, 0);
    }
    free_rs_char(peer);
  }
}

TEST(RsCode, GeneratorHasTheConsecutiveRoots) {
  const RsCode code(14, 6);
  const auto g = code.generator();
  ASSERT_EQ(g.size(), 7u);
  EXPECT_EQ(g[0], 1);
  for (unsigned i = 0; i < 8; ++i) {
    std::uint8_t v = 0;
    // Horner's rule from the highest power down, as the leading coefficient g[0] comes first. Six
    // check bytes demand the roots alpha^0 to alpha^5; powers 6 and 7 are tried to show that the
    // run stops there.
    for (auto c : g) v = static_cast<std::uint8_t>(gf256::mul(v, gf256::alpha_pow(i)) ^ c);
    EXPECT_EQ(v == 0, i < 6) << "alpha^" << i;
  }
}

// One row of the corruption table. The three counts pick disjoint positions, and decoding is
// expected while 2 * errors + erased_errors + erased_correct is at most 12.
struct CorruptCase {
  const char* name;
  std::size_t errors;          // corrupted bytes not named as erasures
  std::size_t erased_errors;   // corrupted bytes named as erasures
  std::size_t erased_correct;  // correct bytes named as erasures
  bool decodes;
};

// GoogleTest finds this by argument-dependent lookup and prints the name instead of the raw bytes
// of the struct.
void PrintTo(const CorruptCase& c, std::ostream* os) { *os << c.name; }

class LinkCorruption : public ::testing::TestWithParam<CorruptCase> {};

TEST_P(LinkCorruption, FollowsTheErrorAndErasureLimits) {
  const auto& c = GetParam();
  // The seed comes from the case's counts, so each row draws its own sequence whatever order the
  // rows run in.
  std::mt19937 rng(static_cast<unsigned>(c.errors * 100 + c.erased_errors * 10 + c.erased_correct));
  for (int trial = 0; trial < 20; ++trial) {
    const LinkData data = random_data(rng);
    const LinkBytes good = encode_link_block(data);
    LinkBytes bad = good;
    const auto where = positions(rng, c.errors + c.erased_errors + c.erased_correct, 42);
    for (std::size_t i = 0; i < c.errors + c.erased_errors; ++i) bad[where[i]] ^= static_cast<std::uint8_t>(1 + rng() % 255);
    // The position list is split by overlap: the front is corrupted, and everything after the
    // first c.errors entries is erased. For 3, 2 and 3, entries 0 to 4 are corrupted and 3 to 7
    // erased, so two bytes are both.
    const std::vector<std::uint64_t> erasures(where.begin() + static_cast<long>(c.errors), where.end());
    const LinkBlock got = check_link_block(bad, erasures);
    if (c.decodes) {
      ASSERT_TRUE(got.present) << c.name << " trial " << trial;
      EXPECT_EQ(got.bytes, good);
      // Erased bytes that were already right do not count as corrected: the 3, 2, 3 case reports
      // 5, not 8.
      EXPECT_EQ(got.corrected, c.errors + c.erased_errors);
    } else {
      // Beyond the limit the decoder may still reach some other code word, so a refusal here can
      // also come from the CRC.
      EXPECT_FALSE(got.present) << c.name << " trial " << trial;
    }
  }
}

// The rows sit on both sides of the limit: five errors and two erasures use exactly 12, while a
// third erasure makes 13 and must fail. The row names become test names, so they must be unique
// and hold letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, LinkCorruption,
    ::testing::Values(CorruptCase{"clean", 0, 0, 0, true}, CorruptCase{"one_error", 1, 0, 0, true},
                      CorruptCase{"six_errors", 6, 0, 0, true}, CorruptCase{"seven_errors", 7, 0, 0, false},
                      CorruptCase{"twelve_erasures", 0, 12, 0, true}, CorruptCase{"four_and_four", 4, 4, 0, true},
                      CorruptCase{"five_and_two", 5, 2, 0, true}, CorruptCase{"five_and_three", 5, 3, 0, false},
                      CorruptCase{"erasure_on_correct_byte", 3, 2, 3, true},
                      CorruptCase{"all_erasures_on_correct_bytes", 0, 0, 12, true},
                      CorruptCase{"twelve_errors", 12, 0, 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LinkCheck, ErasureListEdgeCases) {
  std::mt19937 rng(3);
  const LinkBytes good = encode_link_block(random_data(rng));
  // One more erasure than there are check bytes, though every position in it is valid.
  std::vector<std::uint64_t> thirteen(13);
  for (std::size_t i = 0; i < 13; ++i) thirteen[i] = i;

  LinkBytes bad = good;
  // The damage makes the syndromes nonzero, so the decoder has to look at the erasure list at all.
  bad[0] ^= 0x55;
  EXPECT_FALSE(check_link_block(bad, thirteen).present);
  // Index 42 is one past the last byte and spoils the whole list, even though 0 names the damaged
  // byte. The last valid index, 41, is accepted below.
  EXPECT_FALSE(check_link_block(bad, std::vector<std::uint64_t>{0, 42}).present);
  EXPECT_FALSE(check_link_block(bad, std::vector<std::uint64_t>{~0ull}).present);
  EXPECT_TRUE(check_link_block(bad, std::vector<std::uint64_t>{0, 41}).present);

  // The zero-syndrome shortcut comes first: an intact block passes whatever the list holds.
  for (const auto& eras : {thirteen, std::vector<std::uint64_t>{42, 1000}}) {
    const LinkBlock got = check_link_block(good, eras);
    ASSERT_TRUE(got.present);
    EXPECT_EQ(got.bytes, good);
    EXPECT_EQ(got.corrected, 0u);
  }
}

TEST(LinkCheck, CrcIsCheckedAfterDecoding) {
  std::mt19937 rng(11);
  const LinkData data = random_data(rng);
  const LinkBytes good = encode_link_block(data);

  // A valid RS word whose CRC bytes are wrong.
  Bytes msg(data.begin(), data.end());
  // The altered CRC goes in before encoding, so the check bytes agree with it and the CRC
  // comparison alone can refuse the block.
  msg.push_back(static_cast<std::uint8_t>(good[28] ^ 1));
  msg.push_back(good[29]);
  LinkBytes wrong_crc{};
  link_rs_code().encode(msg, wrong_crc);
  ASSERT_TRUE(is_code_word(wrong_crc, 12));
  EXPECT_FALSE(check_link_block(wrong_crc, {}).present);

  // Swapping the CRC bytes is two byte errors, corrected back.
  ASSERT_NE(good[28], good[29]);
  LinkBytes swapped = good;
  // The two bytes must differ for this to be damage; equal ones would leave the block intact with
  // a correction count of 0.
  std::swap(swapped[28], swapped[29]);
  const LinkBlock got = check_link_block(swapped, {});
  ASSERT_TRUE(got.present);
  EXPECT_EQ(got.bytes, good);
  EXPECT_EQ(got.corrected, 2u);
}

TEST(RsDecode, RejectsImpossibleParameters) {
  const Bytes word(42, 1);
  EXPECT_FALSE(rs_decode(word, 0, {}).has_value());
  // As many check bytes as word bytes leaves no room for data. The next two lines cover a word
  // longer than the field's 255 positions and an empty one.
  EXPECT_FALSE(rs_decode(word, 42, {}).has_value());
  EXPECT_FALSE(rs_decode(Bytes(256, 1), 12, {}).has_value());
  EXPECT_FALSE(rs_decode({}, 12, {}).has_value());
  // The short link's code through the generic decoder.
  const RsCode code(14, 6);
  Bytes cw(14);
  code.encode(Bytes{1, 2, 3, 4, 5, 6, 7, 8}, cw);
  Bytes bad = cw;
  bad[0] ^= 9;
  bad[7] ^= 1;
  bad[13] ^= 0xFF;
  const auto got = rs_decode(bad, 6, {});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->bytes, cw);
  EXPECT_EQ(got->corrected, 3u);
  // A fourth error exceeds the reach of six check bytes. This decoder has no CRC behind it, so it
  // may refuse or settle on another code word, but it cannot return the original, which is four
  // changes away.
  bad[5] ^= 4;
  const auto four = rs_decode(bad, 6, {});
  EXPECT_TRUE(!four.has_value() || four->bytes != cw);
}

std::string bits_text(std::span<const std::uint8_t> bits) {
  std::string s;
  for (auto b : bits) s += static_cast<char>('0' + b);
  return s;
}

TEST(KnownLinkPatterns, TableLayoutAndWorkedExample) {
  const auto& table = known_link_patterns();
  EXPECT_EQ(bits_text(table[1][0].pattern), "0101000110101110");
  std::set<std::string> distinct;
  for (std::size_t g = 0; g < 4; ++g) {
    for (std::size_t i = 0; i < kLinkPatternTypes.size(); ++i) {
      EXPECT_EQ(table[g][i].type, kLinkPatternTypes[i]);
      distinct.insert(bits_text(table[g][i].pattern));
    }
  }
  // Two patterns that coincided, in the same row or in different rows, would lower this count.
  EXPECT_EQ(distinct.size(), 44u);
  // The same address on a second call shows that the table is not rebuilt, so references into it
  // stay usable.
  EXPECT_EQ(&known_link_patterns(), &table);
}

TEST(LinkAirBits, PackingAndScramblingRoundTrip) {
  std::mt19937 rng(5);
  const LinkBytes block = encode_link_block(random_data(rng));
  const LinkBits air = link_air_bits(block);
  const auto pn = pn9_sequence(481, 336);
  LinkBits plain{};
  // Scrambling is an XOR, so applying the same sequence again removes it.
  for (std::size_t k = 0; k < 336; ++k) plain[k] = static_cast<std::uint8_t>(air[k] ^ pn[k]);
  EXPECT_EQ(pack_link_bits(plain), block);
  EXPECT_EQ(plain[0], block[0] & 1);
  // Bits leave each byte lowest first: bit 0 of the stream is the low bit of byte 0, and bit 15 is
  // the top bit of byte 1.
  EXPECT_EQ(plain[15], (block[1] >> 7) & 1);
}

TEST(LinkAirBits, WrittenIntoTwoSlotsAndReadBackFromThem) {
  std::mt19937 rng(11);
  const LinkBytes block = encode_link_block(random_data(rng));
  std::vector<std::uint8_t> earlier(kSlotBits), later(kSlotBits);
  for (auto* v : {&earlier, &later})
    for (auto& b : *v) b = static_cast<std::uint8_t>(rng() & 1);
  // Copies of the random fill make any write outside the block's own range visible.
  const auto earlier_before = earlier, later_before = later;
  write_link_block(block, earlier, later);
  EXPECT_EQ(slot_pair_link_block(earlier, later), block);
  // Only the earlier slot's tail and the later slot's first 254 bits carry the block.
  EXPECT_TRUE(std::equal(earlier.begin(), earlier.begin() + 254, earlier_before.begin()));
  EXPECT_TRUE(std::equal(later.begin() + 254, later.end(), later_before.begin() + 254));
  const LinkBits air = link_air_bits(block);
  // The 336 block bits split as 82 + 254: the first 82 end the earlier slot, from bit 254 on, and
  // the rest start the later one.
  EXPECT_TRUE(std::equal(air.begin(), air.begin() + 82, earlier.begin() + 254));

  // An empty span leaves that slot alone.
  auto only_later = later_before;
  write_link_block(block, {}, only_later);
  EXPECT_EQ(only_later, later);
  std::vector<std::uint8_t> short_slot(300);
  // Empty means skip, but a span that is present and too short ends the process with this message.
  // The death test runs the call in a child process.
  EXPECT_DEATH(write_link_block(block, short_slot, {}), "shorter than 336 bits");
}

TEST(ReencodeLinkBlock, LearnsFieldsAndBodiesWithoutDuplicates) {
  std::mt19937 rng(9);
  const LinkData a = random_data(rng);
  const LinkData b = random_data(rng);
  const LinkBits air = link_air_bits(encode_link_block(a));

  LearnedLinkPatterns learned;
  reencode_link_block(learned, a, 3, false);
  reencode_link_block(learned, a, 3, false);
  ASSERT_EQ(learned.fields.size(), 1u);
  EXPECT_EQ(learned.fields[0].key, 3u);
  // The learned field is bits 256 to 271 of the scrambled block, 16 in all, and the body below is
  // everything from bit 82 on.
  EXPECT_TRUE(std::equal(air.begin() + 256, air.begin() + 272, learned.fields[0].bits.begin()));
  EXPECT_TRUE(learned.bodies.empty());

  // Already known field, full: the body is still learned.
  reencode_link_block(learned, a, 3, true);
  EXPECT_EQ(learned.fields.size(), 1u);
  ASSERT_EQ(learned.bodies.size(), 1u);
  EXPECT_TRUE(std::equal(air.begin() + 82, air.end(), learned.bodies[0].begin()));

  // A new key with the same data adds a field but no body, since bodies are compared by their bits
  // alone.
  reencode_link_block(learned, a, 4, true);
  EXPECT_EQ(learned.fields.size(), 2u);
  EXPECT_EQ(learned.bodies.size(), 1u);

  // Under an existing key, different bits still add a field: key and bits together tell fields
  // apart.
  reencode_link_block(learned, b, 4, true);
  EXPECT_EQ(learned.fields.size(), 3u);
  EXPECT_EQ(learned.bodies.size(), 2u);
}

// Two received slots carrying the block: the earlier slot's tail and the later slot's head.
struct SlotPair {
  Bytes earlier;
  Bytes later;
};

SlotPair slots_for(const LinkData& data, std::mt19937& rng) {
  const LinkBits air = link_air_bits(encode_link_block(data));
  // Both slots start as noise, so the part outside the block holds arbitrary bits, as a decoder
  // must expect.
  SlotPair s{Bytes(336), Bytes(336)};
  for (auto& b : s.earlier) b = static_cast<std::uint8_t>(rng() & 1);
  for (auto& b : s.later) b = static_cast<std::uint8_t>(rng() & 1);
  std::copy(air.begin(), air.begin() + 82, s.earlier.begin() + 254);
  std::copy(air.begin() + 82, air.end(), s.later.begin());
  return s;
}

TEST(DecodeLinkPayload, RecoversTheDataAndDescrambledSlots) {
  std::mt19937 rng(21);
  const LinkData data = random_data(rng);
  SlotPair s = slots_for(data, rng);
  const SlotPair clean = s;
  // Three byte-sized hits across the boundary, and upper bits that must be ignored.
  s.earlier[300] ^= 1;
  // The hits fall on block bits 46, 87 and 282, that is bytes 5, 10 and 35. Three different bytes
  // give the correction count of 3.
  s.later[5] ^= 1;
  s.later[200] ^= 1;
  s.later[100] |= 2;

  const auto got = decode_link_payload({s.earlier, 1000}, {s.later, 1384});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->data, data);
  EXPECT_EQ(got->corrected, 3u);
  const auto joined = joined_pn9_sequence();
  for (std::size_t p = 0; p < 336; ++p) {
    // The comparison uses the clean slots, so the returned bits must carry the repairs, and the
    // part outside the block must be descrambled too.
    ASSERT_EQ(got->first_slot_bits[p], clean.earlier[p] ^ joined[p]) << p;
    ASSERT_EQ(got->second_slot_bits[p], clean.later[p] ^ joined[p]) << p;
  }
}

TEST(DecodeLinkPayload, AcceptsOnlySlotsOneSlotApart) {
  std::mt19937 rng(22);
  const LinkData data = random_data(rng);
  const SlotPair s = slots_for(data, rng);
  struct Case {
    std::uint64_t earlier, later;
    bool ok;
  };
  // Slots count as neighbours at 384 positions apart, give or take 3. In the last row the distance
  // is right, yet adding 384 + 3 to the earlier position would wrap to 0, so the bounds cannot be
  // formed by plain addition.
  for (const Case c : {Case{1000, 1384, true}, Case{1000, 1387, true}, Case{1000, 1381, true},
                       Case{1000, 1388, false}, Case{1000, 1380, false}, Case{1000, 1000, false},
                       Case{1384, 1000, false}, Case{0, 384, true},
                       // (earlier + 384) wraps to 373: must not pass as one slot apart.
                       Case{~0ull - 10, 373, false}, Case{~0ull - 386, ~0ull - 2, true}}) {
    const auto got = decode_link_payload({s.earlier, c.earlier}, {s.later, c.later});
    EXPECT_EQ(got.has_value(), c.ok) << c.earlier << " -> " << c.later;
  }
  const Bytes short_later(s.later.begin(), s.later.end() - 1);
  EXPECT_FALSE(decode_link_payload({s.earlier, 1000}, {short_later, 1384}).has_value());
  const Bytes short_earlier(s.earlier.begin(), s.earlier.end() - 1);
  EXPECT_FALSE(decode_link_payload({short_earlier, 1000}, {s.later, 1384}).has_value());
  Bytes longer = s.later;
  longer.resize(400, 1);
  // Extra bits after the first 336 are tolerated; one bit fewer is refused for either slot.
  EXPECT_TRUE(decode_link_payload({s.earlier, 1000}, {longer, 1384}).has_value());
}

// The errors-and-erasures decoder written plainly, the slow way: syndromes by Horner's rule, the whole errata
// locator searched at every position, the corrected word's syndromes recomputed. The decoder takes shortcuts
// (syndromes given once per word, only the error locator searched, the final syndromes updated); it must decide
// and correct exactly as this does.
std::optional<std::uint64_t> plain_rs_decode(Bytes& word, unsigned nsym, std::span<const std::uint64_t> erasures) {
  using gf256::mul;
  const std::size_t n = word.size();
  // Captures the word by reference, so the second call, after the repairs, sees the corrected
  // bytes.
  auto syndromes = [&] {
    Bytes s(nsym);
    rs_syndromes(word, s);
    return s;
  };
  // Coefficients are stored lowest power first, the reverse of the order in the generator test
  // above.
  auto eval = [](const Bytes& p, std::uint8_t x) {
    std::uint8_t y = 0;
    for (std::size_t i = p.size(); i-- > 0;) y = static_cast<std::uint8_t>(mul(y, x) ^ p[i]);
    return y;
  };
  auto degree = [](const Bytes& p) {
    std::size_t d = p.size();
    while (d > 1 && p[d - 1] == 0) --d;
    return d - 1;
  };
  if (n > 255 || nsym == 0 || nsym >= n) return std::nullopt;
  const Bytes synd = syndromes();
  // Must come before the erasure checks: an intact word is accepted even with an unusable erasure
  // list.
  if (std::all_of(synd.begin(), synd.end(), [](std::uint8_t v) { return v == 0; })) return 0;
  const std::size_t f = erasures.size();
  if (f > nsym) return std::nullopt;
  for (auto pos : erasures)
    if (pos >= n) return std::nullopt;
  Bytes gamma(f + 1, 0);
  gamma[0] = 1;
  for (std::size_t e = 0; e < f; ++e) {
    // Byte 0 carries the highest power: for n = 42, position 0 maps to alpha^41 and position 41 to
    // alpha^0.
    const std::uint8_t x = gf256::alpha_pow(static_cast<unsigned>(n - 1 - erasures[e]));
    // Runs downwards so that gamma[i - 1] still holds its value from before this factor; upwards,
    // the factor would be applied more than once.
    for (std::size_t i = e + 1; i > 0; --i) gamma[i] ^= mul(x, gamma[i - 1]);
  }
  // Multiplying the syndromes by the erasure locator removes the erasures' share from entry f on,
  // leaving nsym - f values that depend on the unknown errors alone.
  Bytes forney(nsym, 0);
  for (std::size_t k = 0; k < nsym; ++k)
    for (std::size_t i = 0; i <= std::min(k, f); ++i) forney[k] ^= mul(gamma[i], synd[k - i]);
  // Berlekamp-Massey state: lambda is the current error locator, prev the one before the last
  // length change, b its discrepancy, and m the shift since then.
  Bytes lambda(nsym + 1, 0), prev(nsym + 1, 0);
  lambda[0] = prev[0] = 1;
  std::size_t big_l = 0, m = 1;
  std::uint8_t b = 1;
  for (std::size_t r = 0; r < nsym - f; ++r) {
    std::uint8_t d = forney[f + r];
    for (std::size_t i = 1; i <= big_l; ++i) d ^= mul(lambda[i], forney[f + r - i]);
    if (d == 0) {
      ++m;
      continue;
    }
    const std::uint8_t coef = gf256::div(d, b);
    // The copy is taken before the update, because a length change must keep the old locator as
    // prev.
    const Bytes saved = lambda;
    for (std::size_t i = 0; i + m <= nsym; ++i) lambda[i + m] ^= mul(coef, prev[i]);
    if (2 * big_l <= r) {
      big_l = r + 1 - big_l;
      prev = saved;
      b = d;
      m = 1;
    } else {
      ++m;
    }
  }
  // For nsym 12 and 4 erasures, 4 errors use exactly 12 and pass, while 5 would need 14.
  if (degree(lambda) != big_l || 2 * big_l + f > nsym) return std::nullopt;
  Bytes psi(big_l + f + 1, 0);
  for (std::size_t i = 0; i <= big_l; ++i)
    for (std::size_t j = 0; j <= f; ++j) psi[i + j] ^= mul(lambda[i], gamma[j]);
  Bytes omega(nsym, 0);
  for (std::size_t k = 0; k < nsym; ++k)
    for (std::size_t i = 0; i <= std::min(k, psi.size() - 1); ++i) omega[k] ^= mul(psi[i], synd[k - i]);
  Bytes dpsi(psi.size(), 0);
  // In a field of characteristic 2 the even terms of a derivative vanish, so odd coefficients move
  // down one place and the rest stay zero.
  for (std::size_t i = 1; i < psi.size(); i += 2) dpsi[i - 1] = psi[i];
  std::size_t roots = 0;
  std::uint64_t corrected = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const auto e = static_cast<unsigned>(n - 1 - i);
    const std::uint8_t x_inv = gf256::alpha_pow(255 - e);
    if (eval(psi, x_inv) != 0) continue;
    const std::uint8_t den = eval(dpsi, x_inv);
    // A repeated root makes the derivative zero, as when one position is erased twice, and no
    // magnitude can be computed.
    if (den == 0) return std::nullopt;
    const std::uint8_t num = eval(omega, x_inv);
    // A zero numerator means that an erased byte was right: it counts as a root below but not as a
    // correction.
    const std::uint8_t mag = num == 0 ? 0 : mul(gf256::alpha_pow(e), gf256::div(num, den));
    // Repairs are written before the last checks, so a refused word may be left altered and its
    // content must not be compared.
    word[i] ^= mag;
    ++roots;
    corrected += mag != 0;
  }
  // A shortfall means that the locator points at positions outside the word, which a shortened
  // code does not have.
  if (roots != degree(psi)) return std::nullopt;
  const Bytes after = syndromes();
  if (!std::all_of(after.begin(), after.end(), [](std::uint8_t v) { return v == 0; })) return std::nullopt;
  return corrected;
}

// Words at and beyond the decoder's reach, noise among them, with erasure sets of every kind (sorted, shuffled,
// repeated, on the errors, beside them): the same decision, the same count and the same word as the plain
// decoder; the link-block check from syndromes computed once gives what the check from the block gives.
TEST(RsDecode, DecidesAndCorrectsAsThePlainDecoder) {
  std::mt19937 rng(2026);
  std::size_t decoded = 0, refused = 0;
  for (const auto& [n, nsym] : {std::pair{42u, 12u}, std::pair{14u, 6u}, std::pair{255u, 32u}, std::pair{60u, 20u}}) {
    const RsCode code(n, nsym);
    for (int trial = 0; trial < 4000; ++trial) {
      Bytes word(n);
      if (trial % 4 != 3) {
        Bytes msg(code.k());
        for (auto& v : msg) v = static_cast<std::uint8_t>(rng());
        code.encode(msg, word);
        // Goes up to two errors past the limit: 0 to 8 for nsym 12.
        const std::size_t errs = rng() % (nsym / 2 + 3);
        for (auto p : positions(rng, std::min<std::size_t>(errs, n), n)) word[p] ^= static_cast<std::uint8_t>(1 + rng() % 255);
      } else {
        for (auto& v : word) v = static_cast<std::uint8_t>(rng());
      }
      // Up to nsym + 1 erasures, one too many at the top, drawn without regard to where the errors
      // are.
      std::vector<std::uint64_t> eras = positions(rng, rng() % (nsym + 2), n);
      if (trial % 5 == 0 && !eras.empty()) eras.push_back(eras.front());  // repeated
      if (trial % 2 == 0) std::sort(eras.begin(), eras.end());
      Bytes fast = word, plain = word;
      const auto got = rs_decode_in_place(fast, nsym, eras);
      const auto want = plain_rs_decode(plain, nsym, eras);
      ASSERT_EQ(got, want) << "RS(" << n << "," << n - nsym << ") trial " << trial;
      if (want) {
        ASSERT_EQ(fast, plain);
        ++decoded;
      } else {
        ++refused;
      }
      if (n == kLinkBlockBytes) {
        LinkBytes block;
        std::copy(word.begin(), word.end(), block.begin());
        const LinkBlock a = check_link_block(block, eras);
        const LinkBlock b = check_link_block(block, link_syndromes(block), eras);
        ASSERT_EQ(a.present, b.present);
        ASSERT_EQ(a.bytes, b.bytes);
        ASSERT_EQ(a.corrected, b.corrected);
        ASSERT_EQ(link_syndromes(block).zero, is_code_word(word, 12));
      }
    }
  }
  // Both outcomes are well represented.
  EXPECT_GT(decoded, 4000u);
  // Without these floors, the 16000 trials could all end one way and the agreement would prove
  // little.
  EXPECT_GT(refused, 4000u);
}

// Random inputs of every shape: no crash, and whatever comes out is a checked code word.
TEST(LinkFecFuzz, RandomInputsNeverCrashOrLie) {
  std::mt19937 rng(1234);
  for (int trial = 0; trial < 3000; ++trial) {
    LinkBytes block{};
    for (auto& b : block) b = static_cast<std::uint8_t>(rng());
    if (trial % 3 == 0) {
      block = encode_link_block(random_data(rng));
      for (unsigned k = rng() % 14; k > 0; --k) block[rng() % 42] ^= static_cast<std::uint8_t>(rng());
    }
    std::vector<std::uint64_t> eras(rng() % 16);
    // Positions reach 49, past the last byte 41, and may repeat.
    for (auto& e : eras) e = rng() % 50;
    const LinkBlock got = check_link_block(block, eras);
    if (got.present) {
      ASSERT_TRUE(is_code_word(got.bytes, 12));
      ASSERT_EQ(crc16(std::span(got.bytes).first(28)), (got.bytes[28] << 8) | got.bytes[29]);
    }

    // Lengths from 0 to 299 include the empty word and words above the 255-byte limit.
    const std::size_t n = rng() % 300;
    Bytes word(n);
    for (auto& b : word) b = static_cast<std::uint8_t>(rng());
    const unsigned nsym = static_cast<unsigned>(rng() % 40);
    const auto dec = rs_decode(word, nsym, eras);
    if (dec) {
      ASSERT_EQ(dec->bytes.size(), n);
      ASSERT_TRUE(is_code_word(dec->bytes, nsym));
    }

    Bytes a(rng() % 400), b(rng() % 400);
    for (auto& v : a) v = static_cast<std::uint8_t>(rng());
    for (auto& v : b) v = static_cast<std::uint8_t>(rng());
    // The later slot is placed 380 to 388 after this, covering the accepted distances and one
    // refused on each side.
    const std::uint64_t pos = rng();
    (void)decode_link_payload({a, pos}, {b, pos + 380 + rng() % 9});
  }
}

}  // namespace
}  // namespace orvek::tavel
