/*
 * Checks the bit and byte helpers of the data-link codes against answers worked out by hand, and
 * packing also against a plain re-reading of random bits. Input bits come one per byte. Two
 * opposite orders are covered: packing takes the first bit as the lowest of its byte, while
 * numbers and hex digits take it as the highest, so a change to one order must not leak into the
 * other.
 */
#include "core/tavel/datalink/codes/bits.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "core/tavel/datalink/codes/word.h"

namespace orvek::datalink {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(PackBits, FirstBitIsLeastSignificant) {
  struct Case {
    Bytes bits;
    std::size_t start, count;
    Bytes packed;
  };
  // From offset 2 the bits are 1,0,1,1,1,1,0,0 and then 1, so the first byte is 1+4+8+16+32 = 0x3D
  // and the second 0x01. The output has `count` bytes however short the input is.
  const Case cases[] = {
      {{1, 0, 0, 0, 0, 0, 0, 0}, 0, 1, {0x01}},
      {{0, 0, 0, 0, 0, 0, 0, 1}, 0, 1, {0x80}},
      {{1, 1, 0, 1}, 0, 1, {0x0B}},                                  // past the end pads with 0
      {{1, 1, 0, 1}, 0, 3, {0x0B, 0x00, 0x00}},
      {{0, 0, 1, 0, 1, 1, 1, 1, 0, 0, 1}, 2, 2, {0x3D, 0x01}},       // from an offset
      {{0xFF, 0xFE, 0x03, 0x02}, 0, 1, {0x05}},                      // only bit 0 counts
      {{1, 1, 1}, 5, 2, {0x00, 0x00}},                               // start past the end
  };
  for (const auto& c : cases) EXPECT_EQ(pack_bits(c.bits, c.start, c.count), c.packed);
}

TEST(PackBits, HugeStartReadsZeros) {
  // All bits are 1, so an index that wrapped round from the huge start to 0 would show up as ones.
  const Bytes bits(16, 1);
  EXPECT_EQ(pack_bits(bits, SIZE_MAX - 3, 2), (Bytes{0, 0}));
  EXPECT_EQ(msb_value(bits, SIZE_MAX - 3, 16), 0u);
}

TEST(MsbFirst, FirstBitIsMostSignificant) {
  const Bytes bits{1, 0, 1, 1, 0, 0, 0, 1, 1};
  EXPECT_EQ(msb_value(bits, 0, 4), 0xBu);
  EXPECT_EQ(msb_value(bits, 1, 8), 0x63u);
  // Bits 6 to 8 are 0,1,1; with three zeros behind them they read 011000 = 0x18.
  EXPECT_EQ(msb_value(bits, 6, 6), 0x18u) << "three bits past the end read as 0";
  EXPECT_EQ(msb_value(bits, 0, 0), 0u);
  std::uint8_t out[2];
  pack_msb_bytes_into(bits, 0, out);
  EXPECT_EQ(out[0], 0xB1);
  EXPECT_EQ(out[1], 0x80);
}

TEST(BitsToHex, DigitsPerFourBits) {
  struct Case {
    Bytes bits;
    const char* hex;
  };
  // A last group of fewer than four bits is filled with zeros on the right: in "0a4" the final 01
  // becomes 0100.
  const Case cases[] = {
      {{1, 0, 1, 1}, "b"},
      {{1, 1, 1, 1, 1}, "f8"},
      {{}, ""},
      {{0, 0, 0, 0, 1, 0, 1, 0, 0, 1}, "0a4"},
      {{0xFF, 0x02, 0x03, 0x00}, "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(bits_to_hex(c.bits), c.hex);
}

TEST(BytesToHex, TwoLowerCaseDigitsPerByte) {
  EXPECT_EQ(bytes_to_hex(Bytes{0x0A, 0xFF}), "0aff");
  EXPECT_EQ(bytes_to_hex(Bytes{}), "");
  EXPECT_EQ(bytes_to_hex(Bytes{0x00, 0x9C, 0x10}), "009c10");
}

TEST(WordSlotNumber, HighNibblePlusElevenModSixteen) {
  EXPECT_EQ(word_slot_number(0x00), 11);
  EXPECT_EQ(word_slot_number(0x4F), 15);
  // 5 + 11 = 16 wraps to 0.
  EXPECT_EQ(word_slot_number(0x50), 0);
  EXPECT_EQ(word_slot_number(0xF3), 10);
}

TEST(LineCodeValue, CodesAndStationLookup) {
  const StationLookup table = [](std::uint8_t line, std::uint16_t code) -> std::optional<StationName> {
    if (line == 0x1A && code == 0x0102) return StationName{"東駅", "validated"};
    return std::nullopt;
  };
  struct Case {
    Bytes bytes;
    LineCodeValue want;
  };
  // The code is big-endian in bytes 1 and 2. When one byte follows the line, it is the value
  // itself: 7, not 0x0700. Further bytes show in the hex text but do not change the code or the
  // lookup.
  const Case cases[] = {
      {{0x1A, 0x00, 0x2C}, {44, std::nullopt, "1a002c", "0x1a", std::nullopt}},
      {{0x1A, 0x01, 0x02}, {0x0102, "validated", "1a0102", "0x1a", "東駅"}},
      {{0x1A, 0x01, 0x02, 0x99}, {0x0102, "validated", "1a010299", "0x1a", "東駅"}},
      {{0x1A, 0x07}, {7, std::nullopt, "1a07", "0x1a", std::nullopt}},
      {{0x05}, {0, std::nullopt, "05", "0x05", std::nullopt}},
      {{}, {0, std::nullopt, "", "0x00", std::nullopt}},
  };
  for (const auto& c : cases) EXPECT_EQ(line_code_value(table, c.bytes), c.want) << bytes_to_hex(c.bytes);
  EXPECT_EQ(line_code_value(nullptr, Bytes{0x1A, 0x01, 0x02}).station, std::nullopt) << "no tables loaded";
}

// Packing agrees with a direct reading of the bits for random sequences, starts and counts.
TEST(PackBits, MatchesDirectReadingOnRandomInput) {
  // The fixed seed repeats the same sequence on each run. Starts reach 47 and lengths 39, so a
  // window may lie wholly past the end.
  std::mt19937 rng(3);
  for (int n = 0; n < 200; ++n) {
    Bytes bits(rng() % 40);
    for (auto& b : bits) b = static_cast<std::uint8_t>(rng());
    const std::size_t start = rng() % 48, count = 1 + rng() % 6;
    const Bytes packed = pack_bits(bits, start, count);
    ASSERT_EQ(packed.size(), count);
    for (std::size_t i = 0; i < 8 * count; ++i) {
      const std::size_t at = start + i;
      const int want = at < bits.size() ? bits[at] & 1 : 0;
      ASSERT_EQ((packed[i / 8] >> (i % 8)) & 1, want) << "bit " << at;
    }
  }
}

}  // namespace
}  // namespace orvek::datalink
