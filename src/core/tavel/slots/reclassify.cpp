/*
 * Turns bursts of class kBurstUnusable into idle or usable ones, overwriting them in place from
 * other decodings of the slot or from a repair of their own bits. Both passes select on that
 * class, so a burst settled by one is skipped by the other. The short-link pass also leaves alone
 * a burst with an idle-looking candidate, which keeps it open for the idle pass in either order.
 * Tail bits already corrected by a link block survive both rewrites.
 */
#include "core/tavel/slots/reclassify.h"

#include <algorithm>
#include <optional>

#include "base/invariant.h"
#include "core/tavel/codes/voice_frame.h"
#include "core/tavel/demod/framesync.h"

namespace orvek::tavel {
namespace {

constexpr std::size_t kTailFirst = kLinkEarlierFirstBit;
constexpr std::size_t kTailEnd = kSlotBits;
constexpr std::array<std::uint8_t, 3> kNormalSubframes{0, 0, 1};

// Called only for bursts about to be rewritten, so a short input list goes unnoticed while the
// bursts beyond its end need no work.
void check_inputs(std::size_t i, const ReclassifyInputs& in) {
  if (i >= in.first.size() || i >= in.second.size() || i >= in.tail_rewritten.size())
    broken_invariant("reclassify: per-burst input missing");
}

float sync_fraction(std::uint64_t count) { return static_cast<float>(count) / 24.0f; }

}  // namespace

void take_snapshot(DecodedBurst& burst) {
  // The first snapshot stands, so a second rescue cannot replace the original state with an
  // already rescued one. code_ok is not among the stored values.
  if (burst.snapshot) return;
  burst.snapshot = BurstSnapshot{burst.bits,      burst.midamble,   burst.equalized, burst.burst_class,
                                 burst.subframes, burst.timing_off, burst.corrected};
}

// Takes no snapshot itself: a caller that may need the earlier state must call take_snapshot
// first.
void apply_candidate(DecodedBurst& burst, std::uint64_t sync_count, std::vector<std::uint8_t> bits, bool code_ok,
                     std::uint8_t corrected) {
  burst.midamble = sync_fraction(sync_count);
  burst.subframes = kNormalSubframes;
  burst.timing_off = 0;
  set_burst_bits(burst, std::move(bits));
  burst.code_ok = code_ok;
  burst.corrected = corrected;
  burst.equalized = true;
  burst.burst_class = kBurstUsable;
}

bool matches_idle_slot(const SlotCandidate& candidate) {
  if (candidate.symbols.size() != idle_slot_pattern.size()) return false;
  std::size_t same = 0;
  for (std::size_t k = 0; k < idle_slot_pattern.size(); ++k) {
    // The 192 symbols are three runs of 64. Positions 15 to 22 of each run are the sync symbols;
    // forced ones would agree by construction and prove nothing, so 3 * 8 = 24 are skipped and 168
    // remain.
    const std::size_t o = k % 64;
    if (candidate.sync_excluded && o >= 15 && o <= 22) continue;
    same += candidate.symbols[k] == idle_slot_pattern[k];
  }
  // Both limits are strict: 173 of 192 agreeing symbols pass and 172 fail, or 152 of 168 pass and
  // 151 fail when the sync symbols are left out.
  return candidate.sync_excluded ? same > 151 : same > 172;
}

bool find_idle_candidate(std::span<const SlotCandidate> first, std::span<const SlotCandidate> second) {
  return std::ranges::any_of(first, matches_idle_slot) || std::ranges::any_of(second, matches_idle_slot);
}

void reclassify_idle_bursts(std::span<DecodedBurst> bursts, const ReclassifyInputs& in) {
  for (std::size_t i = 0; i < bursts.size(); ++i) {
    DecodedBurst& b = bursts[i];
    if (b.burst_class != kBurstUnusable) continue;
    check_inputs(i, in);
    const SlotCandidate* idle = nullptr;
    // The first match wins, not the closest one, and the first list is searched before the second.
    for (const auto* list : {&in.first[i], &in.second[i]}) {
      const auto it = std::ranges::find_if(*list, matches_idle_slot);
      if (it != list->end()) {
        idle = &*it;
        break;
      }
    }
    if (!idle) continue;
    b.timing_off = 0;
    b.midamble = sync_fraction(idle->sync_matches);
    b.subframes = kNormalSubframes;
    std::vector<std::uint8_t> bits = idle->bits;
    // The link block's correction of the tail outranks the candidate's own bits there. The
    // equal-size test keeps the copy inside the new vector.
    if (in.tail_rewritten[i] && bits.size() == b.bits.size() && bits.size() > kTailFirst)
      std::copy(b.bits.begin() + kTailFirst, b.bits.end(), bits.begin() + kTailFirst);
    set_burst_bits(b, std::move(bits));
    b.corrected = 0;
    b.equalized = true;
    b.burst_class = kBurstIdle;
  }
}

void rescue_bursts_by_short_link(std::span<DecodedBurst> bursts, const ReclassifyInputs& in) {
  for (std::size_t i = 0; i < bursts.size(); ++i) {
    DecodedBurst& b = bursts[i];
    if (b.burst_class != kBurstUnusable) continue;
    check_inputs(i, in);
    if (find_idle_candidate(in.first[i], in.second[i])) continue;

    std::optional<RepairedShortLink> kept;
    const SlotCandidate* source = nullptr;  // null: the burst's own bits
    // Only a strictly smaller correction count replaces the held repair, so ties go to the earlier
    // source: own bits, then the first list, then the second. With counts 2, 1, 1 the middle
    // source is kept.
    const auto consider = [&](std::span<const std::uint8_t> bits, const SlotCandidate* from) {
      if (bits.size() < kTailEnd) return;
      auto r = repair_short_link(bits);
      if (r && (!kept || r->corrected < kept->corrected)) {
        kept = std::move(r);
        source = from;
      }
    };
    consider(b.bits, nullptr);
    for (const auto* list : {&in.first[i], &in.second[i]})
      for (const SlotCandidate& c : *list) consider(c.bits, &c);
    if (!kept) continue;

    // Must come before the first field is changed, or the snapshot would hold part of the rescued
    // state.
    take_snapshot(b);
    std::vector<std::uint8_t> bits = std::move(kept->bits);
    if (in.tail_rewritten[i] && b.bits.size() >= kTailEnd && bits.size() >= kTailEnd)
      std::copy(b.bits.begin() + kTailFirst, b.bits.begin() + kTailEnd, bits.begin() + kTailFirst);
    // When the burst's own bits won, its sync figure, subframes and timing still describe them and
    // stay as they are.
    if (source) {
      b.midamble = sync_fraction(source->sync_matches);
      b.subframes = kNormalSubframes;
      b.timing_off = 0;
      b.equalized = true;
    }
    set_burst_bits(b, std::move(bits));
    b.burst_class = kBurstUsable;
  }
}

}  // namespace orvek::tavel
