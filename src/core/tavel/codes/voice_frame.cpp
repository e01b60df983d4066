/*
 * Encodes and decodes voice frames spread over two slots, and repairs the short link field of a
 * slot. A payload gets check bits and a zero tail, passes through a convolutional code with two
 * output bits per step, and is punctured and interleaved around 80 uncoded bits. Decoding gathers
 * the frame from both slots, runs a Viterbi search, tests the check bits and encodes the result
 * again to count channel errors. Both directions share one puncture table and one symbol function,
 * so a change there affects both. The partner search ranks earlier slots by that error count.
 */
#include "core/tavel/codes/voice_frame.h"

#include <bit>

#include "base/invariant.h"
#include "core/tavel/codes/link_fec.h"
#include "core/tavel/codes/scramble.h"

namespace orvek::tavel {
namespace {

constexpr unsigned parity(unsigned v) { return static_cast<unsigned>(std::popcount(v)) & 1U; }

// Trellis symbol of encoder register r (9 bits): first bit + 2 * second bit.
constexpr unsigned voice_symbol(unsigned r) {
  return parity(r & voice_poly_first) | (parity(r & voice_poly_second) << 1);
}

// Steps 2, 10, ..., 90 send one bit instead of two. These twelve omissions turn the 188 coded bits
// of 94 steps into 176.
constexpr bool second_punctured(std::size_t step) { return step % 8 == 2; }

std::array<PunctureRow, voice_steps> build_puncture_table() {
  // Spreads neighbouring coded bits over positions 40..127 and 168..255, which leaves 0..39 and
  // 128..167 to the uncoded bits. Coded bit 8, for example, goes to 40 + 4 + 3 = 47.
  constexpr std::array<int, 8> offsets{3, 1, 131, 129, 2, 0, 130, 128};
  std::array<PunctureRow, voice_steps> t{};
  std::size_t j = 0;
  auto place = [&j, &offsets] {
    int off = offsets[j % 8];
    // The first two bits trade places, and so do the last two. Swapping in pairs keeps each
    // position used exactly once; bit 0 lands on 41 and bit 1 on 43.
    if (j == 0) off = 1;
    if (j == 1) off = 3;
    if (j == voice_sent_bits - 2) off = 128;
    if (j == voice_sent_bits - 1) off = 130;
    const auto p = static_cast<std::uint16_t>(40 + 4 * static_cast<int>(j / 8) + off);
    ++j;
    return p;
  };
  for (std::size_t s = 0; s < voice_steps; ++s) {
    t[s].first_sent = true;
    t[s].first = place();
    if (!second_punctured(s)) {
      t[s].second_sent = true;
      t[s].second = place();
    }
  }
  if (j != voice_sent_bits) broken_invariant("puncture table must place 176 bits");
  return t;
}

// Per-state constants of the butterfly: for new state n, the symbol of register n (predecessor n >> 1).
// The register of the other predecessor, n | 0x100, flips both output bits, since both codes tap delay 8.
struct Trellis {
  std::array<std::int16_t, 256> first{};
  std::array<std::int16_t, 256> second{};
};

const Trellis& trellis() {
  static const Trellis t = [] {
    Trellis tr;
    for (unsigned n = 0; n < 256; ++n) {
      tr.first[n] = static_cast<std::int16_t>(voice_symbol(n) & 1U);
      tr.second[n] = static_cast<std::int16_t>(voice_symbol(n) >> 1);
    }
    return tr;
  }();
  return t;
}

}  // namespace

const std::array<PunctureRow, voice_steps>& voice_puncture_table() {
  static const auto table = build_puncture_table();
  return table;
}

// Shifts the payload through an 8-bit register, low end first. The final XOR makes a payload of
// zeros give 0x17, so an all-zero frame does not pass the check.
std::uint8_t voice_check(std::span<const std::uint8_t, voice_payload_bits> payload) {
  std::uint8_t reg = 0;
  for (auto b : payload) {
    const bool feedback = ((reg ^ b) & 1U) != 0;
    reg = static_cast<std::uint8_t>(reg >> 1);
    if (feedback) reg ^= 0xD9;
  }
  return static_cast<std::uint8_t>(reg ^ 0x17);
}

VoiceInfoBits voice_information_bits(std::span<const std::uint8_t, voice_payload_bits> payload) {
  VoiceInfoBits info{};
  const std::uint8_t c = voice_check(payload);
  for (int k = 0; k < 4; ++k) {
    // The high four check bits go ahead of the payload and the low four behind it, highest first:
    // 0x17 gives 0001 and 0111. Entries from 86 on stay zero and bring the encoder back to state
    // 0, where the Viterbi traceback starts.
    info[static_cast<std::size_t>(k)] = (c >> (7 - k)) & 1U;
    info[82 + static_cast<std::size_t>(k)] = (c >> (3 - k)) & 1U;
  }
  for (std::size_t i = 0; i < voice_payload_bits; ++i) info[4 + i] = payload[i] & 1U;
  return info;
}

std::array<std::uint8_t, 2 * voice_steps> voice_encode(std::span<const std::uint8_t, voice_steps> info) {
  std::array<std::uint8_t, 2 * voice_steps> out{};
  unsigned state = 0;
  for (std::size_t t = 0; t < voice_steps; ++t) {
    // The register holds the new bit below the eight previous ones; dropping bit 8 after the step
    // leaves the next state.
    const unsigned r = (state << 1) | (info[t] & 1U);
    const unsigned s = voice_symbol(r);
    out[2 * t] = static_cast<std::uint8_t>(s & 1U);
    out[2 * t + 1] = static_cast<std::uint8_t>(s >> 1);
    state = r & 0xFFU;
  }
  return out;
}

std::array<std::uint8_t, voice_frame_bits> encode_voice_frame(
    std::span<const std::uint8_t, voice_uncoded_bits> uncoded, std::span<const std::uint8_t, voice_payload_bits> payload) {
  std::array<std::uint8_t, voice_frame_bits> w{};
  for (std::size_t i = 0; i < 40; ++i) {
    w[i] = uncoded[i] & 1U;
    w[128 + i] = uncoded[40 + i] & 1U;
  }
  const auto info = voice_information_bits(payload);
  const auto coded = voice_encode(info);
  const auto& table = voice_puncture_table();
  for (std::size_t t = 0; t < voice_steps; ++t) {
    w[table[t].first] = coded[2 * t];
    if (table[t].second_sent) w[table[t].second] = coded[2 * t + 1];
  }
  return w;
}

// Stops at frame bit 255, the last position the puncture table uses, so the later slot's remaining
// bits keep their contents.
void place_voice_frame(std::span<const std::uint8_t, voice_frame_bits> frame, std::span<std::uint8_t, voice_slot_bits> earlier,
                       std::span<std::uint8_t, voice_slot_bits> later) {
  for (std::size_t f = 0; f < voice_earlier_bits; ++f) earlier[kLinkEarlierFirstBit + f] = frame[f];
  for (std::size_t f = voice_earlier_bits; f < 256; ++f) later[f - voice_earlier_bits] = frame[f];
}

VoiceInfoBits viterbi_decode_voice(std::span<const std::uint8_t, voice_frame_bits> frame) {
  const auto& table = voice_puncture_table();
  const Trellis& tr = trellis();
  // Path metrics never exceed 2 * 94 from state 0, so 16 bits hold them exactly, and a start value of 0x3FFF
  // for the other states decides every comparison as 0x3FFFFFFF would: those paths never win or tie.
  alignas(64) std::array<std::int16_t, 256> metric_a;
  alignas(64) std::array<std::int16_t, 256> metric_b;
  metric_a.fill(0x3FFF);
  metric_a[0] = 0;
  // One byte per state and step keeps the add-compare-select loop free of bit shuffling.
  alignas(64) std::array<std::array<std::uint8_t, 256>, voice_steps> decisions;
  std::int16_t* old_m = metric_a.data();
  std::int16_t* new_m = metric_b.data();
  for (std::size_t t = 0; t < voice_steps; ++t) {
    const PunctureRow& row = table[t];
    if (!row.first_sent) broken_invariant("第1流は穿孔しない");
    const std::int16_t r0 = frame[row.first] & 1U;
    const std::int16_t r1 = row.second_sent ? (frame[row.second] & 1U) : 0;
    // A punctured second bit gets m1 = 0, which takes it out of both branch metrics, so the
    // missing bit favours no path.
    const std::int16_t m1 = row.second_sent ? 1 : 0;
    // The other predecessor's symbol is the complement, so its branch metric is (1 + m1) - this one.
    const std::int16_t total = static_cast<std::int16_t>(1 + m1);
    std::uint8_t* dec = decisions[t].data();
    // Butterfly i: predecessors i and i | 0x80 feed new states 2i and 2i + 1.
    for (unsigned i = 0; i < 128; ++i) {
      const std::int16_t lo = old_m[i];
      const std::int16_t hi = old_m[i + 128];
      for (unsigned b = 0; b < 2; ++b) {
        const unsigned n = 2 * i + b;
        const auto bm = static_cast<std::int16_t>((tr.first[n] ^ r0) + ((tr.second[n] ^ r1) & m1));
        const auto from_lo = static_cast<std::int16_t>(lo + bm);
        const auto from_hi = static_cast<std::int16_t>(hi + (total - bm));
        const bool take_hi = from_hi < from_lo;  // equal sums keep the predecessor n >> 1
        new_m[n] = take_hi ? from_hi : from_lo;
        dec[n] = take_hi ? 1 : 0;
      }
    }
    // Each step writes all 256 new metrics, so the old buffer can be reused without clearing.
    std::swap(old_m, new_m);
  }
  VoiceInfoBits bits{};
  unsigned state = 0;  // the zero tail ends in state 0
  for (std::size_t t = voice_steps; t-- > 0;) {
    bits[t] = static_cast<std::uint8_t>(state & 1U);
    // A state's low bit is the input bit of its step, and the decision restores the bit that fell
    // off the top: state 5 with decision 1 came from 2 | 0x80 = 130.
    state = (static_cast<unsigned>(decisions[t][state]) << 7) | (state >> 1);
  }
  return bits;
}

// Reports the check result, the error count and the all-zero flag side by side and rejects nothing
// itself. The caller must test header_ok before using the bits, since they are filled in either
// way.
VoiceFrame decode_voice_frame(std::span<const std::uint8_t, voice_slot_bits> earlier,
                              std::span<const std::uint8_t, voice_slot_bits> later, bool check_link) {
  std::array<std::uint8_t, voice_frame_bits> w{};
  for (std::size_t f = 0; f < voice_frame_bits; ++f) {
    w[f] = (f < voice_earlier_bits ? earlier[kLinkEarlierFirstBit + f] : later[f - voice_earlier_bits]) & 1U;
  }
  VoiceFrame out;
  if (check_link) {
    const auto field = std::span<const std::uint8_t, voice_frame_bits>(w).subspan<224, short_link_bits>();
    if (auto link = decode_short_link(field)) out.link_corrections = static_cast<std::uint8_t>(link->corrected & 0xFFU);
  }
  const VoiceInfoBits info = viterbi_decode_voice(w);

  const auto payload = std::span<const std::uint8_t, voice_steps>(info).subspan<4, voice_payload_bits>();
  const std::uint8_t c = voice_check(payload);
  bool ok = true;
  // Reads the check bits from where voice_information_bits puts them; all eight must match.
  for (int k = 0; k < 4; ++k) {
    ok = ok && info[static_cast<std::size_t>(k)] == ((c >> (7 - k)) & 1U);
    ok = ok && info[82 + static_cast<std::size_t>(k)] == ((c >> (3 - k)) & 1U);
  }
  out.header_ok = ok;

  // Encoding the decoded bits again gives the frame that this path stands for, so each mismatch is
  // one received bit the decoder overruled. Punctured bits were not sent and are not counted.
  const auto coded = voice_encode(info);
  const auto& table = voice_puncture_table();
  std::uint64_t errors = 0;
  for (std::size_t t = 0; t < voice_steps; ++t) {
    errors += w[table[t].first] != coded[2 * t];
    if (table[t].second_sent) errors += w[table[t].second] != coded[2 * t + 1];
  }
  out.errors = errors;

  out.all_zero = true;
  for (auto b : info) out.all_zero = out.all_zero && b == 0;
  for (std::size_t i = 0; i < 40; ++i) {
    out.uncoded_bits[i] = w[i];
    out.uncoded_bits[40 + i] = w[128 + i];
  }
  for (std::size_t i = 0; i < voice_payload_bits; ++i) out.coded_bits[i] = info[4 + i];
  return out;
}

namespace {

constexpr std::size_t short_link_bytes = short_link_bits / 8;
constexpr unsigned short_link_parity = 6;

}  // namespace

// Packs the bits into bytes low bit first, corrects up to three wrong bytes with the six parity
// bytes, then compares the CRC of bytes 0..5 with bytes 6 and 7, high byte first. The returned
// bits are unpacked from the corrected bytes.
std::optional<ShortLink> decode_short_link(std::span<const std::uint8_t, short_link_bits> field) {
  std::array<std::uint8_t, short_link_bytes> bytes{};
  for (std::size_t i = 0; i < short_link_bits; ++i) {
    bytes[i / 8] = static_cast<std::uint8_t>(bytes[i / 8] | ((field[i] & 1U) << (i % 8)));
  }
  const auto corrected = rs_decode_in_place(bytes, short_link_parity, {});
  if (!corrected) return std::nullopt;
  const std::uint16_t crc = crc16(std::span<const std::uint8_t>(bytes).first(6));
  if (crc != ((static_cast<std::uint16_t>(bytes[6]) << 8) | bytes[7])) return std::nullopt;
  ShortLink link;
  for (std::size_t i = 0; i < short_link_bits; ++i) link.bits[i] = (bytes[i / 8] >> (i % 8)) & 1U;
  link.corrected = *corrected;
  return link;
}

// Works on a scrambled slot: the field is descrambled for decoding and scrambled again for the
// result. Input shorter than a slot gives nothing, and bits outside the field are copied as they
// are.
std::optional<RepairedShortLink> repair_short_link(std::span<const std::uint8_t> bits) {
  if (bits.size() < voice_slot_bits) return std::nullopt;
  const auto& joined = joined_pn9_sequence();
  std::array<std::uint8_t, short_link_bits> field{};
  for (std::size_t i = 0; i < short_link_bits; ++i) {
    field[i] = (bits[short_link_first_bit + i] & 1U) ^ joined[short_link_first_bit + i];
  }
  const auto link = decode_short_link(field);
  if (!link) return std::nullopt;
  RepairedShortLink out{std::vector<std::uint8_t>(bits.begin(), bits.end()), link->corrected};
  for (std::size_t i = 0; i < short_link_bits; ++i) {
    // XOR with the same entries puts the scrambling back, so the result has the form of the input
    // and can replace it.
    out.bits[short_link_first_bit + i] = joined[short_link_first_bit + i] ^ link->bits[i];
  }
  return out;
}

// Decodes the later slot against each earlier candidate in turn, which costs one full Viterbi
// search per candidate. An empty list, or one without an acceptable candidate, gives nothing.
std::optional<VoicePartner> find_voice_partner(std::span<const DescrambledCandidate> earlier,
                                               const DescrambledCandidate& later, bool check_link) {
  std::optional<VoicePartner> best;
  std::uint64_t best_errors = 0;
  for (const auto& item : earlier) {
    const VoiceFrame f = decode_voice_frame(item.bits, later.bits, check_link);
    if (!f.header_ok || f.all_zero || f.errors > 6) continue;
    // Replacing the best needs strictly fewer errors, so a tie goes to the candidate listed first:
    // counts of 4, 2 and 2 choose the second.
    if (!best || f.errors < best_errors) {
      best = VoicePartner{item.index, later.index};
      best_errors = f.errors;
    }
  }
  return best;
}

}  // namespace orvek::tavel
