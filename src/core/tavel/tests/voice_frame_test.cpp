/*
 * Tests the voice frame code from the bit level up to the pairing of slots. The first tests pin
 * down the puncture table, the check byte and the convolutional encoder, with libfec as an
 * independent decoder; later ones decode whole frames, repair the short link field and search for
 * the slot that belongs to another. A frame straddles two slots: its first 82 bits end the earlier
 * slot and the rest open the later one. Helpers build valid frames among random bits, and the
 * tests then flip chosen bits and compare what comes back. Generators have fixed seeds, so a
 * failure can be repeated.
 */
#include "core/tavel/codes/voice_frame.h"

extern "C" {
#include <fec.h>
}
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <set>
#include <vector>

#include "core/tavel/codes/link_fec.h"
#include "core/tavel/codes/scramble.h"

namespace orvek::tavel {
namespace {

using Payload = std::array<std::uint8_t, voice_payload_bits>;
using Uncoded = std::array<std::uint8_t, voice_uncoded_bits>;
using Slot = std::array<std::uint8_t, voice_slot_bits>;

template <std::size_t N>
std::array<std::uint8_t, N> random_bits(std::mt19937& rng) {
  std::array<std::uint8_t, N> a{};
  for (auto& b : a) b = static_cast<std::uint8_t>(rng() & 1U);
  return a;
}

// Two consecutive slots that together carry one frame, in earlier bits 254..335 and in the later
// slot from bit 0.
struct SlotPair {
  Slot earlier{};
  Slot later{};
};

// The random fill has to come before the frame is placed, as it would otherwise overwrite it. Each
// call draws new filler from rng, so two pairs with the same frame differ outside it.
SlotPair slots_for(const Uncoded& uncoded, const Payload& payload, std::mt19937& rng) {
  SlotPair s;
  s.earlier = random_bits<voice_slot_bits>(rng);  // fields outside the frame hold other traffic
  s.later = random_bits<voice_slot_bits>(rng);
  const auto w = encode_voice_frame(uncoded, payload);
  place_voice_frame(w, s.earlier, s.later);
  return s;
}

// Frame position f lives in the earlier slot for f < 82, else in the later one.
std::uint8_t& frame_bit(SlotPair& s, std::size_t f) { return f < 82 ? s.earlier[254 + f] : s.later[f - 82]; }

TEST(VoicePunctureTable, RuleGivesTheListedTable) {
  // step: first/second, -1 = punctured, as the air interface lists it.
  constexpr int listed[94][2] = {
      {41, 43},   {171, 169}, {42, -1},   {40, 170},  {168, 47},  {45, 175},  {173, 46},  {44, 174},  {172, 51},
      {49, 179},  {177, -1},  {50, 48},   {178, 176}, {55, 53},   {183, 181}, {54, 52},   {182, 180}, {59, 57},
      {187, -1},  {185, 58},  {56, 186},  {184, 63},  {61, 191},  {189, 62},  {60, 190},  {188, 67},  {65, -1},
      {195, 193}, {66, 64},   {194, 192}, {71, 69},   {199, 197}, {70, 68},   {198, 196}, {75, -1},   {73, 203},
      {201, 74},  {72, 202},  {200, 79},  {77, 207},  {205, 78},  {76, 206},  {204, -1},  {83, 81},   {211, 209},
      {82, 80},   {210, 208}, {87, 85},   {215, 213}, {86, 84},   {214, -1},  {212, 91},  {89, 219},  {217, 90},
      {88, 218},  {216, 95},  {93, 223},  {221, 94},  {92, -1},   {222, 220}, {99, 97},   {227, 225}, {98, 96},
      {226, 224}, {103, 101}, {231, 229}, {102, -1},  {100, 230}, {228, 107}, {105, 235}, {233, 106}, {104, 234},
      {232, 111}, {109, 239}, {237, -1},  {110, 108}, {238, 236}, {115, 113}, {243, 241}, {114, 112}, {242, 240},
      {119, 117}, {247, -1},  {245, 118}, {116, 246}, {244, 123}, {121, 251}, {249, 122}, {120, 250}, {248, 127},
      {125, -1},  {255, 253}, {126, 124}, {252, 254}};
  const auto& t = voice_puncture_table();
  std::set<int> used;
  for (std::size_t s = 0; s < voice_steps; ++s) {
    // The first output of a step is sent at each step; only the second is ever punctured.
    EXPECT_TRUE(t[s].first_sent);
    EXPECT_EQ(t[s].first, listed[s][0]) << "step " << s;
    EXPECT_EQ(t[s].second_sent, listed[s][1] >= 0) << "step " << s;
    if (t[s].second_sent) {
      EXPECT_EQ(t[s].second, listed[s][1]) << "step " << s;
    }
    used.insert(t[s].first);
    if (t[s].second_sent) used.insert(t[s].second);
  }
  std::set<int> expected;
  for (int p = 40; p < 128; ++p) expected.insert(p);
  for (int p = 168; p < 256; ++p) expected.insert(p);
  // The table sends 94 first and 82 second bits, 176 in all, and the expected set also has 2 * 88
  // = 176 members. Equal sets therefore mean that no position is used twice. The gaps, 0..39 and
  // 128..167, belong to the uncoded bits.
  EXPECT_EQ(used, expected);
}

TEST(VoiceCheck, PlacesTheCheckAroundThePayload) {
  Payload p{};
  // Empty payload: register stays 0, so c = 0x17 = 0001 0111.
  const auto info = voice_information_bits(p);
  EXPECT_EQ(voice_check(p), 0x17);
  // The check byte is split: its upper four bits lead, the 78 payload bits follow at 4..81, and
  // its lower four bits come at 82..85. Eight zeros at 86..93 finish the block and bring the
  // encoder back to state 0.
  EXPECT_EQ((std::vector<int>(info.begin(), info.begin() + 4)), (std::vector<int>{0, 0, 0, 1}));
  EXPECT_EQ((std::vector<int>(info.begin() + 82, info.end())), (std::vector<int>{0, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0}));
  // One 1 bit enters the reflected register: after the first bit reg = 0xD9, then 77 more shifts.
  p[0] = 1;
  std::uint8_t reg = 0xD9;
  // The remaining payload bits are 0, so the feedback depends on the register's low bit alone. The
  // mask 0x17 is applied once, after the last shift.
  for (int i = 1; i < 78; ++i) reg = static_cast<std::uint8_t>((reg & 1U) ? (reg >> 1) ^ 0xD9 : reg >> 1);
  EXPECT_EQ(voice_check(p), reg ^ 0x17);
}

TEST(VoiceEncode, FirstStepsFollowTheTaps) {
  VoiceInfoBits info{};
  // A single 1 followed by zeros makes each stream spell out its own polynomial. For 0x11D the
  // first stream reads 1, 0, 1, 1, 1, 0, 0, 0, 1 over steps 0 to 8.
  info[0] = 1;
  const auto out = voice_encode(info);
  // Impulse response: first stream 0x11D, second 0x1AF read from delay 0 upwards.
  for (std::size_t t = 0; t < 9; ++t) {
    EXPECT_EQ(out[2 * t], (voice_poly_first >> t) & 1U) << t;
    EXPECT_EQ(out[2 * t + 1], (voice_poly_second >> t) & 1U) << t;
  }
  // The code spans nine steps, so the 1 has left the register by now and the output must stay
  // zero.
  for (std::size_t t = 9; t < voice_steps; ++t) EXPECT_EQ(out[2 * t] | out[2 * t + 1], 0) << t;
}

// libfec's K=9 rate-1/2 code (polynomials 0x1AF then 0x11D) is the same code with the two outputs swapped.
// syms: its soft symbols per step (its first stream first); result: the 86 decided bits before the tail.
std::vector<std::uint8_t> libfec_decode(const std::array<unsigned char, 2 * voice_steps>& syms) {
  void* vp = create_viterbi29(voice_steps);
  EXPECT_NE(vp, nullptr);
  // A copy is needed because libfec takes a pointer to non-const symbols while syms is const.
  auto in = syms;
  // Start state 0 here and end state 0 in the chainback match an encoder that starts empty and is
  // flushed by the eight tail zeros. Other states would spoil the decisions near the ends.
  init_viterbi29(vp, 0);
  update_viterbi29_blk(vp, in.data(), voice_steps);
  std::array<unsigned char, 12> data{};
  // Asks for 94 - 8 = 86 bits, leaving out the tail. They fill 11 of the 12 bytes, with the first
  // bit in the most significant place of byte 0.
  chainback_viterbi29(vp, data.data(), voice_steps - 8, 0);
  delete_viterbi29(vp);
  std::vector<std::uint8_t> bits(voice_steps - 8);
  for (std::size_t i = 0; i < bits.size(); ++i) bits[i] = (data[i / 8] >> (7 - i % 8)) & 1U;
  return bits;
}

// Its decoder must take our encoder's output back to the information bits, punctured bits given as erasures.
TEST(VoiceEncode, AgreesWithLibfecViterbi29) {
  std::mt19937 rng(11);
  for (int trial = 0; trial < 20; ++trial) {
    const auto info = voice_information_bits(random_bits<voice_payload_bits>(rng));
    const auto coded = voice_encode(info);
    const bool punctured = trial % 2 == 1;
    std::array<unsigned char, 2 * voice_steps> syms{};
    for (std::size_t t = 0; t < voice_steps; ++t) {
      // The two outputs of each step trade places to suit libfec's polynomial order. A symbol of 0
      // is a sure 0 and 255 a sure 1.
      syms[2 * t] = coded[2 * t + 1] ? 255 : 0;
      syms[2 * t + 1] = coded[2 * t] ? 255 : 0;
      // The value 128 lies midway between 0 and 255 and favours neither bit, so it stands for an
      // erasure. Only the second output can be missing, and after the swap that is libfec's first.
      if (punctured && !voice_puncture_table()[t].second_sent) syms[2 * t] = 128;
    }
    EXPECT_EQ(libfec_decode(syms), std::vector<std::uint8_t>(info.begin(), info.end() - 8)) << "trial " << trial;
  }
}

TEST(VoiceViterbi, DecisionsMatchLibfecOnNoisyFrames) {
  std::mt19937 rng(12);
  const auto& table = voice_puncture_table();
  for (int trial = 0; trial < 30; ++trial) {
    auto w = encode_voice_frame(random_bits<voice_uncoded_bits>(rng), random_bits<voice_payload_bits>(rng));
    // 5 flips among sent bits: well inside the code's reach, so both decoders find the sent sequence.
    for (int k = 0; k < 5; ++k) w[table[rng() % voice_steps].first] ^= 1U;
    const auto ours = viterbi_decode_voice(w);
    std::array<unsigned char, 2 * voice_steps> syms{};
    for (std::size_t t = 0; t < voice_steps; ++t) {
      syms[2 * t] = table[t].second_sent ? (w[table[t].second] ? 255 : 0) : 128;
      syms[2 * t + 1] = w[table[t].first] ? 255 : 0;
    }
    EXPECT_EQ(libfec_decode(syms), std::vector<std::uint8_t>(ours.begin(), ours.end() - 8)) << "trial " << trial;
  }
}

TEST(DecodeVoiceFrame, AllZeroSlotsAreSilenceWithoutAGoodCheck) {
  const Slot zero{};
  const auto f = decode_voice_frame(zero, zero, false);
  EXPECT_TRUE(f.all_zero);
  // Zeros form a valid code word, hence no errors, but the check byte they carry is 0 whereas an
  // all-zero payload requires 0x17.
  EXPECT_FALSE(f.header_ok);
  EXPECT_EQ(f.errors, 0U);
  EXPECT_EQ(f.coded_bits, Payload{});
}

TEST(DecodeVoiceFrame, CleanFrameDecodesAndSpreadFlipsAreCounted) {
  std::mt19937 rng(21);
  const auto payload = random_bits<voice_payload_bits>(rng);
  const auto uncoded = random_bits<voice_uncoded_bits>(rng);
  auto s = slots_for(uncoded, payload, rng);
  const auto clean = decode_voice_frame(s.earlier, s.later, false);
  EXPECT_EQ(clean.errors, 0U);
  EXPECT_TRUE(clean.header_ok);
  EXPECT_FALSE(clean.all_zero);
  EXPECT_EQ(clean.coded_bits, payload);
  EXPECT_EQ(clean.uncoded_bits, uncoded);

  const auto& table = voice_puncture_table();
  // These steps send frame positions 40, 187, 73, 89, 105 and 121. Of them, 40 and 73 lie in the
  // earlier slot, the others in the later. They are at least 15 steps apart, more than the nine
  // steps the code spans, so the errors hardly interact and can be corrected one by one.
  for (std::size_t step : {3, 18, 35, 52, 69, 86}) frame_bit(s, table[step].first) ^= 1U;  // both slots hit
  const auto noisy = decode_voice_frame(s.earlier, s.later, false);
  EXPECT_EQ(noisy.errors, 6U);
  EXPECT_TRUE(noisy.header_ok);
  EXPECT_EQ(noisy.coded_bits, payload);
  EXPECT_EQ(noisy.uncoded_bits, uncoded);
}

TEST(DecodeVoiceFrame, UncodedBitsPassStraightThrough) {
  std::mt19937 rng(22);
  const auto payload = random_bits<voice_payload_bits>(rng);
  const auto uncoded = random_bits<voice_uncoded_bits>(rng);
  // The first and last position of both uncoded blocks.
  for (std::size_t f : {0, 39, 128, 167}) {
    auto s = slots_for(uncoded, payload, rng);
    frame_bit(s, f) ^= 1U;
    const auto d = decode_voice_frame(s.earlier, s.later, false);
    auto expect = uncoded;
    // The second block starts at frame position 128 and is stored right after the 40 bits of the
    // first: 128 - 88 = 40 and 167 - 88 = 79.
    expect[f < 40 ? f : f - 88] ^= 1U;
    EXPECT_EQ(d.uncoded_bits, expect) << f;
    // Uncoded bits have no redundancy, so a wrong one goes through unnoticed and is not counted as
    // an error.
    EXPECT_EQ(d.errors, 0U) << f;
    EXPECT_EQ(d.coded_bits, payload) << f;
  }
}

TEST(DecodeVoiceFrame, LaterSlotTailOnlyReachesTheShortLink) {
  std::mt19937 rng(23);
  const auto payload = random_bits<voice_payload_bits>(rng);
  const auto uncoded = random_bits<voice_uncoded_bits>(rng);
  auto s = slots_for(uncoded, payload, rng);
  const auto before = decode_voice_frame(s.earlier, s.later, false);
  for (std::size_t i = 174; i < 336; ++i) s.later[i] ^= 1U;  // frame bits 256..335 and the later slot's own tail
  for (std::size_t i = 0; i < 254; ++i) s.earlier[i] ^= 1U;
  // Each bit outside the frame's used ranges, earlier 254..335 and later 0..173, is now inverted,
  // so a result that changed would show a read from the wrong place.
  const auto after = decode_voice_frame(s.earlier, s.later, false);
  EXPECT_EQ(after.errors, before.errors);
  EXPECT_EQ(after.coded_bits, before.coded_bits);
  EXPECT_EQ(after.uncoded_bits, before.uncoded_bits);
}

TEST(DecodeVoiceFrame, OnlyTheLowestBitOfEachByteCounts) {
  std::mt19937 rng(24);
  auto s = slots_for(random_bits<voice_uncoded_bits>(rng), random_bits<voice_payload_bits>(rng), rng);
  const auto plain = decode_voice_frame(s.earlier, s.later, false);
  // Setting upper bits leaves bit 0 as it was. The two slots get different patterns, so a decoder
  // that compared whole bytes would see 0xF0 or 0x10 as a 1.
  for (auto& b : s.earlier) b = static_cast<std::uint8_t>(b | 0xF0);
  for (auto& b : s.later) b = static_cast<std::uint8_t>(b | 0x10);
  const auto masked = decode_voice_frame(s.earlier, s.later, false);
  EXPECT_EQ(masked.errors, plain.errors);
  EXPECT_EQ(masked.coded_bits, plain.coded_bits);
  EXPECT_EQ(masked.uncoded_bits, plain.uncoded_bits);
}

// A short link field: 6 payload bytes, their CRC-16 high byte first, 6 Reed-Solomon parity bytes.
std::array<std::uint8_t, short_link_bits> short_link_field(const std::array<std::uint8_t, 6>& payload) {
  std::array<std::uint8_t, 8> msg{};
  std::copy(payload.begin(), payload.end(), msg.begin());
  // The CRC has to be in the message before the Reed-Solomon step, because the parity covers the
  // CRC bytes as well.
  const auto crc = crc16(std::span<const std::uint8_t>(payload));
  msg[6] = static_cast<std::uint8_t>(crc >> 8);
  msg[7] = static_cast<std::uint8_t>(crc & 0xFF);
  std::array<std::uint8_t, 14> word{};
  RsCode(14, 6).encode(msg, word);
  std::array<std::uint8_t, short_link_bits> bits{};
  // Each byte is sent least significant bit first: 0x12 becomes 0, 1, 0, 0, 1, 0, 0, 0. Bit 8b + i
  // of the field is thus bit i of byte b.
  for (std::size_t i = 0; i < short_link_bits; ++i) bits[i] = (word[i / 8] >> (i % 8)) & 1U;
  return bits;
}

TEST(ShortLink, DecodesRepairsAndChecks) {
  const auto field = short_link_field({0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC});
  auto clean = decode_short_link(field);
  ASSERT_TRUE(clean);
  EXPECT_EQ(clean->corrected, 0U);
  EXPECT_EQ(clean->bits, field);

  auto bad = field;
  // Six parity bytes can correct 6 / 2 = 3 wrong bytes, however many bits are wrong within each.
  for (std::size_t byte : {0, 5, 13}) bad[8 * byte + 3] ^= 1U;  // three byte errors: within RS(14,8)
  auto fixed = decode_short_link(bad);
  ASSERT_TRUE(fixed);
  EXPECT_EQ(fixed->corrected, 3U);
  EXPECT_EQ(fixed->bits, field);

  auto worse = bad;
  worse[8 * 9] ^= 1U;  // four byte errors: beyond it
  EXPECT_FALSE(decode_short_link(worse));
}

TEST(ShortLink, ACodeWordWithAWrongCrcIsAbsent) {
  std::array<std::uint8_t, 8> msg{1, 2, 3, 4, 5, 6, 0, 0};  // CRC bytes left 0
  std::array<std::uint8_t, 14> word{};
  // The parity is computed over the wrong CRC, so this is a proper code word without byte errors,
  // and only the CRC comparison can reject it.
  RsCode(14, 6).encode(msg, word);
  std::array<std::uint8_t, short_link_bits> bits{};
  for (std::size_t i = 0; i < short_link_bits; ++i) bits[i] = (word[i / 8] >> (i % 8)) & 1U;
  EXPECT_FALSE(decode_short_link(bits));
}

TEST(ShortLink, VoiceFrameReportsItOnlyWhenAsked) {
  std::mt19937 rng(31);
  auto s = slots_for(random_bits<voice_uncoded_bits>(rng), random_bits<voice_payload_bits>(rng), rng);
  auto field = short_link_field({9, 8, 7, 6, 5, 4});
  // Damages bytes 2 and 11, one bit in each, hence two corrections below.
  field[8 * 2] ^= 1U;
  field[8 * 11 + 7] ^= 1U;
  std::copy(field.begin(), field.end(), s.later.begin() + short_link_first_bit);
  EXPECT_EQ(decode_voice_frame(s.earlier, s.later, true).link_corrections, std::optional<std::uint8_t>(2));
  // An empty result means either that the field was not asked for or that it could not be decoded;
  // the caller must remember which.
  EXPECT_EQ(decode_voice_frame(s.earlier, s.later, false).link_corrections, std::nullopt);
  // Bits 0 and 40 of the field lie in bytes 0 and 5, which brings the damaged bytes from two to
  // four.
  s.later[short_link_first_bit] ^= 1U;
  s.later[short_link_first_bit + 40] ^= 1U;  // four byte errors
  EXPECT_EQ(decode_voice_frame(s.earlier, s.later, true).link_corrections, std::nullopt);
}

TEST(RepairShortLink, RescramblesTheCorrectedFieldAndCopiesTheRest) {
  std::mt19937 rng(41);
  const auto joined = joined_pn9_sequence();
  const auto field = short_link_field({0xA0, 0x0B, 0xC0, 0x0D, 0xE0, 0x0F});
  std::vector<std::uint8_t> raw(400);
  for (auto& b : raw) b = static_cast<std::uint8_t>(rng() & 1U);
  // The field sits at slot bits 142 onwards and is sent scrambled, so it is combined here with the
  // sequence bits of the same positions. Using the sequence from its start would not match.
  for (std::size_t i = 0; i < short_link_bits; ++i) raw[142 + i] = field[i] ^ joined[142 + i];
  // Taken before the flips, as this is what the repair must restore.
  const auto sent = raw;
  // Field bits 17 and 100 lie in bytes 2 and 12, so two bytes need correcting.
  raw[142 + 17] ^= 1U;
  raw[142 + 100] ^= 1U;
  raw[370] = 3;  // beyond the slot: copied as it is
  const auto r = repair_short_link(raw);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->corrected, 2U);
  ASSERT_EQ(r->bits.size(), 400U);
  auto expect = sent;
  expect[370] = 3;
  EXPECT_EQ(r->bits, expect);
}

TEST(RepairShortLink, NeedsAWholeSlotAndAGoodField) {
  // One bit short of a slot.
  EXPECT_FALSE(repair_short_link(std::vector<std::uint8_t>(335, 0)));
  EXPECT_FALSE(repair_short_link(std::vector<std::uint8_t>(336, 0)));  // all-zero field fails its CRC
}

struct PartnerFixture {
  DescrambledCandidate later;
  std::vector<DescrambledCandidate> earlier;
};

// Earlier candidates carrying the same frame start with `flips[k]` wrong sent bits each.
PartnerFixture partner_fixture(const std::vector<int>& flips) {
  std::mt19937 rng(51);
  const auto w = encode_voice_frame(random_bits<voice_uncoded_bits>(rng), random_bits<voice_payload_bits>(rng));
  PartnerFixture fx;
  fx.later.index = 7;
  // One shared base makes the earlier candidates identical apart from their flips, so only the
  // error count can decide between them.
  Slot base = random_bits<voice_slot_bits>(rng);
  place_voice_frame(w, base, fx.later.bits);
  const auto& table = voice_puncture_table();
  std::vector<std::uint16_t> early_sent;  // sent positions that lie in the earlier slot
  for (const auto& row : table) {
    if (row.first < 82) early_sent.push_back(row.first);
    if (row.second_sent && row.second < 82) early_sent.push_back(row.second);
  }
  std::sort(early_sent.begin(), early_sent.end());
  for (std::size_t k = 0; k < flips.size(); ++k) {
    DescrambledCandidate c;
    // Indices start at 10 so that a result holding a list position instead of the candidate's
    // index would be noticed.
    c.index = 10 + k;
    c.bits = base;
    // The sorted list holds frame positions 40..81, so the flips fall on 40, 46, 52 and so on.
    // With 42 entries and a stride of 6 there is room for at most seven flips; an eighth would
    // read past the end.
    for (int i = 0; i < flips[k]; ++i) c.bits[254 + early_sent[static_cast<std::size_t>(6 * i)]] ^= 1U;
    fx.earlier.push_back(c);
  }
  return fx;
}

TEST(FindVoicePartner, PicksTheFewestErrorsAndKeepsTheFirstOnTies) {
  auto fx = partner_fixture({3, 2, 2});
  for (const auto& c : fx.earlier) ASSERT_TRUE(decode_voice_frame(c.bits, fx.later.bits, false).header_ok);
  EXPECT_EQ(decode_voice_frame(fx.earlier[1].bits, fx.later.bits, false).errors, 2U);
  const auto r = find_voice_partner(fx.earlier, fx.later, false);
  ASSERT_TRUE(r);
  // Candidates 11 and 12 both have two errors, and the one listed first wins. Candidate 10 loses
  // with three although it comes earlier.
  EXPECT_EQ(r->earlier_index, 11U);
  EXPECT_EQ(r->later_index, 7U);
}

TEST(FindVoicePartner, RejectsTooManyErrorsAndEmptyLists) {
  auto fx = partner_fixture({7});
  const auto f = decode_voice_frame(fx.earlier[0].bits, fx.later.bits, false);
  ASSERT_EQ(f.errors, 7U);
  // The check is still good with seven errors, so the refusal below is due to the error count
  // alone.
  ASSERT_TRUE(f.header_ok);
  EXPECT_FALSE(find_voice_partner(fx.earlier, fx.later, false));
  EXPECT_FALSE(find_voice_partner({}, fx.later, false));
}

TEST(FindVoicePartner, SilenceDoesNotQualify) {
  DescrambledCandidate later{3, {}};
  const std::vector<DescrambledCandidate> earlier{{0, {}}};
  // By error count alone this pair would be the best possible, since zeros decode with none; the
  // failed check has to keep it out.
  EXPECT_FALSE(find_voice_partner(earlier, later, false));
}

}  // namespace
}  // namespace orvek::tavel
