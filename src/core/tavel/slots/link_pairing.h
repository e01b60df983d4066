#pragma once
// Pairs the kept demodulations of consecutive slots into link blocks: a link block straddles the last 82 bits
// of one slot and the first 254 of the next, so an unsettled burst can be repaired by the error correction of
// the block it shares with its predecessor. Slots are paired only when exactly one slot (384 units) apart.

#include <span>

#include "core/tavel/slots/burst_decoder.h"
#include "core/tavel/codes/link_fec.h"

namespace orvek::tavel {

// The block of decoded data bytes 0xC0 then 27 zeros; it never counts as a decoded link block.
bool is_filler_link_block(const LinkBytes& block);

// A slot-type pattern that only an off timing of the burst showed (`unconfirmed`, from pass 1) is weaker
// evidence than a link block: a usable burst that stands on such a pattern alone stays open to the link blocks
// of pass 2 and of the slot decoder, and keeps the pattern when none verifies.
bool pattern_in_doubt(const DecodedBurst& b, std::uint8_t unconfirmed);

// Rewrites bursts in place from the link blocks it corrects; fills work.linked and work.seeded and may put a
// burst's own bits in front of its candidates.
void pair_slot_links(std::span<DecodedBurst> bursts, BurstDecodeWork& work);

}  // namespace orvek::tavel
