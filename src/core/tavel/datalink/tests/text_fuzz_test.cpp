// Mutated and random input through the LHA and text decoders, bounded by iteration count. Run under ASan in
// CI: any read outside a buffer, overflow or runaway loop shows up here.
#include <gtest/gtest.h>

#include <random>

#include "core/tavel/datalink/lha.h"
#include "core/tavel/datalink/tests/lha_fixture.h"
#include "core/tavel/datalink/notice_text.h"
#include "core/tavel/datalink/text.h"

namespace orvek::datalink {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Applies one to four random edits in place: a bit flip, an overwrite, a cut, an insertion or a
// deletion. The loop stops once a cut or deletion has emptied the buffer, because each case takes
// a remainder by b.size() and a zero size there would be a division by zero.
void mutate(Bytes& b, std::mt19937& rng) {
  const int ops = 1 + rng() % 4;
  for (int i = 0; i < ops && !b.empty(); ++i) {
    switch (rng() % 5) {
      case 0: b[rng() % b.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8)); break;
      case 1: b[rng() % b.size()] = static_cast<std::uint8_t>(rng()); break;
      // The new length is below the old one and can be 0.
      case 2: b.resize(rng() % b.size()); break;
      case 3: b.insert(b.begin() + rng() % b.size(), static_cast<std::uint8_t>(rng())); break;
      case 4: b.erase(b.begin() + rng() % b.size()); break;
    }
  }
}

// Whatever the decoders make of it must hold together.
void check_text(const Bytes& p) {
  if (const auto run = find_text_run(p)) {
    ASSERT_FALSE(run->fields.empty());
    ASSERT_LT(run->start, run->end);
    ASSERT_LE(run->end, p.size());
  }
  const auto st = decode_stamp_text(p);
  // Header and text come as a pair: both are set when a run was found, and neither otherwise.
  ASSERT_EQ(st.header.has_value(), st.text.has_value());
  const std::string t = decode_jis_text(p);
  ASSERT_LE(clip_text(t, 40).size(), t.size());
  // The result is dropped; the call is made so that the sanitizer sees it run on this text.
  significant_char_count(t);
}

TEST(DecoderFuzz, MutatedArchives) {
  // A constant seed makes mt19937 give the same sequence in each run, so a failing iteration can
  // be repeated.
  std::mt19937 rng(2024);
  const struct {
    const char* name;
    int iterations;
  } seeds[] = {{"notice_lv1.lzh", 3000}, {"big_64k.lzh", 60}};
  for (const auto& s : seeds) {
    const Bytes base = testing::lha_fixture(s.name);
    ASSERT_FALSE(base.empty()) << s.name;
    for (int i = 0; i < s.iterations; ++i) {
      Bytes m = base;
      mutate(m, rng);
      const auto r = check_lha_header(m);
      if (r.bytes) {
        ASSERT_EQ(r.bytes->size(), r.detail.original_size.value());
        ASSERT_LE(r.bytes->size(), kLhaMaxOriginalSize);
        ASSERT_FALSE(r.detail.error);
        check_text(*r.bytes);
      } else {
        ASSERT_TRUE(r.detail.error);
        ASSERT_FALSE(r.detail.crc_ok);
      }
      // A failed ASSERT inside check_text returns from that helper alone, so the loop has to ask
      // for the failure and stop itself.
      if (HasFatalFailure()) return;
    }
  }
}

TEST(DecoderFuzz, RandomStreams) {
  std::mt19937 rng(77);
  for (int i = 0; i < 2000; ++i) {
    Bytes b(rng() % 200);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    // About one stream in three asks for the largest permitted output, the rest for less than 4096
    // bytes. Whatever the size, the decoder must deliver exactly that many bytes or nothing.
    const std::uint32_t size = rng() % 3 == 0 ? kLhaMaxOriginalSize : rng() % 4096;
    const auto out = lha_decode(b, size);
    if (out) {
      ASSERT_EQ(out->size(), size);
    }
  }
}

TEST(DecoderFuzz, RandomTextPayloads) {
  std::mt19937 rng(5);
  const std::uint8_t likely[] = {0x00, 0x01, 0x03, 0x2A, 0x6B, 0xA9, 0xAA, 0xA4, 0xA2, 0x8E, 0xB1, 0x0D, 0x0A,
                                 0x30, 0x21, 0xFF};
  for (int i = 0; i < 3000; ++i) {
    Bytes p(rng() % 300);
    const bool biased = rng() % 2;
    for (auto& x : p) x = biased ? likely[rng() % std::size(likely)] : static_cast<std::uint8_t>(rng());
    check_text(p);
    std::vector<std::pair<std::uint8_t, ByteStatus>> pairs;
    for (auto x : p) pairs.push_back({x, static_cast<ByteStatus>(rng() % 3)});
    const auto runs = decode_text_runs(pairs);
    std::string joined;
    for (std::size_t k = 0; k < runs.runs.size(); ++k) {
      joined += runs.runs[k].text;
      if (k > 0) {
        // Neighbouring runs must differ in quality, which means that equal neighbours have been
        // merged.
        ASSERT_NE(runs.runs[k].quality, runs.runs[k - 1].quality);
      }
    }
    ASSERT_EQ(joined, runs.text);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace orvek::datalink
