/*
 * Builds, corrects and unpacks the 42-byte link blocks that straddle two slots. Sending appends a
 * CRC to the data, adds Reed-Solomon parity over both, and XORs the bits with PN9 before they are
 * split over the slots. Receiving joins the two parts, descrambles them, corrects bytes and then
 * tests the CRC on the corrected data. The field tables, the code, the sequences and the known
 * patterns sit in statics that are built once and then just read, so calls share no changing state
 * beyond what the caller passes in.
 */
#include "core/tavel/codes/link_fec.h"

#include <algorithm>
#include <cstdlib>

#include "base/invariant.h"
#include "core/tavel/codes/scramble.h"
#include "core/tavel/datalink/codes/symbol_variant.h"

// The data link's straddling words and the signal layer's link blocks cut the slots at the same bit.
static_assert(orvek::datalink::kStraddleFirstBit == orvek::tavel::kLinkEarlierFirstBit);
static_assert(orvek::datalink::kStraddleHeadBits == orvek::tavel::kLinkHeadBits);

namespace orvek::tavel {

namespace gf256 {

// Fills exp by repeated doubling and log as its inverse. After exp[7] = 128 the next doubling
// gives 256, which 0x11D reduces to exp[8] = 29.
const Tables& tables() {
  static const Tables t = [] {
    Tables r{};
    unsigned x = 1;
    for (unsigned i = 0; i < 255; ++i) {
      r.exp[i] = static_cast<std::uint8_t>(x);
      r.log[x] = static_cast<std::uint8_t>(i);
      x <<= 1;
      if (x & 0x100u) x ^= 0x11Du;
    }
    // Repeating the cycle lets mul add two logs without a modulo: the largest sum is 254 + 254 =
    // 508, still inside the 510 entries.
    for (unsigned i = 255; i < r.exp.size(); ++i) r.exp[i] = r.exp[i - 255];
    return r;
  }();
  return t;
}

std::uint8_t mul(std::uint8_t a, std::uint8_t b) {
  // Zero has no logarithm; log[0] reads as 0 and would act like the value 1, so zero is caught
  // before the lookup.
  if (a == 0 || b == 0) return 0;
  const auto& t = tables();
  return t.exp[t.log[a] + t.log[b]];
}

std::uint8_t div(std::uint8_t a, std::uint8_t b) {
  if (a == 0) return 0;
  const auto& t = tables();
  // Adding 255 first keeps the exponent from going below zero: logs 3 and 5 give 253, the same
  // power as -2.
  return t.exp[(t.log[a] + 255u - t.log[b]) % 255u];
}

std::uint8_t alpha_pow(unsigned e) { return tables().exp[e % 255u]; }

}  // namespace gf256

namespace {

using gf256::mul;

// Polynomials in ascending powers (index = power) with room for every degree a decode can reach.
using Poly = std::array<std::uint8_t, RsCode::kMaxN + 1>;

std::uint8_t poly_eval(const Poly& p, std::size_t len, std::uint8_t x) {
  std::uint8_t y = 0;
  for (std::size_t i = len; i-- > 0;) y = static_cast<std::uint8_t>(mul(y, x) ^ p[i]);
  return y;
}

// Stops at index 0, so the zero polynomial also reports degree 0 and cannot be told from a
// constant.
std::size_t poly_degree(const Poly& p, std::size_t len) {
  std::size_t d = len;
  while (d > 1 && p[d - 1] == 0) --d;
  return d - 1;
}

bool all_zero(std::span<const std::uint8_t> s) {
  return std::all_of(s.begin(), s.end(), [](std::uint8_t v) { return v == 0; });
}

}  // namespace

RsCode::RsCode(unsigned n, unsigned nsym) : n_(n), nsym_(nsym) {
  if (nsym == 0 || nsym >= n || n > kMaxN) broken_invariant("RsCode: need 0 < nsym < n <= 255");
  // Descending coefficients: multiply by (x + alpha^i) one root at a time.
  generator_[0] = 1;
  for (unsigned i = 0; i < nsym; ++i) {
    const std::uint8_t a = gf256::alpha_pow(i);
    // Runs downwards so that generator_[j - 1] still holds the previous round's value. With nsym =
    // 2 the coefficients go from 1 to 1, 1 and then to 1, 3, 2.
    for (unsigned j = i + 1; j > 0; --j) generator_[j] = static_cast<std::uint8_t>(generator_[j] ^ mul(a, generator_[j - 1]));
  }
}

void RsCode::encode(std::span<const std::uint8_t> message, std::span<std::uint8_t> codeword) const {
  if (message.size() != k() || codeword.size() != n_) broken_invariant("RsCode::encode: message or code word size");
  std::copy(message.begin(), message.end(), codeword.begin());
  std::fill(codeword.begin() + k(), codeword.end(), std::uint8_t{0});
  // Long division by g(x); what stays in the last nsym bytes is the remainder.
  Poly work{};
  std::copy(codeword.begin(), codeword.end(), work.begin());
  for (unsigned j = 0; j < k(); ++j) {
    const std::uint8_t c = work[j];
    if (c == 0) continue;
    // Starts at 1 because the leading coefficient is 1 and would merely cancel work[j], which is
    // not read again.
    for (unsigned i = 1; i <= nsym_; ++i) work[j + i] = static_cast<std::uint8_t>(work[j + i] ^ mul(c, generator_[i]));
  }
  // Addition and subtraction are both XOR here, so appending the remainder makes the whole word
  // divisible by g(x) and its syndromes zero.
  std::copy(work.begin() + k(), work.begin() + n_, codeword.begin() + k());
}

void rs_syndromes(std::span<const std::uint8_t> word, std::span<std::uint8_t> out) {
  for (std::size_t j = 0; j < out.size(); ++j) {
    const std::uint8_t a = gf256::alpha_pow(static_cast<unsigned>(j));
    std::uint8_t s = 0;
    for (std::uint8_t b : word) s = static_cast<std::uint8_t>(mul(s, a) ^ b);
    out[j] = s;
  }
}

// Takes the erasures out of the syndromes, finds the unknown errors by Berlekamp-Massey, then
// merges both sets into one locator and solves for the magnitudes. The budget is shared: with nsym
// = 12, four erasures leave room for four errors, and no erasures for six. Unless the word is
// already a code word, a position listed twice gives the locator a double root and ends in
// failure.
std::optional<std::uint64_t> rs_decode_in_place(std::span<std::uint8_t> word, unsigned nsym,
                                                std::span<const std::uint64_t> erasures) {
  const std::size_t n = word.size();
  if (n > RsCode::kMaxN || nsym == 0 || nsym >= n) return std::nullopt;

  Poly synd{};
  rs_syndromes(word, std::span(synd).first(nsym));
  // Comes before the erasure checks, so a word that is already a code word passes even with too
  // many or out-of-range erasures.
  if (all_zero(std::span(synd).first(nsym))) return 0;

  const std::size_t f = erasures.size();
  if (f > nsym) return std::nullopt;
  for (std::uint64_t pos : erasures) {
    if (pos >= n) return std::nullopt;
  }

  // Erasure locator: prod (1 + X_e x).
  Poly gamma{};
  gamma[0] = 1;
  for (std::size_t e = 0; e < f; ++e) {
    // Byte 0 carries the highest power: with n = 42, byte 0 maps to alpha^41 and byte 41 to
    // alpha^0.
    const std::uint8_t x = gf256::alpha_pow(static_cast<unsigned>((n - 1 - erasures[e]) % 255));
    for (std::size_t i = e + 1; i > 0; --i) gamma[i] = static_cast<std::uint8_t>(gamma[i] ^ mul(x, gamma[i - 1]));
  }

  // Forney syndromes: (S * Gamma) mod x^nsym.
  Poly forney{};
  // Multiplying by gamma cancels the erasures' share in entries f and up, which then depend on the
  // unknown errors alone. The first f entries lack that property, so the search below starts after
  // them.
  for (std::size_t k = 0; k < nsym; ++k) {
    std::uint8_t v = 0;
    for (std::size_t i = 0; i <= std::min(k, f); ++i) v = static_cast<std::uint8_t>(v ^ mul(gamma[i], synd[k - i]));
    forney[k] = v;
  }

  // Berlekamp-Massey over forney[f .. nsym - 1].
  Poly lambda{};
  Poly prev{};
  lambda[0] = 1;
  prev[0] = 1;
  // big_l is the number of errors assumed so far, m the shift since the last length change, and b
  // the discrepancy at that change.
  std::size_t big_l = 0;
  std::size_t m = 1;
  std::uint8_t b = 1;
  const std::size_t steps = nsym - f;
  for (std::size_t r = 0; r < steps; ++r) {
    // d is how far the current locator misses the next syndrome; zero means the locator predicts
    // it and stays as it is.
    std::uint8_t d = forney[f + r];
    for (std::size_t i = 1; i <= big_l; ++i) d = static_cast<std::uint8_t>(d ^ mul(lambda[i], forney[f + r - i]));
    if (d == 0) {
      ++m;
      continue;
    }
    const std::uint8_t coef = gf256::div(d, b);
    // The locator is too short to explain this syndrome and must grow. Its old value is saved
    // before the update because later corrections are built from it. At r = 0 a nonzero d takes
    // big_l from 0 to 1.
    if (2 * big_l <= r) {
      const Poly saved = lambda;
      for (std::size_t i = 0; i + m <= nsym; ++i) lambda[i + m] = static_cast<std::uint8_t>(lambda[i + m] ^ mul(coef, prev[i]));
      big_l = r + 1 - big_l;
      prev = saved;
      b = d;
      m = 1;
    } else {
      for (std::size_t i = 0; i + m <= nsym; ++i) lambda[i + m] = static_cast<std::uint8_t>(lambda[i + m] ^ mul(coef, prev[i]));
      ++m;
    }
  }
  // A degree that differs from the claimed length, or more errors than the erasures leave room
  // for, marks an uncorrectable word.
  if (poly_degree(lambda, nsym + 1) != big_l || 2 * big_l + f > nsym) return std::nullopt;

  // Errata locator, evaluator and the locator's formal derivative.
  Poly psi{};
  for (std::size_t i = 0; i <= big_l; ++i) {
    if (lambda[i] == 0) continue;
    for (std::size_t j = 0; j <= f; ++j) psi[i + j] = static_cast<std::uint8_t>(psi[i + j] ^ mul(lambda[i], gamma[j]));
  }
  const std::size_t psi_len = big_l + f + 1;
  const std::size_t psi_deg = poly_degree(psi, psi_len);
  Poly omega{};
  for (std::size_t k = 0; k < nsym; ++k) {
    std::uint8_t v = 0;
    // Uses the original syndromes, not the Forney ones, because omega must give magnitudes for
    // erasures as well as errors.
    for (std::size_t i = 0; i <= std::min(k, psi_len - 1); ++i) v = static_cast<std::uint8_t>(v ^ mul(psi[i], synd[k - i]));
    omega[k] = v;
  }
  Poly dpsi{};
  bool dpsi_empty = true;
  // In characteristic 2 the derivative of x^i is x^(i - 1) for odd i and zero for even i, so the
  // even terms drop out.
  for (std::size_t i = 1; i < psi_len; i += 2) {
    dpsi[i - 1] = psi[i];
    if (psi[i] != 0) dpsi_empty = false;
  }

  // Chien search with Forney's magnitudes.
  std::size_t roots = 0;
  std::uint64_t corrected = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned e = static_cast<unsigned>((n - 1 - i) % 255);
    const std::uint8_t x = gf256::alpha_pow(e);
    const std::uint8_t x_inv = gf256::alpha_pow(255 - e);
    if (poly_eval(psi, psi_len, x_inv) != 0) continue;
    if (dpsi_empty) return std::nullopt;
    const std::uint8_t den = poly_eval(dpsi, psi_len, x_inv);
    // A zero derivative at a root means a repeated root, for which no magnitude can be computed.
    if (den == 0) return std::nullopt;
    const std::uint8_t num = poly_eval(omega, nsym, x_inv);
    // The factor x is needed because the syndromes start at alpha^0. A zero magnitude is an erased
    // byte that was already right: it counts as a root but not as a correction.
    const std::uint8_t mag = num == 0 ? 0 : mul(x, gf256::div(num, den));
    word[i] = static_cast<std::uint8_t>(word[i] ^ mag);
    ++roots;
    if (mag != 0) ++corrected;
  }
  // Roots can be missing because the locator points beyond the shortened word, at alpha^42 or
  // higher when n = 42.
  if (roots != psi_deg) return std::nullopt;

  // The bytes have changed, so the syndromes are computed again. This last test is what ensures
  // that success leaves a code word.
  rs_syndromes(word, std::span(synd).first(nsym));
  if (!all_zero(std::span(synd).first(nsym))) return std::nullopt;
  return corrected;
}

// Decodes a copy, so the caller's data stays intact even when the decode fails after changing
// bytes.
std::optional<RsDecoded> rs_decode(std::span<const std::uint8_t> data, unsigned nsym,
                                   std::span<const std::uint64_t> erasures) {
  RsDecoded out{std::vector<std::uint8_t>(data.begin(), data.end()), 0};
  const auto corrected = rs_decode_in_place(out.bytes, nsym, erasures);
  if (!corrected) return std::nullopt;
  out.corrected = *corrected;
  return out;
}

namespace {

constexpr std::array<std::uint16_t, 256> kCrcTable = [] {
  std::array<std::uint16_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    unsigned c = i << 8;
    // Bits above 15 pile up in c, but the test looks at bit 15 alone and the cast drops the rest.
    // Entry 1 shifts up to 0x8000 and then becomes 0x1021.
    for (int k = 0; k < 8; ++k) c = (c & 0x8000u) ? ((c << 1) ^ 0x1021u) : (c << 1);
    t[i] = static_cast<std::uint16_t>(c);
  }
  return t;
}();

const std::array<std::uint8_t, kLinkBits>& seq481() {
  static const auto s = [] {
    std::array<std::uint8_t, kLinkBits> r{};
    const auto v = pn9_sequence(481, kLinkBits);
    std::copy(v.begin(), v.end(), r.begin());
    return r;
  }();
  return s;
}

}  // namespace

std::uint16_t crc16(std::span<const std::uint8_t> bytes) {
  std::uint16_t crc = 0xFFFF;
  for (std::uint8_t b : bytes) crc = static_cast<std::uint16_t>((crc << 8) ^ kCrcTable[((crc >> 8) ^ b) & 0xFFu]);
  return crc;
}

// Twelve parity bytes out of 42 leave 30 for the message, which encode_link_block fills with 28
// data bytes and the two CRC bytes.
const RsCode& link_rs_code() {
  static const RsCode code(kLinkBlockBytes, kLinkParityBytes);
  return code;
}

LinkBytes encode_link_block(std::span<const std::uint8_t, kLinkDataBytes> data) {
  std::array<std::uint8_t, kLinkDataBytes + 2> message{};
  std::copy(data.begin(), data.end(), message.begin());
  const std::uint16_t crc = crc16(data);
  message[kLinkDataBytes] = static_cast<std::uint8_t>(crc >> 8);
  message[kLinkDataBytes + 1] = static_cast<std::uint8_t>(crc & 0xFFu);
  LinkBytes block{};
  link_rs_code().encode(message, block);
  return block;
}

LinkBlock check_link_block(std::span<const std::uint8_t, kLinkBlockBytes> block,
                           std::span<const std::uint64_t> erasures) {
  LinkBlock out;
  std::copy(block.begin(), block.end(), out.bytes.begin());
  const auto corrected = rs_decode_in_place(out.bytes, kLinkParityBytes, erasures);
  // Returns a fresh block so that bytes changed by a failed decode do not reach the caller.
  if (!corrected) return LinkBlock{};
  const std::uint16_t crc = crc16(std::span(out.bytes).first(kLinkDataBytes));
  // Too many errors can lead the Reed-Solomon step to a wrong but valid code word, so the CRC in
  // bytes 28 and 29 is tested after it.
  if (crc != ((out.bytes[28] << 8) | out.bytes[29])) return LinkBlock{};
  out.present = true;
  out.corrected = *corrected;
  return out;
}

LinkBytes pack_link_bits(std::span<const std::uint8_t, kLinkBits> bits) {
  LinkBytes out{};
  for (std::size_t i = 0; i < kLinkBits; ++i) out[i / 8] = static_cast<std::uint8_t>(out[i / 8] | ((bits[i] & 1u) << (i % 8)));
  return out;
}

LinkBits link_air_bits(const LinkBytes& block) {
  const auto& pn = seq481();
  LinkBits out{};
  for (std::size_t k = 0; k < kLinkBits; ++k) out[k] = static_cast<std::uint8_t>(((block[k / 8] >> (k % 8)) & 1u) ^ pn[k]);
  return out;
}

// The sequence is already rotated to slot positions, so one index serves both slot and sequence:
// link bit 0 uses entry 254 and link bit 82 uses entry 0. Sizes are not checked here; earlier must
// reach bit 335 and later bit 253.
LinkBytes slot_pair_link_block(std::span<const std::uint8_t> earlier, std::span<const std::uint8_t> later) {
  static const auto seq = single_pn9_sequence();
  LinkBytes out{};
  for (std::size_t j = 0; j < kLinkBits; ++j) {
    const std::uint8_t bit = j < kLinkHeadBits ? (earlier[kLinkEarlierFirstBit + j] ^ seq[kLinkEarlierFirstBit + j]) & 1
                                               : (later[j - kLinkHeadBits] ^ seq[j - kLinkHeadBits]) & 1;
    out[j / 8] |= static_cast<std::uint8_t>(bit << (j % 8));
  }
  return out;
}

void write_link_block(const LinkBytes& block, std::span<std::uint8_t> earlier, std::span<std::uint8_t> later) {
  // Both sizes are checked before the first write, so a short slot cannot leave just the other one
  // updated.
  if ((!earlier.empty() && earlier.size() < kSlotBits) || (!later.empty() && later.size() < kSlotBits))
    broken_invariant("write_link_block: a slot shorter than 336 bits");
  const LinkBits air = link_air_bits(block);
  if (!earlier.empty()) std::copy(air.begin(), air.begin() + kLinkHeadBits, earlier.begin() + kLinkEarlierFirstBit);
  if (!later.empty()) std::copy(air.begin() + kLinkHeadBits, air.end(), later.begin());
}

const KnownLinkPatterns& known_link_patterns() {
  static const KnownLinkPatterns table = [] {
    KnownLinkPatterns t{};
    for (std::size_t g = 0; g < kLinkPatternGroups; ++g) {
      for (std::size_t i = 0; i < kLinkPatternTypes.size(); ++i) {
        const std::uint64_t type = kLinkPatternTypes[i];
        LinkData data{};
        const unsigned base = static_cast<unsigned>(type * 16 + 0x40 + 4 * g);
        // The cast keeps the low byte: type 15 in group 0 gives 304 + 2 = 306, stored as 0x32.
        data[0] = static_cast<std::uint8_t>((type == 10 || type == 11) ? base : base + 2);
        data[3] = type == 6 ? 0x00 : 0xC0;
        const auto air = link_air_bits(encode_link_block(data));
        t[g][i].type = type;
        // Link bits 256..271 are bytes 32 and 33, both parity, so they depend on the whole message
        // and need a full encode.
        std::copy(air.begin() + 256, air.begin() + 272, t[g][i].pattern.begin());
      }
    }
    return t;
  }();
  return table;
}

void reencode_link_block(LearnedLinkPatterns& patterns, std::span<const std::uint8_t, kLinkDataBytes> data,
                         std::uint64_t key, bool full) {
  const auto air = link_air_bits(encode_link_block(data));
  LearnedLinkField field{key, {}};
  std::copy(air.begin() + 256, air.begin() + 272, field.bits.begin());
  // Equality covers the key too, so the same bits under two keys stay as two entries.
  if (std::find(patterns.fields.begin(), patterns.fields.end(), field) == patterns.fields.end()) {
    patterns.fields.push_back(field);
  }
  if (!full) return;
  std::array<std::uint8_t, kLinkLaterBits> body{};
  std::copy(air.begin() + kLinkHeadBits, air.end(), body.begin());
  if (std::find(patterns.bodies.begin(), patterns.bodies.end(), body) == patterns.bodies.end()) {
    patterns.bodies.push_back(body);
  }
}

std::optional<LinkPayload> decode_link_payload(LinkSlot earlier, LinkSlot later) {
  // Wide arithmetic: positions near the top of u64 must not wrap into a match.
  const auto expected = static_cast<unsigned __int128>(earlier.position) + 384;
  const auto actual = static_cast<unsigned __int128>(later.position);
  // The values are unsigned, so the smaller is taken from the larger. An earlier position of 1000
  // accepts later ones from 1381 to 1387.
  const auto distance = actual > expected ? actual - expected : expected - actual;
  if (distance > 3 || earlier.bits.size() < kSlotBits || later.bits.size() < kSlotBits) return std::nullopt;

  const LinkBlock block = check_link_block(slot_pair_link_block(earlier.bits, later.bits), {});
  if (!block.present) return std::nullopt;

  const auto air = link_air_bits(block.bytes);
  const auto joined = joined_pn9_sequence();
  LinkPayload out;
  for (std::size_t p = 0; p < kSlotBits; ++p) {
    // The earlier slot's last 82 bits and the later slot's first 254 come from the corrected
    // block; the others are used as received.
    const std::uint8_t first = p < kLinkEarlierFirstBit ? earlier.bits[p] : air[p - kLinkEarlierFirstBit];
    const std::uint8_t second = p < kLinkLaterBits ? air[kLinkHeadBits + p] : later.bits[p];
    out.first_slot_bits[p] = static_cast<std::uint8_t>((first & 1u) ^ joined[p]);
    out.second_slot_bits[p] = static_cast<std::uint8_t>((second & 1u) ^ joined[p]);
  }
  out.corrected = block.corrected;
  out.data = datalink::assemble_word_bytes(out.first_slot_bits, out.second_slot_bits);
  return out;
}

}  // namespace orvek::tavel
