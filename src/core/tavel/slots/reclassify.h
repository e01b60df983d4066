#pragma once
// Rewriting a decoded burst from a better source once the slot decoder has gathered alternative decodings: a
// candidate that shows the idle slot turns the burst idle, a source whose short link field decodes makes it
// usable, and a chosen candidate can be applied as a whole. The burst's state before its first rescue is kept
// in its snapshot.

#include <cstdint>
#include <span>
#include <vector>

#include "core/tavel/burst.h"
#include "core/tavel/slots/slot_candidates.h"

namespace orvek::tavel {

// Stores the burst's current fields in its snapshot unless it already has one.
void take_snapshot(DecodedBurst& burst);

// Rewrites the burst from an equalised candidate: usable, equalised, normal subframes, timing 0.
void apply_candidate(DecodedBurst& burst, std::uint64_t sync_count, std::vector<std::uint8_t> bits, bool code_ok,
                     std::uint8_t corrected);

// 192 symbols that agree with the idle slot in more than 172 places (more than 151 of the 168 data places when
// the candidate's sync symbols were forced).
bool matches_idle_slot(const SlotCandidate& candidate);
bool find_idle_candidate(std::span<const SlotCandidate> first, std::span<const SlotCandidate> second);

// Per-burst inputs (one entry per burst): two candidate lists and whether the burst's bits 254..335 were already
// rewritten from a link block with the next slot (such a tail is kept).
struct ReclassifyInputs {
  std::span<const CandidateList> first;
  std::span<const CandidateList> second;
  std::span<const std::uint8_t> tail_rewritten;
};

// Unusable bursts with a candidate showing the idle slot become idle bursts.
void reclassify_idle_bursts(std::span<DecodedBurst> bursts, const ReclassifyInputs& in);

// Unusable bursts (not idle-looking) whose own bits or a candidate repair through the short link field become
// usable, from the source that needs the fewest corrections.
void rescue_bursts_by_short_link(std::span<DecodedBurst> bursts, const ReclassifyInputs& in);

}  // namespace orvek::tavel
