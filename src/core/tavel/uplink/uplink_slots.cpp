#include "core/tavel/uplink/uplink_slots.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/sorting.h"
#include "core/tavel/codes/code.h"
#include "core/tavel/datalink/codes/outer.h"
#include "core/tavel/datalink/codes/symbol_variant.h"
#include "core/tavel/codes/descramble.h"
#include "core/tavel/slots/link_pairing.h"
#include "core/tavel/codes/scramble.h"

namespace orvek::tavel {
namespace {

constexpr float kAccepted = 0.75f;
constexpr std::uint64_t kMatchReach = 192;  // units: half a slot
constexpr std::size_t kEarlierConfidences = 41;
constexpr std::size_t kLaterConfidences = 127;
constexpr std::size_t kDataSymbols = kSlotBits / 2;

std::uint16_t field_of(std::span<const std::uint8_t> bits) {
  std::uint16_t w = 0;
  for (std::size_t i = 0; i < kSlotTypeFieldBits; ++i)
    w = static_cast<std::uint16_t>((w << 1) | (bits[kSlotTypeFieldBit + i] & 1u));
  return w;
}

std::uint64_t distance(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : b - a; }

// Consecutive slots of one burst: one slot apart, within the three units of timing slack.
bool one_slot_apart(std::uint64_t earlier, std::uint64_t later) {
  const auto expected = static_cast<unsigned __int128>(earlier) + kSlotUnits;
  const auto actual = static_cast<unsigned __int128>(later);
  return (actual > expected ? actual - expected : expected - actual) <= 3;
}

bool full_slots(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return a.size() >= kSlotBits && b.size() >= kSlotBits;
}

// Link blocks verified without erasures between neighbouring slots, each pair counted when the two are one
// slot apart.
template <class BitsAt, class PositionAt>
std::size_t verified_pairs(std::size_t n, BitsAt bits_at, PositionAt position_at) {
  std::size_t score = 0;
  for (std::size_t i = 1; i < n; ++i) {
    const auto a = bits_at(i - 1);
    const auto b = bits_at(i);
    if (!a || !b || !one_slot_apart(position_at(i - 1), position_at(i))) continue;
    if (full_slots(*a, *b) && link_pair_verifies(*a, *b)) ++score;
  }
  return score;
}

// The distinct link blocks the hypotheses read for one slot pair, each with its syndromes computed once.
// Hypotheses mostly read a pair alike, so each distinct (block, erasures) is decoded once.
class PairBlocks {
 public:
  void clear() {
    blocks_.clear();
    tried_.clear();
  }

  // The index of the block, added when new.
  std::size_t add(const LinkBytes& bytes) {
    for (std::size_t i = 0; i < blocks_.size(); ++i)
      if (blocks_[i].bytes == bytes) return i;
    blocks_.push_back({bytes, link_syndromes(bytes), kNone});
    return blocks_.size() - 1;
  }

  // A code word's check gives the same under every erasure set: what it gives without them.
  bool code_word(std::size_t block) const { return blocks_[block].syndromes.zero; }

  LinkBlock check(std::size_t block, std::span<const std::uint64_t> erasures) {
    for (std::size_t k = blocks_[block].first_tried; k != kNone; k = tried_[k].next) {
      const Tried& t = tried_[k];
      if (t.count == erasures.size() && std::equal(erasures.begin(), erasures.end(), t.erasures.begin())) return t.result;
    }
    Tried t{blocks_[block].first_tried, static_cast<std::uint8_t>(erasures.size()), {},
            check_link_block(blocks_[block].bytes, blocks_[block].syndromes, erasures)};
    std::copy(erasures.begin(), erasures.end(), t.erasures.begin());
    blocks_[block].first_tried = tried_.size();
    tried_.push_back(t);
    return t.result;
  }

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  struct Block {
    LinkBytes bytes;
    LinkSyndromes syndromes;
    std::size_t first_tried;  // the block's checks so far, newest first, chained through Tried::next
  };
  struct Tried {
    std::size_t next;
    std::uint8_t count;
    std::array<std::uint64_t, 10> erasures;
    LinkBlock result;
  };
  std::vector<Block> blocks_;
  std::vector<Tried> tried_;
};

std::optional<LinkBlock> erasure_decode(PairBlocks& blocks, std::size_t block,
                                        const std::array<float, kLinkBlockBytes>& reliabilities) {
  // The ten least reliable bytes in the order a stable sort by reliability gives them (ties: lower index first).
  std::array<std::uint64_t, 10> order;
  std::size_t kept = 0;
  for (std::uint64_t j = 0; j < kLinkBlockBytes; ++j) {
    if (kept == order.size() && !total_order_less(reliabilities[j], reliabilities[order[kept - 1]])) continue;
    std::size_t at = kept < order.size() ? kept++ : kept - 1;
    while (at > 0 && total_order_less(reliabilities[j], reliabilities[order[at - 1]])) {
      order[at] = order[at - 1];
      --at;
    }
    order[at] = j;
  }
  for (std::size_t e = 2; e <= 10; e += 2) {
    std::array<std::uint64_t, 10> erasures{};
    std::copy(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(e), erasures.begin());
    stable_sort_small(erasures.begin(), erasures.begin() + static_cast<std::ptrdiff_t>(e), std::less<>{});
    const LinkBlock r = blocks.check(block, std::span<const std::uint64_t>(erasures.data(), e));
    if (r.present && erasure_decode_accepted(r.corrected, e)) return r;
  }
  return std::nullopt;
}

// The regular burst nearest to each uplink slot, if a sound one lies within half a slot (the first in span order
// wins ties).
std::vector<const DecodedBurst*> match_regular_bursts(const std::vector<DecodedBurst>& span_bursts,
                                                      const std::vector<DecodedBurst>& u) {
  std::vector<const DecodedBurst*> match(u.size(), nullptr);
  for (std::size_t i = 0; i < u.size(); ++i) {
    std::uint64_t best = kMatchReach;
    for (const DecodedBurst& b : span_bursts) {
      if (!(b.midamble >= kAccepted)) continue;
      const std::uint64_t d = distance(b.position, u[i].position);
      if (d < best) {
        best = d;
        match[i] = &b;
      }
    }
  }
  return match;
}

// How well the regular bursts read under their best constellation variant.
struct RegularReading {
  std::size_t score = 0;                                 // link blocks verified between matched bursts
  std::vector<std::vector<std::uint8_t>> bits;           // per uplink slot, empty where unmatched
  std::optional<std::vector<std::uint8_t>> graded_first;  // the best-graded first slot of any variant
  bool first_stands = false;                              // the first slot grades as it was read
};

// Tries every constellation variant on the matched bursts: the first variant, and then any that verifies more link
// blocks, gives the bits; independently, the variant whose first slot grades best gives that slot.
RegularReading read_regular_bursts(const std::vector<const DecodedBurst*>& match) {
  const std::size_t n = match.size();
  RegularReading best;
  best.bits.resize(n);
  std::uint8_t best_grade = 0;
  for (std::size_t v = 0; v < symbol_variants.size(); ++v) {
    std::vector<std::optional<std::vector<std::uint8_t>>> vb(n);
    for (std::size_t i = 0; i < n; ++i)
      if (match[i]) vb[i] = datalink::apply_symbol_variant(match[i]->bits, symbol_variants[v]);
    if (vb[0]) {
      const std::uint8_t g = outer_grade(*vb[0]);
      if (v == 0) best.first_stands = g != 0;
      if (g > best_grade) {
        best_grade = g;
        best.graded_first = *vb[0];
      }
    }
    const std::size_t score = verified_pairs(
        n, [&](std::size_t i) { return vb[i] ? std::optional<std::span<const std::uint8_t>>(*vb[i]) : std::nullopt; },
        [&](std::size_t i) { return match[i]->position; });
    if (v == 0 || score > best.score) {
      best.score = score;
      for (std::size_t i = 0; i < n; ++i) best.bits[i] = vb[i] ? std::move(*vb[i]) : std::vector<std::uint8_t>{};
    }
  }
  return best;
}

// The regular reading joins the hypotheses (bits only), and so does its best-graded first slot on its own. The
// score to beat grows by one for the first slot only when it grades as the regular burst was read: a word found
// only under another symbol variant is not in the burst that would be reported, so the uplink slots, whose first
// slot takes that word, explain the burst better. Returns the score to beat.
std::size_t add_regular_hypotheses(RegularReading reading, std::vector<UplinkHypothesis>& hyps) {
  const std::size_t n = reading.bits.size();
  std::size_t score = reading.score;
  hyps.push_back(UplinkHypothesis{std::move(reading.bits), {}});
  if (reading.graded_first) {
    UplinkHypothesis h;
    h.bits.resize(n);
    h.bits[0] = std::move(*reading.graded_first);
    hyps.push_back(std::move(h));
    if (reading.first_stands) ++score;
  }
  return score;
}

// A first slot whose outer-coded word does not stand as received takes the word of the first hypothesis whose
// word is valid as received, or, when its own word is not even correctable, of the first correctable one.
void repair_first_slot(DecodedBurst& first, const std::vector<UplinkHypothesis>& hyps, std::size_t n) {
  const std::uint8_t g0 = outer_grade(first.bits);
  if (g0 >= 2) return;
  std::vector<std::uint8_t> grades(hyps.size(), 0);
  for (std::size_t h = 0; h < hyps.size(); ++h)
    if (hyps[h].bits.size() == n) grades[h] = outer_grade(hyps[h].bits[0]);
  auto take = [&](std::uint8_t want) {
    for (std::size_t h = 0; h < hyps.size(); ++h) {
      if (grades[h] != want) continue;
      std::copy(hyps[h].bits[0].begin(), hyps[h].bits[0].begin() + datalink::kOuterMinBits, first.bits.begin());
      return true;
    }
    return false;
  };
  if (!take(2) && g0 == 0) take(1);
}

// The link block between uplink slots i - 1 and i from whichever hypothesis verifies first: every hypothesis
// without erasures, then those with confidences with erasures at their least reliable bytes. A block that is a
// code word and failed its check without erasures cannot pass with them and is not tried again.
std::optional<LinkBlock> repair_link(const std::vector<UplinkHypothesis>& hyps, std::size_t n, std::size_t i,
                                     PairBlocks& blocks, std::vector<std::pair<std::size_t, std::size_t>>& read) {
  blocks.clear();
  read.clear();  // (hypothesis, block)
  for (std::size_t h = 0; h < hyps.size(); ++h) {
    const auto& hb = hyps[h].bits;
    if (hb.size() != n || !full_slots(hb[i - 1], hb[i])) continue;
    read.emplace_back(h, blocks.add(slot_pair_link_block(hb[i - 1], hb[i])));
  }
  for (const auto& [h, b] : read) {
    const LinkBlock r = blocks.check(b, {});
    if (r.present) return r;
  }
  for (const auto& [h, b] : read) {
    const auto& conf = hyps[h].confidences;
    if (conf.size() != n || conf[i - 1].size() < kDataSymbols || conf[i].size() < kDataSymbols) continue;
    if (blocks.code_word(b)) continue;
    if (auto r = erasure_decode(blocks, b, link_byte_reliabilities(conf[i - 1], conf[i]))) return r;
  }
  return std::nullopt;
}

// Repairs every link block between consecutive uplink slots; a slot counts as confirmed when a block next to it
// verified (the first slot also when its outer-coded word stands).
std::vector<bool> repair_links(std::vector<DecodedBurst>& u, const std::vector<UplinkHypothesis>& hyps) {
  const std::size_t n = u.size();
  std::vector<bool> confirmed(n, false);
  confirmed[0] = outer_grade(u[0].bits) != 0;
  PairBlocks blocks;
  std::vector<std::pair<std::size_t, std::size_t>> read;
  for (std::size_t i = 1; i < n; ++i) {
    // The records' own slots are full (the synchroniser gives every slot 336 bits); a block that could not be
    // written back is not worth decoding.
    if (!full_slots(u[i - 1].bits, u[i].bits)) continue;
    const std::optional<LinkBlock> taken = repair_link(hyps, n, i, blocks, read);
    if (!taken) continue;
    write_link_block(taken->bytes, u[i - 1].bits, u[i].bits);
    confirmed[i - 1] = confirmed[i] = true;
  }
  return confirmed;
}

// A confirmed slot counts as soundly synchronised; every record gets its head bits and code-word flag.
void finish_records(std::vector<DecodedBurst>& u, const std::vector<bool>& confirmed) {
  for (std::size_t i = 0; i < u.size(); ++i) {
    DecodedBurst& r = u[i];
    if (confirmed[i] && !(r.midamble >= kAccepted)) r.midamble = kAccepted;
    set_burst_bits(r, std::move(r.bits));
    r.code_ok = r.bits.size() >= kSlotBits && is_code_word(r.bits);
  }
}

// What the uplink reading explains: its first slot's word and the link blocks verified between its slots.
std::size_t uplink_score(const std::vector<DecodedBurst>& u) {
  return (outer_grade(u[0].bits) != 0 ? 1 : 0) +
         verified_pairs(
             u.size(), [&](std::size_t i) { return std::optional<std::span<const std::uint8_t>>(u[i].bits); },
             [&](std::size_t i) { return u[i].position; });
}

// The uplink slots take the place of every span burst within half a slot of one of them.
void adopt_uplink_slots(std::vector<DecodedBurst>& span_bursts, std::vector<DecodedBurst>& u) {
  std::erase_if(span_bursts, [&](const DecodedBurst& b) {
    return std::any_of(u.begin(), u.end(),
                       [&](const DecodedBurst& r) { return distance(b.position, r.position) < kMatchReach; });
  });
  for (DecodedBurst& r : u) span_bursts.push_back(std::move(r));
  sort_bursts_by_position(span_bursts);
}

}  // namespace

std::uint8_t outer_grade(std::span<const std::uint8_t> bits) {
  if (bits.size() < datalink::kOuterMinBits) return 0;
  const std::vector<std::uint8_t> d = descramble_uplink_bits(bits);
  const std::uint16_t raw = field_of(bits);
  const std::uint16_t descrambled = field_of(d);
  if (raw == kUplinkFirstSlotField && datalink::outer_decode_candidates(d)) return 2;
  // The identifier a first slot must carry is the transmitted field with the scrambling removed.
  const auto key = static_cast<std::uint16_t>(raw ^ descrambled ^ kUplinkFirstSlotField);
  return datalink::outer_decode(d, key) ? 1 : 0;
}

bool link_pair_verifies(std::span<const std::uint8_t> earlier, std::span<const std::uint8_t> later) {
  return check_link_block(slot_pair_link_block(earlier, later), {}).present;
}

std::array<float, kLinkBlockBytes> link_byte_reliabilities(std::span<const float> earlier,
                                                          std::span<const float> later) {
  std::array<float, kLinkBlockBytes> r;
  r.fill(std::numeric_limits<float>::infinity());
  for (std::size_t v = 0; v < 4 * kLinkBlockBytes; ++v) {
    const float c = v < kEarlierConfidences ? earlier[earlier.size() - kEarlierConfidences + v]
                                            : later[v - kEarlierConfidences];
    if (!std::isnan(c)) r[v / 4] = std::min(r[v / 4], c);
  }
  return r;
}

std::optional<LinkBlock> decode_link_with_erasures(const LinkBytes& block,
                                                   const std::array<float, kLinkBlockBytes>& reliabilities) {
  PairBlocks blocks;
  return erasure_decode(blocks, blocks.add(block), reliabilities);
}

void resolve_uplink_slots(std::vector<DecodedBurst>& span_bursts, UplinkCandidate candidate) {
  std::vector<DecodedBurst>& u = candidate.records;
  std::vector<UplinkHypothesis>& hyps = candidate.hypotheses;
  const std::size_t n = u.size();
  if (n == 0) return;

  const std::vector<const DecodedBurst*> matched = match_regular_bursts(span_bursts, u);
  // The regular reading would report the burst's first slot as noise where the uplink slots have it usable.
  const bool first_unusable =
      matched[0] && matched[0]->burst_class == kBurstUnusable && u[0].burst_class == kBurstUsable;
  const std::size_t regular_score = add_regular_hypotheses(read_regular_bursts(matched), hyps);
  repair_first_slot(u[0], hyps, n);
  finish_records(u, repair_links(u, hyps));

  // An unconfirmed, weakly synchronised tail is not part of the burst.
  while (!u.empty() && !(u.back().midamble >= kAccepted)) u.pop_back();
  if (u.empty()) return;

  // The uplink reading replaces the regular one only when it explains strictly more, or as much with a usable
  // first slot where the regular one has noise.
  const std::size_t score = uplink_score(u);
  if (score < regular_score || (score == regular_score && !first_unusable)) return;
  adopt_uplink_slots(span_bursts, u);
}

}  // namespace orvek::tavel
