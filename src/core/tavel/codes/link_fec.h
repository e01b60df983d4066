#pragma once
// Error correction of the link block that straddles two slots: 28 data bytes, CRC-16, and 12 Reed-Solomon
// parity bytes over GF(256), scrambled with PN9 from state 481. The field and the Reed-Solomon code are generic
// so that shorter codes of the air interface (the short link of voice slots, RS(14,8)) reuse them.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/tavel/codes/scramble.h"

namespace orvek::tavel {

// GF(256) with the primitive polynomial x^8 + x^4 + x^3 + x^2 + 1 (0x11D) and primitive element 2. The tables
// are built once, on first use from any thread.
namespace gf256 {

struct Tables {
  std::array<std::uint8_t, 510> exp;  // exp[i] = alpha^i, exp[i + 255] = exp[i]
  std::array<std::uint8_t, 256> log;  // log[0] is 0 and never used
};
const Tables& tables();

std::uint8_t mul(std::uint8_t a, std::uint8_t b);
// a / b for b != 0.
std::uint8_t div(std::uint8_t a, std::uint8_t b);
// alpha^(e mod 255).
std::uint8_t alpha_pow(unsigned e);

}  // namespace gf256

// A narrow-sense Reed-Solomon code (n, n - nsym) over GF(256) with first consecutive root alpha^0:
// g(x) = prod_{i < nsym} (x - alpha^i). Byte 0 of a word is the highest-degree coefficient. A shortened code
// (n < 255) simply has fewer positions. Holds only its generator; encode and decode allocate nothing.
class RsCode {
 public:
  static constexpr unsigned kMaxN = 255;

  // Requires 0 < nsym < n <= 255 (a broken invariant otherwise).
  RsCode(unsigned n, unsigned nsym);

  unsigned n() const { return n_; }
  unsigned nsym() const { return nsym_; }
  unsigned k() const { return n_ - nsym_; }
  // Generator coefficients, leading (x^nsym) coefficient 1 first.
  std::span<const std::uint8_t> generator() const { return std::span(generator_).first(nsym_ + 1); }

  // Writes message (k bytes) followed by its nsym parity bytes into codeword (n bytes). Sizes are invariants.
  void encode(std::span<const std::uint8_t> message, std::span<std::uint8_t> codeword) const;

 private:
  unsigned n_;
  unsigned nsym_;
  std::array<std::uint8_t, kMaxN + 1> generator_{};
};

// The syndromes S_j = r(alpha^j), j < out.size(), by Horner's rule over the bytes (byte 0 first).
void rs_syndromes(std::span<const std::uint8_t> word, std::span<std::uint8_t> out);

// Errors-and-erasures decoding in place: the word's length is n, erasures are byte positions. Corrects any t
// errors and f erasures with 2t + f <= nsym and never returns a word that is not a code word. Returns the number
// of bytes changed, or nothing (the word is then left in an unspecified state). A word whose syndromes are all
// zero is returned unchanged whatever the erasures say. Fails for n > 255, nsym >= n or nsym == 0.
std::optional<std::uint64_t> rs_decode_in_place(std::span<std::uint8_t> word, unsigned nsym,
                                                std::span<const std::uint64_t> erasures);

// The same from the word's syndromes S_0 .. S_{nsym-1} (nsym = their count), so that a caller decoding one word
// under several erasure sets computes them once.
std::optional<std::uint64_t> rs_decode_in_place(std::span<std::uint8_t> word, std::span<const std::uint8_t> syndromes,
                                                std::span<const std::uint64_t> erasures);

struct RsDecoded {
  std::vector<std::uint8_t> bytes;
  std::uint64_t corrected = 0;
};
std::optional<RsDecoded> rs_decode(std::span<const std::uint8_t> data, unsigned nsym,
                                   std::span<const std::uint64_t> erasures);

// CRC-16 with polynomial 0x1021, initial value 0xFFFF, MSB first, no reflection, no final XOR.
std::uint16_t crc16(std::span<const std::uint8_t> bytes);

inline constexpr std::size_t kLinkDataBytes = 28;
inline constexpr std::size_t kLinkBlockBytes = 42;
inline constexpr unsigned kLinkParityBytes = 12;
inline constexpr std::size_t kLinkBits = 336;
// A link block straddles two slots: its first kLinkHeadBits bits are the earlier slot's bits
// kLinkEarlierFirstBit..335, the rest the later slot's bits 0..kLinkLaterBits-1.
inline constexpr std::size_t kLinkHeadBits = 82;
inline constexpr std::size_t kLinkEarlierFirstBit = kSlotBits - kLinkHeadBits;  // 254
inline constexpr std::size_t kLinkLaterBits = kLinkBits - kLinkHeadBits;        // 254

using LinkData = std::array<std::uint8_t, kLinkDataBytes>;
using LinkBytes = std::array<std::uint8_t, kLinkBlockBytes>;
using LinkBits = std::array<std::uint8_t, kLinkBits>;

// The link block's code, RS(42, 30).
const RsCode& link_rs_code();

// Data, CRC-16 (high byte first) and parity: 42 bytes.
LinkBytes encode_link_block(std::span<const std::uint8_t, kLinkDataBytes> data);

struct LinkBlock {
  bool present = false;
  LinkBytes bytes{};
  std::uint64_t corrected = 0;  // bytes the Reed-Solomon decoder changed
};

// Corrects the block (erasures: byte positions, any order) and then checks its CRC. Absent when not
// correctable or when the CRC does not match.
LinkBlock check_link_block(std::span<const std::uint8_t, kLinkBlockBytes> block,
                           std::span<const std::uint64_t> erasures);

// A block's syndromes, for checking it under several erasure sets. All zero: the block is a code word, so no
// erasure set changes what its check gives.
struct LinkSyndromes {
  std::array<std::uint8_t, kLinkParityBytes> values{};
  bool zero = false;
};
LinkSyndromes link_syndromes(std::span<const std::uint8_t, kLinkBlockBytes> block);
// As above with the block's own syndromes.
LinkBlock check_link_block(std::span<const std::uint8_t, kLinkBlockBytes> block, const LinkSyndromes& syndromes,
                           std::span<const std::uint64_t> erasures);

// Link bit i is bit i mod 8 of byte i div 8.
LinkBytes pack_link_bits(std::span<const std::uint8_t, kLinkBits> bits);
// The link bits as transmitted: unpacked bits XOR PN9 from state 481. Bits 82..335 are the later slot's bits
// 0..253 (its slot-type field is at 256..271), bits 0..81 the earlier slot's bits 254..335.
LinkBits link_air_bits(const LinkBytes& block);

// The descrambled link block of an earlier and a later slot, both of at least 336 bits.
LinkBytes slot_pair_link_block(std::span<const std::uint8_t> earlier, std::span<const std::uint8_t> later);

// Writes a block's air bits back into the two slots it straddles: over the earlier slot's bits 254..335 and the
// later slot's bits 0..253. An empty span leaves that slot alone; a non-empty one holds at least 336 bits.
void write_link_block(const LinkBytes& block, std::span<std::uint8_t> earlier, std::span<std::uint8_t> later);

struct KnownLinkPattern {
  std::uint64_t type = 0;
  std::array<std::uint8_t, 16> pattern{};  // one bit per byte
};
inline constexpr std::size_t kLinkPatternGroups = 4;
inline constexpr std::array<std::uint64_t, 11> kLinkPatternTypes{0, 1, 2, 3, 6, 7, 8, 9, 10, 11, 15};
using KnownLinkPatterns = std::array<std::array<KnownLinkPattern, kLinkPatternTypes.size()>, kLinkPatternGroups>;

// Slot-type fields of the common link headers, 4 groups of 11 types; built once on first use.
const KnownLinkPatterns& known_link_patterns();

struct LearnedLinkField {
  std::uint64_t key = 0;
  std::array<std::uint8_t, 16> bits{};
  bool operator==(const LearnedLinkField&) const = default;
};

// Patterns learned from the link blocks decoded in one pass of the burst decoder; no duplicates.
struct LearnedLinkPatterns {
  std::vector<LearnedLinkField> fields;
  std::vector<std::array<std::uint8_t, kLinkLaterBits>> bodies;
};

// Re-encodes data and learns its slot-type field under key and, when full, its 254-bit later-slot body.
void reencode_link_block(LearnedLinkPatterns& patterns, std::span<const std::uint8_t, kLinkDataBytes> data,
                         std::uint64_t key, bool full);

struct LinkSlot {
  std::span<const std::uint8_t> bits;
  std::uint64_t position = 0;  // in 4-sample units
};

struct LinkPayload {
  LinkBits first_slot_bits{};   // earlier slot, corrected and descrambled
  LinkBits second_slot_bits{};  // later slot, corrected and descrambled
  std::uint64_t corrected = 0;
  LinkData data{};
};

// The corrected contents of the link block straddling two slots 384 +- 3 units apart, each of at least 336
// bits. Absent when the slots do not fit or the block does not check.
std::optional<LinkPayload> decode_link_payload(LinkSlot earlier, LinkSlot later);

}  // namespace orvek::tavel
