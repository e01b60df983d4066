/*
 * Checks how unpack_frame maps a frame of 158 bytes, one bit per byte, onto the parameters of two
 * half frames. The tests start from uniform frames, then set single bits to pin down the positions
 * and bit order of the fields, and last sweep all positions to see which half responds. A default
 * HalfFrameParams serves as the picture of a half that read no set bit, so the tests rely on its
 * fields being zero.
 */
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <vector>

#include "qx_celp/bits.h"

namespace orvek::qxcelp {
namespace {

using Frame = std::array<uint8_t, kFrameBits>;

std::array<HalfFrameParams, 2> unpack(const Frame& f) { return unpack_frame(std::span<const uint8_t, kFrameBits>(f)); }

TEST(Unpack, ZeroFrameGivesZeroIndicesInBothHalves) {
  const auto halves = unpack(Frame{});
  EXPECT_EQ(halves[0], HalfFrameParams{});
  EXPECT_EQ(halves[1], HalfFrameParams{});
}

TEST(Unpack, OnlyTheLowestBitOfEachByteCounts) {
  // 0xfe sets every bit but the lowest, so it must read as zero. With 0xff the fields show their
  // widths: 32, 7 and 5 bits give 0xffffffff, 127 and 31.
  Frame f;
  f.fill(0xfe);
  EXPECT_EQ(unpack(f)[0], HalfFrameParams{});
  f.fill(0xff);
  const auto halves = unpack(f);
  EXPECT_EQ(halves[1].fixed_codebook_word, 0xffffffffu);
  EXPECT_EQ(halves[1].lsf_index1, 127);
  EXPECT_EQ(halves[0].relative_pitch_index, 31);
}

struct FieldCase {
  const char* name;
  int half;
  std::vector<int> bits;  // most significant first
  std::function<uint32_t(const HalfFrameParams&)> get;
};

// Each field is read back from exactly its own bits, in order: a single set bit at every position must give
// the matching power of two, and no other field may see it.
TEST(Unpack, EveryFieldReadsItsBitsMostSignificantFirst) {
  const auto fcb1 = [](const HalfFrameParams& p) { return p.fixed_codebook_word & 0xffff; };
  const auto fcb2 = [](const HalfFrameParams& p) { return p.fixed_codebook_word >> 16; };
  // The twelve first-half entries name 79 different positions, half of the frame. In the
  // second-half entries, positions that were below 80 lie 20 further on and the rest 39: 47
  // becomes 67 and 98 becomes 137.
  const std::vector<FieldCase> cases = {
      {"fcb1", 0, {98, 99, 47, 45, 6, 4, 46, 44, 11, 9, 51, 49, 10, 8, 50, 48}, fcb1},
      {"fcb2", 0, {110, 111, 55, 53, 14, 12, 54, 52, 19, 17, 59, 57, 18, 16, 58, 56}, fcb2},
      {"gain a1", 0, {100, 101, 102}, [](const HalfFrameParams& p) { return p.gain_index_a[0]; }},
      {"gain a2", 0, {112, 113, 114}, [](const HalfFrameParams& p) { return p.gain_index_a[1]; }},
      {"gain b1", 0, {103, 104, 105, 106}, [](const HalfFrameParams& p) { return p.gain_index_b[0]; }},
      {"gain b2", 0, {115, 116, 117, 118}, [](const HalfFrameParams& p) { return p.gain_index_b[1]; }},
      {"switch", 0, {80}, [](const HalfFrameParams& p) { return p.predictor_switch; }},
      {"lsf1", 0, {81, 82, 83, 84, 85, 86, 87}, [](const HalfFrameParams& p) { return p.lsf_index1; }},
      {"lsf2", 0, {88, 89, 90, 91, 3, 1}, [](const HalfFrameParams& p) { return p.lsf_index2; }},
      {"lsf3", 0, {43, 41, 2, 0, 42, 40}, [](const HalfFrameParams& p) { return p.lsf_index3; }},
      {"pitch", 0, {92, 93, 94, 95, 96, 97, 7, 5}, [](const HalfFrameParams& p) { return p.pitch_index; }},
      {"relative", 0, {107, 108, 109, 15, 13}, [](const HalfFrameParams& p) { return p.relative_pitch_index; }},
      // The second half frame's worked positions.
      {"lsf1 second", 1, {120, 121, 122, 123, 124, 125, 126}, [](const HalfFrameParams& p) { return p.lsf_index1; }},
      {"lsf3 second", 1, {63, 61, 22, 20, 62, 60}, [](const HalfFrameParams& p) { return p.lsf_index3; }},
      {"fcb1 second", 1, {137, 138, 67, 65, 26, 24, 66, 64, 31, 29, 71, 69, 30, 28, 70, 68}, fcb1},
  };
  for (const auto& c : cases) {
    for (std::size_t k = 0; k < c.bits.size(); ++k) {
      Frame f{};
      f[c.bits[k]] = 1;
      const auto halves = unpack(f);
      // The first listed bit carries the highest weight: bit 81 of the seven-bit lsf1 must give
      // 64, and bit 87 must give 1.
      EXPECT_EQ(c.get(halves[c.half]), 1u << (c.bits.size() - 1 - k)) << c.name << " bit " << c.bits[k];
      EXPECT_EQ(halves[1 - c.half], HalfFrameParams{}) << c.name << " leaks into the other half";
    }
  }
}

// The two half frames together use every one of the 158 bits exactly once.
TEST(Unpack, EveryBitBelongsToExactlyOneHalf) {
  for (std::size_t bit = 0; bit < kFrameBits; ++bit) {
    Frame f{};
    f[bit] = 1;
    const auto halves = unpack(f);
    const bool first = !(halves[0] == HalfFrameParams{});
    const bool second = !(halves[1] == HalfFrameParams{});
    EXPECT_NE(first, second) << "bit " << bit;
    // The first half owns 20 + 20 + 39 = 79 positions, which leaves the other 79 to the second.
    const bool first_range = bit < 20 || (bit >= 40 && bit < 60) || (bit >= 80 && bit < 119);
    EXPECT_EQ(first, first_range) << "bit " << bit;
  }
}

}  // namespace
}  // namespace orvek::qxcelp
