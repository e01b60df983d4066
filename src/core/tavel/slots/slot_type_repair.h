#pragma once
// Slot-type repair, the burst decoder's last pass: the 4-bit slot type advances by one per slot, so once the
// phase of that count is clear from the readable bursts, every slot's expected type is known. Unreadable type
// fields that show a pattern learned from the span's own link blocks get that type, and unsettled bursts are
// rescued by the candidate whose type field shows the pattern expected at their slot.

#include <cstdint>
#include <span>
#include <vector>

#include "core/tavel/burst.h"
#include "core/tavel/slots/burst_decoder.h"
#include "core/tavel/slots/slot_candidates.h"

namespace orvek::tavel {

// Slot index of a position: the nearest slot, (position + 192) / 384.
inline std::uint64_t slot_index_of(std::uint64_t position) { return (position + kSlotUnits / 2) / kSlotUnits; }

// Per-burst inputs have one entry per burst; slot_candidates may be empty when the slot decoder did not run.
void infer_slot_types(std::span<DecodedBurst> bursts, std::span<const std::vector<BurstCandidate>> burst_candidates,
                      std::span<const std::vector<BurstCandidate>> alt_candidates,
                      std::span<const std::uint8_t> seeded, std::span<CandidateList> slot_candidates);

}  // namespace orvek::tavel
