#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <vector>

#include "base/build_paths.h"
#include "qx_celp/stream.h"

namespace orvek::qxcelp {
namespace {

using Frame = std::array<uint8_t, kFrameBits>;

// A deterministic, varied frame: every field takes values across its range.
Frame test_frame(uint32_t n) {
  Frame f{};
  uint32_t x = 0x9e3779b9u * (n + 1);
  for (auto& b : f) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = x & 1;
  }
  return f;
}

struct Feed {
  McelpDecoder decoder;
  std::vector<int16_t> out;
  uint32_t next = 0;

  std::size_t good() {
    const Frame f = test_frame(next++);
    const std::size_t before = out.size();
    decode_frame(decoder, FrameBits(f), out);
    return out.size() - before;
  }
  std::size_t miss() {
    const std::size_t before = out.size();
    decode_frame(decoder, std::nullopt, out);
    return out.size() - before;
  }
  void start() {
    good();
    good();
    good();
  }
};

TEST(DecodeFrame, FreshDecoderIgnoresAMissingFrame) {
  Feed f;
  EXPECT_EQ(f.miss(), 0u);
  EXPECT_EQ(f.decoder.slot_count, 0u);
  EXPECT_FALSE(f.decoder.running);
}

TEST(DecodeFrame, StartsAfterTheThirdGoodFrameWithGapsConcealed) {
  Feed f;
  EXPECT_EQ(f.good(), 0u);
  EXPECT_EQ(f.good(), 0u);
  EXPECT_EQ(f.miss(), 0u);
  EXPECT_EQ(f.good(), 4 * kFrameSamples);
  EXPECT_TRUE(f.decoder.running);
  EXPECT_EQ(f.decoder.slot_count, 0u);
}

// The buffered start decodes exactly what decoding the same frames one by one would: frames in order, the
// gap concealed towards the frame after it.
TEST(DecodeFrame, BufferedStartEqualsDirectDecoding) {
  Feed f;
  f.good();
  f.good();
  f.miss();
  f.good();

  McelpDecoder direct;
  std::vector<int16_t> expected;
  auto decode = [&](uint32_t n) {
    const Frame frame = test_frame(n);
    for (const auto& half : unpack_frame(FrameBits(frame))) {
      for (int16_t v : decode_half_frame(direct, half)) expected.push_back(scale_output_sample(v));
    }
  };
  decode(0);
  decode(1);
  const Frame third = test_frame(2);
  conceal_frame(direct, 1, unpack_frame(FrameBits(third))[0], expected);
  decode(2);
  EXPECT_EQ(f.out, expected);
}

TEST(DecodeFrame, RunningGapLengths) {
  struct Case {
    int misses;
    std::size_t samples;
  };
  for (const Case& c : std::vector<Case>{{0, 1}, {1, 2}, {6, 7}, {7, 8}, {25, 26}}) {
    Feed f;
    f.start();
    for (int i = 0; i < c.misses; ++i) EXPECT_EQ(f.miss(), 0u);
    EXPECT_EQ(f.good(), c.samples * kFrameSamples) << c.misses;
  }
}

TEST(DecodeFrame, SevenMissesGiveSilenceThenAFreshDecode) {
  Feed f;
  f.start();
  for (int i = 0; i < 7; ++i) f.miss();
  const Frame next = test_frame(f.next);
  const std::size_t before = f.out.size();
  f.good();
  const std::vector<int16_t> got(f.out.begin() + before, f.out.end());
  for (std::size_t i = 0; i < 7 * kFrameSamples; ++i) ASSERT_EQ(got[i], 0) << i;

  McelpDecoder fresh;
  std::vector<int16_t> expected;
  for (const auto& half : unpack_frame(FrameBits(next))) {
    for (int16_t v : decode_half_frame(fresh, half)) expected.push_back(scale_output_sample(v));
  }
  EXPECT_EQ(std::vector<int16_t>(got.begin() + 7 * kFrameSamples, got.end()), expected);
}

TEST(DecodeFrame, TwentySixMissesStopTheDecoder) {
  Feed f;
  f.start();
  for (int i = 0; i < 26; ++i) EXPECT_EQ(f.miss(), 0u);
  EXPECT_FALSE(f.decoder.running);
  EXPECT_EQ(f.good(), 0u);
  EXPECT_EQ(f.good(), 0u);
  EXPECT_EQ(f.good(), 3 * kFrameSamples);
}

TEST(DecodeFrame, FullBufferDropsOldestGoodSlotAndFollowingMisses) {
  Feed f;
  f.good();
  for (int i = 0; i < 4; ++i) f.miss();
  f.good();
  EXPECT_EQ(f.decoder.slot_count, 6u);
  EXPECT_EQ(f.decoder.good_count, 2u);
  EXPECT_EQ(f.miss(), 0u);
  EXPECT_EQ(f.decoder.good_count, 1u);
  EXPECT_EQ(f.decoder.slot_count, 2u);  // the second good slot and the new miss
  EXPECT_EQ(f.decoder.startup[0].present, 1);
  EXPECT_EQ(f.decoder.startup[1].present, 0);
  // Good, miss, then the third good: 1 + 1 concealed + ... the second good starts over the count.
  EXPECT_EQ(f.good(), 0u);
  EXPECT_EQ(f.good(), 4 * kFrameSamples);
}

TEST(DecodeFrame, FullBufferOfOneGoodAndFiveMissesEmpties) {
  Feed f;
  f.good();
  for (int i = 0; i < 5; ++i) f.miss();
  EXPECT_EQ(f.decoder.slot_count, 6u);
  EXPECT_EQ(f.miss(), 0u);
  EXPECT_EQ(f.decoder.slot_count, 0u);
  EXPECT_EQ(f.decoder.good_count, 0u);
}

TEST(DecodeFrame, ResetKeepsStreamStateAndSeed) {
  Feed f;
  f.start();
  f.miss();
  f.good();  // one concealed frame draws from the generator
  const uint32_t seed = f.decoder.random_seed;
  EXPECT_NE(seed, 1u);
  reset_decoder(f.decoder);
  EXPECT_EQ(f.decoder.random_seed, seed);
  EXPECT_TRUE(f.decoder.running);
  EXPECT_EQ(f.decoder.codec.synthesis.previous_lsp, McelpDecoder().codec.synthesis.previous_lsp);
}

TEST(DecodeFrame, ConcealmentDrawsTwoNumbersPerHalfFrame) {
  auto xorshift = [](uint32_t x) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
  };
  McelpDecoder d;
  std::vector<int16_t> out;
  conceal_frame(d, 1, HalfFrameParams{}, out);
  uint32_t x = 1;
  for (int i = 0; i < 4; ++i) x = xorshift(x);
  EXPECT_EQ(d.random_seed, x);
  EXPECT_EQ(out.size(), kFrameSamples);
  conceal_frame(d, 0, HalfFrameParams{}, out);
  EXPECT_EQ(out.size(), kFrameSamples);
}

TEST(DecodeFrame, SameInputSameOutput) {
  Feed a, b;
  for (Feed* f : {&a, &b}) {
    f->start();
    f->miss();
    f->miss();
    f->good();
    for (int i = 0; i < 10; ++i) f->good();
  }
  EXPECT_EQ(a.out, b.out);
}

TEST(OutputScaling, RoundsHalfAwayAndStaysInRange) {
  struct Case {
    int16_t in;
    int16_t out;
  };
  for (const Case& c : std::vector<Case>{{32767, 23592}, {-32768, -23593}, {0, 0}, {1, 1}, {-1, -1}, {2, 1},
                                         {-2, -1}, {100, 72}, {-1000, -720}}) {
    EXPECT_EQ(scale_output_sample(c.in), c.out) << c.in;
  }
}

// The committed fixture holds frames encoded from synthetic speech, with a two-frame and an eight-frame gap
// (records of 0xff bytes). Its decoded speech is pinned sample for sample against speech_golden.pcm, which
// this decoder wrote itself (ORVEK_UPDATE_GOLDEN=1): it catches any change of output, not a wrong decode.
std::vector<int16_t> decode_fixture() {
  std::ifstream in(std::string(build_paths::source_dir) + "/src/qx_celp/tests/data/speech_frames.bin",
                   std::ios::binary);
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes.size() % kFrameBits, 0u);
  McelpDecoder d;
  std::vector<int16_t> out;
  for (std::size_t off = 0; off + kFrameBits <= bytes.size(); off += kFrameBits) {
    const FrameBits frame(bytes.data() + off, kFrameBits);
    const bool missing = std::all_of(frame.begin(), frame.end(), [](uint8_t b) { return b == 0xff; });
    decode_frame(d, missing ? std::nullopt : std::optional<FrameBits>(frame), out);
  }
  return out;
}

TEST(Golden, SpeechFixtureDecodesToCommittedOutput) {
  const std::vector<int16_t> got = decode_fixture();
  ASSERT_FALSE(got.empty());
  const std::string golden_path = std::string(build_paths::source_dir) + "/src/qx_celp/tests/data/speech_golden.pcm";
  if (std::getenv("ORVEK_UPDATE_GOLDEN")) {
    std::ofstream(golden_path, std::ios::binary)
        .write(reinterpret_cast<const char*>(got.data()), static_cast<std::streamsize>(got.size() * 2));
  }
  std::ifstream in(golden_path, std::ios::binary);
  std::vector<int16_t> golden(got.size() + 1);
  in.read(reinterpret_cast<char*>(golden.data()), static_cast<std::streamsize>(golden.size() * 2));
  golden.resize(static_cast<std::size_t>(in.gcount()) / 2);
  ASSERT_EQ(golden.size(), got.size());
  for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], golden[i]) << "sample " << i;
}

TEST(Golden, SpeechFixtureSoundsLikeSpeech) {
  const std::vector<int16_t> got = decode_fixture();
  double energy = 0;
  int clipped = 0;
  for (int16_t v : got) {
    energy += double(v) * v;
    clipped += (v >= 23592 || v <= -23593);
  }
  const double rms = std::sqrt(energy / got.size());
  // The fixture decodes to an rms of 1154; the window allows a tuned table, not a broken one.
  EXPECT_GT(rms, 1000.0);
  EXPECT_LT(rms, 1350.0);
  EXPECT_LT(clipped, static_cast<int>(got.size() / 100));
}

}  // namespace
}  // namespace orvek::qxcelp

namespace orvek::qxcelp {
namespace {

// Arbitrary bits, extreme frames (all ones: the longest lags and the last table rows) and gaps of every
// length: every call appends whole frames and the decoder stays in bounds.
TEST(DecodeFrame, ArbitraryInputKeepsWholeFrames) {
  McelpDecoder d;
  std::vector<int16_t> out;
  Frame ones;
  ones.fill(1);
  uint32_t x = 12345;
  for (int slot = 0; slot < 400; ++slot) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    const std::size_t before = out.size();
    if (x % 7 == 0) {
      for (int k = 0; k < static_cast<int>(x % 31); ++k) decode_frame(d, std::nullopt, out);
    } else {
      const Frame f = (x % 5 == 0) ? ones : test_frame(x);
      decode_frame(d, FrameBits(f), out);
    }
    EXPECT_EQ((out.size() - before) % kFrameSamples, 0u);
  }
  EXPECT_GT(out.size(), 100 * kFrameSamples);
}

}  // namespace
}  // namespace orvek::qxcelp
