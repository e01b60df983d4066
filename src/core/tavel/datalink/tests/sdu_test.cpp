/*
 * Drives sdu_push_segment with hand-built 28-byte words and checks when segments join into one
 * SDU. The header has 0x80 set on a first segment and 0x40 on a last one; its low six bits give
 * the segments still to come or, on a last segment, the length in bytes. Each test makes its own
 * SduState, because the state carries the buffer and the last position from one call to the next.
 * On a wrong countdown, downlink mode (false) keeps the buffer and common mode (true) drops it.
 */
#include "core/tavel/datalink/codes/sdu.h"

#include <gtest/gtest.h>

#include <numeric>
#include <random>
#include <vector>

namespace orvek::datalink {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A downlink word: byte 0 (slot nibble), address bytes, header h, 24 data bytes counting from `fill`.
Bytes down_word(std::uint8_t h, std::uint8_t fill, std::uint8_t byte0 = 0x30) {
  Bytes w(28);
  w[0] = byte0;
  w[1] = 0xA1;
  w[2] = 0xB2;
  w[3] = h;
  std::iota(w.begin() + 4, w.end(), fill);
  return w;
}

// A common word: header h, 27 data bytes counting from `fill`.
Bytes common_word(std::uint8_t h, std::uint8_t fill) {
  Bytes w(28);
  w[0] = h;
  std::iota(w.begin() + 1, w.end(), fill);
  return w;
}

// Gives the bytes a word with the same fill should yield: down_word(0x45, 0x80) contributes
// run(0x80, 5).
Bytes run(std::uint8_t from, std::size_t n) {
  Bytes b(n);
  std::iota(b.begin(), b.end(), from);
  return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(SduDownlink, ThreeSegmentsMakeOneSdu) {
  SduState st = make_sdu_state(false);
  // The headers read as first with two to come, middle with one to come, and last with 5 bytes, so
  // the SDU has 24 + 24 + 5 = 53 bytes. Only this word has 0x70 in byte 0, which shows that the
  // SDU takes byte 0 from its first segment.
  EXPECT_FALSE(sdu_push_segment(st, 1000, down_word(0x82, 0x00, 0x70)));
  EXPECT_FALSE(sdu_push_segment(st, 1384, down_word(0x01, 0x40)));
  const auto sdu = sdu_push_segment(st, 1768, down_word(0x45, 0x80));
  ASSERT_TRUE(sdu);
  EXPECT_EQ(sdu->bytes, cat({run(0x00, 24), run(0x40, 24), run(0x80, 5)}));
  EXPECT_EQ(sdu->bytes.size(), 53u);
  EXPECT_EQ(sdu->position, 1000u);
  EXPECT_EQ(sdu->byte0, 0x70);
  EXPECT_EQ(sdu->byte1, 0xA1);
  EXPECT_EQ(sdu->byte2, 0xB2);
  EXPECT_EQ(sdu->slot, 2) << "(7 + 11) mod 16";
  EXPECT_FALSE(st.active);
}

TEST(SduDownlink, SingleSegmentsAndLengths) {
  struct Case {
    std::uint8_t h;
    std::size_t len;
  };
  // 0xC0 sets the first and last bits together, so the low six bits are a length: 0xD8 - 0xC0 =
  // 24, all the data a downlink word holds.
  const Case cases[] = {{0xC0, 0}, {0xC5, 5}, {0xD8, 24}, {0xFF, 24} /* 63 clipped to D */};
  for (const auto& c : cases) {
    SduState st = make_sdu_state(false);
    const auto sdu = sdu_push_segment(st, 77, down_word(c.h, 0x10));
    ASSERT_TRUE(sdu) << int(c.h);
    EXPECT_EQ(sdu->bytes, run(0x10, c.len)) << int(c.h);
    EXPECT_EQ(sdu->position, 77u);
  }
}

TEST(SduDownlink, RepeatedMiddleSegmentKeepsTheBuffer) {
  SduState st = make_sdu_state(false);
  sdu_push_segment(st, 0, down_word(0x82, 0x00));
  sdu_push_segment(st, 384, down_word(0x01, 0x40));
  // After 0x01 only a last segment is due, so a second 0x01 is refused. The buffer stays at 2 * 24
  // = 48 bytes, and the word at 1152 is measured from 384.
  EXPECT_FALSE(sdu_push_segment(st, 768, down_word(0x01, 0x60))) << "wrong countdown";
  EXPECT_TRUE(st.active);
  EXPECT_EQ(st.buffer.size(), 48u);
  EXPECT_EQ(st.last_position, 384u) << "a refused word does not move the position";
  const auto sdu = sdu_push_segment(st, 1152, down_word(0x42, 0x80));
  ASSERT_TRUE(sdu);
  EXPECT_EQ(sdu->bytes, cat({run(0x00, 24), run(0x40, 24), run(0x80, 2)}));
}

TEST(SduDownlink, RangeAndOrderRules) {
  struct Case {
    const char* what;
    std::uint64_t second_position;
    bool completes;
  };
  // The reach is inclusive: 15360 is 40 steps of 384, and one position more breaks the message. A
  // position that does not advance breaks it too.
  const Case cases[] = {
      {"next slot", 10384, true},
      {"at the reach limit", 10000 + 15360, true},
      {"beyond the reach", 10000 + 15361, false},
      {"same position", 10000, false},
      {"earlier position", 9000, false},
  };
  for (const auto& c : cases) {
    SduState st = make_sdu_state(false);
    sdu_push_segment(st, 10000, down_word(0x81, 0x00));
    const auto sdu = sdu_push_segment(st, c.second_position, down_word(0x43, 0x50));
    EXPECT_EQ(sdu.has_value(), c.completes) << c.what;
    if (!c.completes) {
      EXPECT_FALSE(st.active) << c.what << ": an out-of-range segment discards the buffer";
    }
  }
}

TEST(SduDownlink, ContinuationWithoutStartAndNewStartDiscards) {
  SduState st = make_sdu_state(false);
  EXPECT_FALSE(sdu_push_segment(st, 0, down_word(0x01, 0)));
  EXPECT_FALSE(sdu_push_segment(st, 384, down_word(0x41, 0)));
  EXPECT_FALSE(st.active);

  sdu_push_segment(st, 1000, down_word(0x81, 0x00));
  sdu_push_segment(st, 1384, down_word(0x81, 0x20));  // a new first segment replaces the old
  const auto sdu = sdu_push_segment(st, 1768, down_word(0x41, 0x90));
  ASSERT_TRUE(sdu);
  EXPECT_EQ(sdu->position, 1384u);
  EXPECT_EQ(sdu->bytes, cat({run(0x20, 24), run(0x90, 1)}));
}

TEST(SduDownlink, LastSegmentBeforeTheCountdownEnds) {
  // Two segments announced; a last segment after the first is neither b nor c: kept in downlink mode.
  SduState st = make_sdu_state(false);
  sdu_push_segment(st, 0, down_word(0x82, 0x00));
  // A last segment fits only when one segment is left, and here two are, so none of its bytes are
  // added.
  EXPECT_FALSE(sdu_push_segment(st, 384, down_word(0x45, 0x00)));
  EXPECT_TRUE(st.active);
  EXPECT_EQ(st.buffer.size(), 24u);
}

Bytes addressed(Bytes w, std::uint8_t a1, std::uint8_t a2) {
  w[1] = a1;
  w[2] = a2;
  return w;
}

// A refusal by address leaves the buffer and position untouched, unlike one by range, which
// discards them. Address 0 on either side matches any other.
TEST(SduDownlink, ContinuationsOfAnotherAddressAreNotTaken) {
  struct Case {
    const char* what;
    std::uint8_t first1, first2;  // the first segment's address
    std::uint8_t next1, next2;    // the continuation's
    bool taken;
  };
  const Case cases[] = {
      {"the first segment's own address", 0x5F, 0x30, 0x5F, 0x30, true},
      {"address 0, any message", 0x5F, 0x30, 0x00, 0x00, true},
      {"another address", 0x5F, 0x30, 0x63, 0x86, false},
      {"one byte of the address differs", 0x5F, 0x30, 0x5F, 0x31, false},
      {"a first segment of address 0 takes any", 0x00, 0x00, 0x63, 0x86, true},
  };
  for (const auto& c : cases) {
    SduState st = make_sdu_state(false);
    sdu_push_segment(st, 1000, addressed(down_word(0x82, 0x00), c.first1, c.first2));
    EXPECT_FALSE(sdu_push_segment(st, 1384, addressed(down_word(0x01, 0x40), c.next1, c.next2)));
    EXPECT_TRUE(st.active) << c.what << ": the buffer stays";
    EXPECT_EQ(st.buffer.size(), c.taken ? 48u : 24u) << c.what;
    EXPECT_EQ(st.last_position, c.taken ? 1384u : 1000u) << c.what;
    // The last segment, in the first segment's address, completes whatever came between.
    const auto sdu = sdu_push_segment(st, 1768, addressed(down_word(c.taken ? 0x45 : 0x01, 0x80), c.first1, c.first2));
    if (c.taken) {
      ASSERT_TRUE(sdu) << c.what;
      EXPECT_EQ(sdu->bytes, cat({run(0x00, 24), run(0x40, 24), run(0x80, 5)})) << c.what;
      EXPECT_EQ(sdu->byte1, c.first1);
      EXPECT_EQ(sdu->byte2, c.first2);
    } else {
      // The third word was 0x01 in this case, the middle segment still due after 0x82, so the
      // buffer grows from 24 to 48 bytes and nothing completes yet.
      EXPECT_FALSE(sdu) << c.what;
      EXPECT_EQ(st.buffer.size(), 48u) << c.what << ": the message's own middle segment is still taken";
    }
  }
}

TEST(SduDownlink, AnotherMessagesLastSegmentAfterALostOneCompletesNothing) {
  // Two registrations in turn, each a first segment and a last one; the first message's last segment is
  // lost. The second message's last segment comes in range with the countdown that fits, but it is not
  // the first message's, so no SDU joins the two; the second message's own first segment had replaced the
  // buffer anyway when it was received.
  SduState st = make_sdu_state(false);
  // The other message's word comes 1536 positions later and the own one 1920, both inside the
  // reach of 15360, so the address alone decides between them.
  EXPECT_FALSE(sdu_push_segment(st, 3168 - 768, addressed(down_word(0x81, 0x00), 0x5F, 0x30)));
  EXPECT_FALSE(sdu_push_segment(st, 3168 + 768, addressed(down_word(0x47, 0x90), 0x63, 0x86)))
      << "first half of one train, second of another";
  EXPECT_TRUE(st.active);
  const auto own = sdu_push_segment(st, 3168 + 1152, addressed(down_word(0x47, 0x20), 0x5F, 0x30));
  ASSERT_TRUE(own);
  EXPECT_EQ(own->bytes, cat({run(0x00, 24), run(0x20, 7)}));
}

TEST(SduCommon, ConsecutiveSlotsOnly) {
  struct Case {
    std::uint64_t gap;
    bool completes;
  };
  // The gap must lie within 3 of 384, both ends included, so a missed slot (768) ends the message.
  const Case cases[] = {{384, true}, {381, true}, {387, true}, {380, false}, {388, false}, {390, false},
                        {768, false}};
  for (const auto& c : cases) {
    SduState st = make_sdu_state(true);
    EXPECT_FALSE(sdu_push_segment(st, 5000, common_word(0x81, 0x00)));
    const auto sdu = sdu_push_segment(st, 5000 + c.gap, common_word(0x4A, 0x60));
    ASSERT_EQ(sdu.has_value(), c.completes) << c.gap;
    if (sdu) {
      EXPECT_EQ(sdu->bytes, cat({run(0x00, 27), run(0x60, 10)}));
      EXPECT_EQ(sdu->position, 5000u);
      // A common word has no slot or address bytes, so these fields stay 0.
      EXPECT_EQ(sdu->byte0, 0);
      EXPECT_EQ(sdu->byte1, 0);
      EXPECT_EQ(sdu->slot, 0);
    } else {
      EXPECT_FALSE(st.active);
    }
  }
}

TEST(SduCommon, WrongCountdownDiscards) {
  SduState st = make_sdu_state(true);
  sdu_push_segment(st, 0, common_word(0x82, 0x00));
  // After 0x82 a countdown of 1 is due. 0x00 does not fit and empties the state, so the last
  // segment at 768 finds nothing to complete.
  EXPECT_FALSE(sdu_push_segment(st, 384, common_word(0x00, 0x00)));
  EXPECT_FALSE(st.active);
  EXPECT_FALSE(sdu_push_segment(st, 768, common_word(0x41, 0x00)));
}

TEST(SduCommon, SingleSegmentCarriesUpToTwentySevenBytes) {
  SduState st = make_sdu_state(true);
  const auto sdu = sdu_push_segment(st, 0, common_word(0xFF, 0x01));
  ASSERT_TRUE(sdu);
  EXPECT_EQ(sdu->bytes, run(0x01, 27));
}

TEST(SduInput, ShortAndRandomWords) {
  for (bool common : {false, true}) {
    SduState st = make_sdu_state(common);
    sdu_push_segment(st, 0, common ? common_word(0x81, 0) : down_word(0x81, 0));
    // But for its length, a common word of 0x41 bytes at this gap would complete the message, so
    // the size must be checked before the header is acted on.
    for (std::size_t n : {0u, 1u, 4u, 27u})
      EXPECT_FALSE(sdu_push_segment(st, 384, Bytes(n, 0x41))) << n;
    EXPECT_TRUE(st.active) << "a short word leaves the state alone";

    std::mt19937 rng(common ? 1 : 2);
    std::uint64_t pos = 0;
    for (int i = 0; i < 500; ++i) {
      Bytes w(28);
      for (auto& b : w) b = static_cast<std::uint8_t>(rng());
      // Gaps run from 380 to 389, so in common mode some fall inside the window of 381 to 387 and
      // some outside.
      pos += 380 + rng() % 10;
      const auto sdu = sdu_push_segment(st, pos, w);
      if (sdu) {
        // A six-bit countdown allows 63 segments after the first, so 64 words of 27 bytes bound
        // both modes.
        EXPECT_LE(sdu->bytes.size(), 64u * 27u);
      }
    }
  }
}

}  // namespace
}  // namespace orvek::datalink
