#include "core/tavel/slots/link_pairing.h"

#include <algorithm>
#include <cmath>

#include "core/tavel/codes/descramble.h"
#include "core/tavel/codes/scramble.h"

namespace orvek::tavel {
namespace {

std::uint64_t seed_score(float midamble) {
  const float v = midamble * 24.0f;
  if (!(v > 0.0f)) return 0;  // negative and NaN
  return static_cast<std::uint64_t>(std::lround(v));
}

bool shows_marker(std::span<const std::uint8_t> bits) {
  const std::span<const std::uint8_t, kSlotTypeFieldBits> field(bits.data() + kSlotTypeFieldBit, kSlotTypeFieldBits);
  const auto f = pack_field(field);
  return f && *f == slot_marker_pattern;
}

struct Winner {
  std::size_t candidate = 0;
  LinkBlock block;
};

// A burst link pairing may still settle: unusable, or usable without a code word or a known slot pattern.
bool unsettled(const DecodedBurst& b) {
  return b.burst_class == kBurstUnusable ||
         (b.burst_class == kBurstUsable && !b.code_ok && !slot_pattern_known(b.bits));
}

// The burst's own reading joins its candidates, first, unless one of them already reads the same.
void seed_own_reading(const DecodedBurst& cur, std::vector<BurstCandidate>& cands, std::uint8_t& seeded) {
  if (cur.bits.size() < kSlotBits) return;
  const bool present = std::ranges::any_of(cands, [&](const BurstCandidate& c) { return c.bits == cur.bits; });
  if (present) return;
  cands.insert(cands.begin(), BurstCandidate{cur.bits, seed_score(cur.midamble), cur.subframes, cur.timing_off});
  seeded = 1;
}

// The earlier slot's readings: its current bits first, then its kept candidates.
std::vector<const std::vector<std::uint8_t>*> earlier_readings(const DecodedBurst& prev,
                                                               const std::vector<BurstCandidate>& prev_cands) {
  std::vector<const std::vector<std::uint8_t>*> previous;
  previous.push_back(&prev.bits);
  for (const BurstCandidate& c : prev_cands) previous.push_back(&c.bits);
  return previous;
}

// Every candidate against every earlier reading, without erasures; the block with the fewest corrections wins.
// Only a strictly smaller correction count replaces the held result, so a clean block ends the search.
std::optional<Winner> clean_link(const std::vector<BurstCandidate>& cands,
                                 const std::vector<const std::vector<std::uint8_t>*>& previous) {
  std::optional<Winner> win;
  for (std::size_t ci = 0; ci < cands.size() && !(win && win->block.corrected == 0); ++ci) {
    if (cands[ci].bits.size() < kSlotBits) continue;
    for (const auto* p : previous) {
      if (win && win->block.corrected == 0) break;
      if (p->size() < kSlotBits) continue;
      const LinkBytes l = slot_pair_link_block(*p, cands[ci].bits);
      LinkBlock r = check_link_block(l, {});
      if (!r.present || is_filler_link_block(r.bytes)) continue;
      if (!win || r.corrected < win->block.corrected) win = Winner{ci, r};
    }
  }
  return win;
}

// The best-scored candidate against the earlier slot's own bits, with erasures at the bytes where any other
// reading of either slot disagrees with that pairing: the readings' disagreement marks the doubtful bytes.
std::optional<Winner> link_from_disagreement(const std::vector<BurstCandidate>& cands,
                                             const std::vector<const std::vector<std::uint8_t>*>& previous) {
  std::size_t star = 0;
  for (std::size_t ci = 1; ci < cands.size(); ++ci)
    if (cands[ci].score >= cands[star].score) star = ci;
  if (previous[0]->size() < kSlotBits || cands[star].bits.size() < kSlotBits) return std::nullopt;
  const LinkBytes r = slot_pair_link_block(*previous[0], cands[star].bits);
  std::array<bool, kLinkBlockBytes> marked{};
  auto mark = [&](const LinkBytes& l) {
    for (std::size_t m = 0; m < kLinkBlockBytes; ++m) marked[m] = marked[m] || l[m] != r[m];
  };
  for (const BurstCandidate& c : cands)
    if (c.bits.size() >= kSlotBits) mark(slot_pair_link_block(*previous[0], c.bits));
  for (std::size_t pi = 1; pi < previous.size(); ++pi)
    if (previous[pi]->size() >= kSlotBits) mark(slot_pair_link_block(*previous[pi], cands[star].bits));
  std::vector<std::uint64_t> erasures;
  for (std::size_t m = 0; m < kLinkBlockBytes; ++m)
    if (marked[m]) erasures.push_back(m);
  const std::size_t e = erasures.size();
  if (e < 1 || e > 6) return std::nullopt;
  LinkBlock res = check_link_block(r, erasures);
  if (!res.present || 2 * res.corrected > e + 10 || is_filler_link_block(res.bytes)) return std::nullopt;
  return Winner{star, res};
}

// The link block settles the later slot's first 254 bits. Every kept reading of the slot that agrees with them
// verifies the block alike, whichever of them the pairing tried first (readings of neighbouring timings often
// differ only in the bits after the block, which the next block settles), so the slot reports the best sync
// score among them. The seeded entry is the slot's own bits at its own figure, not a reading, and is passed over.
std::uint64_t best_score_bearing_out(const std::vector<std::uint8_t>& bits, const std::vector<BurstCandidate>& cands,
                                     bool seeded, std::uint64_t score) {
  for (std::size_t k = seeded ? 1 : 0; k < cands.size(); ++k) {
    const auto& r = cands[k].bits;
    if (r.size() >= kLinkLaterBits && std::equal(r.begin(), r.begin() + kLinkLaterBits, bits.begin()))
      score = std::max(score, reported_score(cands[k]));
  }
  return score;
}

// Writes the corrected block into both slots and takes the winning candidate's figures for the later one, with
// the best sync score of the readings that bear the block out. A correction that would make the later slot
// show the slot marker is not believed and changes nothing.
bool adopt_link(const Winner& win, const std::vector<BurstCandidate>& cands, bool seeded, DecodedBurst& prev,
                DecodedBurst& cur) {
  const BurstCandidate& c = cands[win.candidate];
  std::vector<std::uint8_t> fresh = c.bits;
  write_link_block(win.block.bytes, {}, fresh);
  if (shows_marker(fresh)) return false;

  if (prev.bits.size() >= kSlotBits) {
    std::vector<std::uint8_t> pb = prev.bits;
    write_link_block(win.block.bytes, pb, {});
    set_burst_bits(prev, std::move(pb));
  }
  const std::uint64_t score = best_score_bearing_out(fresh, cands, seeded, reported_score(c));
  const auto subframes = c.subframes;
  const auto timing = static_cast<std::int8_t>(static_cast<std::uint8_t>(c.timing_off & 0xFF));
  set_burst_bits(cur, std::move(fresh));
  cur.midamble = static_cast<float>(score) / 24.0f;
  cur.subframes = subframes;
  cur.timing_off = timing;
  cur.corrected = static_cast<std::uint8_t>(std::min<std::uint64_t>(win.block.corrected, 255));
  cur.code_ok = false;
  cur.burst_class = kBurstUsable;
  return true;
}

}  // namespace

bool pattern_in_doubt(const DecodedBurst& b, std::uint8_t unconfirmed) {
  return unconfirmed && b.burst_class == kBurstUsable && !b.code_ok && slot_pattern_known(b.bits);
}

bool is_filler_link_block(const LinkBytes& block) {
  if (block[0] != 0xC0) return false;
  for (std::size_t k = 1; k < kLinkDataBytes; ++k)
    if (block[k] != 0) return false;
  return true;
}

void pair_slot_links(std::span<DecodedBurst> bursts, BurstDecodeWork& work) {
  for (std::size_t i = 1; i < bursts.size(); ++i) {
    DecodedBurst& cur = bursts[i];
    DecodedBurst& prev = bursts[i - 1];
    if (cur.position != prev.position + kSlotUnits) continue;
    const bool doubt = pattern_in_doubt(cur, work.unconfirmed_pattern[i]);
    if (!doubt && !unsettled(cur)) continue;

    auto& cands = work.burst_candidates[i];
    // A burst in doubt keeps its pattern unless a clean block verifies: its readings are neither seeded nor
    // pressed through the erasure fallback.
    if (!doubt) seed_own_reading(cur, cands, work.seeded[i]);
    if (cands.empty()) continue;

    const auto previous = earlier_readings(prev, work.burst_candidates[i - 1]);
    std::optional<Winner> win = clean_link(cands, previous);
    if (!win && !doubt) win = link_from_disagreement(cands, previous);
    if (!win) continue;
    if (adopt_link(*win, cands, work.seeded[i] != 0, prev, cur)) work.linked[i] = 1;
  }
}

}  // namespace orvek::tavel
