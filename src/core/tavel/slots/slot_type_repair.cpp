/*
 * Predicts the type of each slot from a vote among the readable bursts, then fills in missing
 * types and replaces unusable bursts by candidates that fit the prediction. The phase vote comes
 * first, because the pattern group vote and the expected types are computed from it; without a
 * clear phase nothing is changed. Patterns are learned from neighbouring bursts once, before any
 * burst is altered, and stay fixed afterwards. A usable burst can only gain a slot type here,
 * while an unusable one may have its bits replaced. Bursts are handled in ascending order, so a
 * rescue consults a following neighbour that the loop has not yet touched.
 */
#include "core/tavel/slots/slot_type_repair.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "base/invariant.h"
#include "core/tavel/codes/descramble.h"
#include "core/tavel/codes/link_fec.h"
#include "core/tavel/slots/link_pairing.h"
#include "core/tavel/slots/reclassify.h"

namespace orvek::tavel {
namespace {

constexpr std::size_t kBodyBits = kLinkLaterBits;
constexpr std::size_t kMaxBodyDistance = 36;
constexpr std::uint64_t kMinVotes = 3;
constexpr std::uint8_t kBodyType = 12;

using Field = std::array<std::uint8_t, kSlotTypeFieldBits>;

// Two 64-bit words per field: a whole-field compare costs two comparisons.
struct PackedField {
  std::uint64_t lo = 0, hi = 0;
  bool operator==(const PackedField&) const = default;
};

// Bits are stored one per byte, so 16 of them fill the two words. The words serve for equality
// tests, not as numbers, and the caller must supply at least 16 entries.
PackedField pack(std::span<const std::uint8_t> bits16) {
  PackedField p;
  std::memcpy(&p.lo, bits16.data(), 8);
  std::memcpy(&p.hi, bits16.data() + 8, 8);
  return p;
}

std::optional<PackedField> field_of(std::span<const std::uint8_t> bits) {
  if (bits.size() < kSlotTypeFieldBit + kSlotTypeFieldBits) return std::nullopt;
  return pack(bits.subspan(kSlotTypeFieldBit, kSlotTypeFieldBits));
}

// With phase 5 and position 1540, the slot index is (1540 + 192) / 384 = 4, so type 9 is expected.
std::uint64_t expected_type(std::uint64_t phase, const DecodedBurst& b) {
  return (phase + slot_index_of(b.position)) % 16;
}

std::optional<std::uint64_t> vote_phase(std::span<const DecodedBurst> bursts) {
  std::array<std::uint64_t, 16> bins{};
  std::uint64_t voters = 0;
  for (const DecodedBurst& b : bursts) {
    if (b.burst_class == kBurstUnusable) continue;
    const auto t = slot_type_from_pattern(b.bits);
    if (!t) continue;
    // Adding 16 first keeps the unsigned difference from wrapping: type 2 at slot index 21 gives
    // (2 + 16 - 5) % 16 = 13, and 13 + 21 leads back to 2 modulo 16.
    ++bins[(*t + 16 - slot_index_of(b.position) % 16) % 16];
    ++voters;
  }
  const auto best = static_cast<std::uint64_t>(std::ranges::max_element(bins) - bins.begin());
  // The winner needs three votes and two thirds of the voters: 4 of 6 pass, 4 of 7 do not.
  if (bins[best] < kMinVotes || 3 * bins[best] < 2 * voters) return std::nullopt;
  return best;
}

struct GroupVote {
  std::size_t group = 0;
  bool dominant = false;
};

// Counts only bursts whose readable type agrees with the phase, so those that contradict it have
// no say. With no votes the group is 0 and dominant is false, so dominant must be tested before
// group is used.
GroupVote vote_group(std::span<const DecodedBurst> bursts, std::uint64_t phase) {
  std::array<std::uint64_t, kLinkPatternGroups> bins{};
  for (const DecodedBurst& b : bursts) {
    if (b.burst_class == kBurstUnusable || b.bits.size() < kSlotTypeFieldBit + kSlotTypeFieldBits) continue;
    const auto t = slot_type_from_pattern(b.bits);
    if (!t || *t != expected_type(phase, b)) continue;
    const std::span<const std::uint8_t, kSlotTypeFieldBits> field(b.bits.data() + kSlotTypeFieldBit,
                                                                  kSlotTypeFieldBits);
    if (const auto m = match_known_link_pattern(field)) ++bins[m->group];
  }
  std::uint64_t total = 0;
  for (auto v : bins) total += v;
  GroupVote g;
  g.group = static_cast<std::size_t>(std::ranges::max_element(bins) - bins.begin());
  g.dominant = bins[g.group] >= 1 && 3 * bins[g.group] >= 2 * total;
  return g;
}

bool has_whole_slot(const DecodedBurst& b) { return b.bits.size() >= kSlotBits; }

// The order matters: a is the earlier slot and gives its tail, b the later one and gives its head.
std::optional<LinkBlock> pair_block(const DecodedBurst& a, const DecodedBurst& b) {
  if (!has_whole_slot(a) || !has_whole_slot(b)) return std::nullopt;
  const LinkBlock d = check_link_block(slot_pair_link_block(a.bits, b.bits), {});
  if (!d.present) return std::nullopt;
  return d;
}

bool voice_spaced(const DecodedBurst& a, const DecodedBurst& b) {
  return b.position >= a.position + 381 && b.position <= a.position + 387;
}

// Three kinds of block, told apart by their leading bytes, are re-encoded under type keys 12, 4
// and 5. For 12 and 4, byte 27 is tried as received, as 0 and as 1, which also covers blocks that
// differ just there. Key 12 alone passes the full flag.
void learn_from_block(LearnedLinkPatterns& learned, const LinkBytes& d) {
  LinkData data;
  std::copy_n(d.begin(), kLinkDataBytes, data.begin());
  const bool common_header = d[1] == 0x20 || d[1] == 0x25;
  const auto learn_variants = [&](std::uint64_t key, bool full) {
    for (const std::uint8_t v : {d[27], std::uint8_t{0x00}, std::uint8_t{0x01}}) {
      data[27] = v;
      reencode_link_block(learned, data, key, full);
    }
  };
  if (d[0] == 0x01 && common_header) {
    learn_variants(12, true);
  } else if (d[0] == 0x83 && common_header) {
    learn_variants(4, false);
  } else if ((d[0] & 0xF0) == 0x90 && d[1] == 0 && d[2] == 0 && (d[3] == 0x25 || d[3] == 0x20) &&
             (d[4] == 0x1E || d[4] == 0x10)) {
    reencode_link_block(learned, data, 5, false);
  }
}

// Unusable bursts take part too: the link block found across the pair is the evidence, not the
// class. Writing k + 1 < size keeps an empty span from wrapping.
LearnedLinkPatterns learn_patterns(std::span<const DecodedBurst> bursts) {
  LearnedLinkPatterns learned;
  for (std::size_t k = 0; k + 1 < bursts.size(); ++k) {
    if (!voice_spaced(bursts[k], bursts[k + 1])) continue;
    if (const auto d = pair_block(bursts[k], bursts[k + 1])) learn_from_block(learned, d->bytes);
  }
  return learned;
}

// Gives the smallest number of differing bits to a learned body. The result is empty if none was
// learned or the burst is too short, which a caller can tell apart from a bad match.
std::optional<std::size_t> body_distance(std::span<const std::uint8_t> bits, const LearnedLinkPatterns& learned) {
  if (bits.size() < kBodyBits || learned.bodies.empty()) return std::nullopt;
  std::size_t best = kBodyBits + 1;
  for (const auto& body : learned.bodies) {
    std::size_t d = 0;
    for (std::size_t k = 0; k < kBodyBits; ++k) d += bits[k] != body[k];
    best = std::min(best, d);
  }
  return best;
}

bool is_slot_type_field(const Field& f) {
  const auto packed = pack_field(f);
  return packed &&
         std::ranges::any_of(slot_type_patterns, [&](const SlotTypePattern& p) { return p.field == *packed; });
}

// Type fields that count as showing the expected type T of a class-2 burst.
struct ExpectedFields {
  std::optional<PackedField> known;  // P
  std::vector<PackedField> learned;  // LP
  bool empty() const { return !known && learned.empty(); }
  bool matches(std::span<const std::uint8_t> bits) const {
    const auto f = field_of(bits);
    return f && ((known && *f == *known) || std::ranges::find(learned, *f) != learned.end());
  }
};

ExpectedFields expected_fields(std::uint64_t t, const GroupVote& g, const LearnedLinkPatterns& learned) {
  ExpectedFields e;
  if (g.dominant) {
    for (const KnownLinkPattern& p : known_link_patterns()[g.group]) {
      if (p.type != t) continue;
      // A pattern that is itself a plain slot-type field is not used. The break follows either
      // way, so only the group's first entry for t is considered.
      if (!is_slot_type_field(p.pattern)) e.known = pack(p.pattern);
      break;
    }
  }
  for (const LearnedLinkField& f : learned.fields)
    if (f.key == t) e.learned.push_back(pack(f.bits));
  return e;
}

// The caller has checked for a whole slot, so the field exists when dereferenced. A learned field
// of another type ends the attempt, and the body test cannot override it.
void repair_usable(DecodedBurst& b, std::uint64_t t, const LearnedLinkPatterns& learned) {
  if (b.code_ok || slot_type_from_pattern(b.bits)) return;
  const auto f = field_of(b.bits);
  const auto it = std::ranges::find_if(learned.fields, [&](const LearnedLinkField& e) { return pack(e.bits) == *f; });
  if (it != learned.fields.end()) {
    if (it->key == t) b.slot_type = static_cast<std::uint8_t>(t);
    return;
  }
  if (t == kBodyType) {
    const auto d = body_distance(b.bits, learned);
    if (d && *d <= kMaxBodyDistance) b.slot_type = kBodyType;
  }
}

// Points into the candidate lists, which must outlive it. One of slot and stored is set, and
// apply_rescue branches on slot.
struct Winner {
  const std::vector<std::uint8_t>* bits = nullptr;
  SlotCandidate* slot = nullptr;           // a slot decoder candidate
  const BurstCandidate* stored = nullptr;  // or a stored demodulation
};

// Alternatives come before the burst's own demodulations, which decides ties in choose_rescue. For
// a seeded burst the first entry of its own list is left out.
std::vector<const BurstCandidate*> stored_candidates(std::size_t r,
                                                     std::span<const std::vector<BurstCandidate>> burst_candidates,
                                                     std::span<const std::vector<BurstCandidate>> alt_candidates,
                                                     std::span<const std::uint8_t> seeded) {
  std::vector<const BurstCandidate*> out;
  for (const BurstCandidate& c : alt_candidates[r]) out.push_back(&c);
  const auto& own = burst_candidates[r];
  for (std::size_t k = seeded[r] ? 1 : 0; k < own.size(); ++k) out.push_back(&own[k]);
  return out;
}

// Slot decoder candidates come first, and the first that fits is taken. Stored demodulations
// follow: the highest-scoring field match or, failing that and for type 12, the closest body
// within the limit.
std::optional<Winner> choose_rescue(std::uint64_t t, const ExpectedFields& want, const LearnedLinkPatterns& learned,
                                    CandidateList* slot_list, std::span<const BurstCandidate* const> stored) {
  const bool by_body = t == kBodyType && !learned.bodies.empty();
  if (slot_list) {
    for (SlotCandidate& e : *slot_list) {
      // The least sync count that passes is 18 of 24, since 18 * 4 = 72.
      const bool field_ok = want.matches(e.bits) && e.sync_count() * 4 >= 3 * 24;
      bool body_ok = false;
      if (!field_ok && by_body) {
        const auto d = body_distance(e.bits, learned);
        body_ok = d && *d <= kMaxBodyDistance;
      }
      if (field_ok || body_ok) return Winner{&e.bits, &e, nullptr};
    }
  }
  const BurstCandidate* best = nullptr;
  for (const BurstCandidate* c : stored)
    if (c->score >= kAcceptScore && want.matches(c->bits) && (!best || c->score > best->score)) best = c;
  if (!best && by_body) {
    std::size_t best_d = 0;
    for (const BurstCandidate* c : stored) {
      const auto d = body_distance(c->bits, learned);
      if (d && *d <= kMaxBodyDistance && (!best || *d < best_d)) {
        best = c;
        best_d = *d;
      }
    }
  }
  if (!best) return std::nullopt;
  return Winner{&best->bits, nullptr, best};
}

void apply_rescue(std::span<DecodedBurst> bursts, std::size_t r, std::uint64_t t, const Winner& w) {
  DecodedBurst& b = bursts[r];
  std::vector<std::uint8_t> bits = *w.bits;
  // If b's tail already forms a link block with the next burst, that tail is kept and only the
  // body is taken from the winner.
  if (r + 1 < bursts.size() && voice_spaced(b, bursts[r + 1]) && bits.size() >= kSlotBits &&
      pair_block(b, bursts[r + 1]))
    std::copy(b.bits.begin() + kBodyBits, b.bits.begin() + kSlotBits, bits.begin() + kBodyBits);
  take_snapshot(b);
  if (w.slot) {
    b.timing_off = 0;
    b.midamble = static_cast<float>(w.slot->sync_matches) / 24.0f;
    b.subframes = {0, 0, 1};
    b.equalized = true;
  } else {
    // The low byte is read as signed, so a stored 254 becomes -2.
    b.timing_off = static_cast<std::int8_t>(static_cast<std::uint8_t>(w.stored->timing_off & 0xFF));
    b.midamble = static_cast<float>(reported_score(*w.stored)) / 24.0f;
    b.subframes = w.stored->subframes;
    b.equalized = false;
  }
  // The type is recorded only where the new bits do not show one by themselves. This must come
  // before bits is moved from.
  b.slot_type = slot_type_from_pattern(bits) ? std::nullopt : std::optional<std::uint8_t>(static_cast<std::uint8_t>(t));
  set_burst_bits(b, std::move(bits));
  b.code_ok = false;
  b.corrected = 0;
  b.burst_class = kBurstUsable;
}

}  // namespace

void infer_slot_types(std::span<DecodedBurst> bursts, std::span<const std::vector<BurstCandidate>> burst_candidates,
                      std::span<const std::vector<BurstCandidate>> alt_candidates,
                      std::span<const std::uint8_t> seeded, std::span<CandidateList> slot_candidates) {
  const std::size_t n = bursts.size();
  if (burst_candidates.size() < n || alt_candidates.size() < n || seeded.size() < n)
    broken_invariant("infer_slot_types: per-burst input missing");
  const auto phase = vote_phase(bursts);
  if (!phase) return;
  const GroupVote group = vote_group(bursts, *phase);
  const LearnedLinkPatterns learned = n >= 2 ? learn_patterns(bursts) : LearnedLinkPatterns{};

  for (std::size_t r = 0; r < n; ++r) {
    DecodedBurst& b = bursts[r];
    if (b.burst_class == kBurstIdle || b.bits.size() < kSlotBits) continue;
    const std::uint64_t t = expected_type(*phase, b);
    if (b.burst_class == kBurstUsable) {
      repair_usable(b, t, learned);
      continue;
    }
    if (b.burst_class != kBurstUnusable) continue;
    const ExpectedFields want = expected_fields(t, group, learned);
    // Without an expected field only type 12 can go on, since its body comparison needs no field.
    if (want.empty() && t != kBodyType) continue;
    CandidateList* slot_list = r < slot_candidates.size() ? &slot_candidates[r] : nullptr;
    const auto stored = stored_candidates(r, burst_candidates, alt_candidates, seeded);
    if (const auto w = choose_rescue(t, want, learned, slot_list, stored)) apply_rescue(bursts, r, t, *w);
  }
}

}  // namespace orvek::tavel
