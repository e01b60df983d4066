#pragma once
// Uplink slot resolution: decides, per uplink candidate of a span, whether its slot records explain the span
// better than the regular span decoder's bursts, and if so puts them in their place. On the way it tries the
// eight constellation variants on the regular bursts, repairs the first slot's outer-coded word from the best
// hypothesis, and repairs the link blocks between consecutive uplink slots (without erasures first, then with
// erasures at the least reliable bytes).

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/tavel/burst.h"
#include "core/tavel/codes/link_fec.h"
#include "core/tavel/uplink/uplink_sync.h"

namespace orvek::tavel {

// In the order they are tried.
inline constexpr std::array<std::string_view, 8> symbol_variants{"id",   "inv2", "rot1", "rot3",
                                                                 "rot2", "inv0", "inv1", "inv3"};

// The slot-type field an uplink first slot carries as transmitted.
inline constexpr std::uint16_t kUplinkFirstSlotField = 0xB093;

// How well the first slot's outer-coded word stands: 2 valid as received, 1 correctable, 0 neither (or fewer
// than 254 bits).
std::uint8_t outer_grade(std::span<const std::uint8_t> bits);

// The link block between two slots, both of at least 336 bits, passes its check without erasures.
bool link_pair_verifies(std::span<const std::uint8_t> earlier, std::span<const std::uint8_t> later);

// Byte reliabilities of a block from the last 41 data-symbol confidences of the earlier slot and the first 127
// of the later one: each byte the least of its four symbols (not-a-number values ignored).
std::array<float, kLinkBlockBytes> link_byte_reliabilities(std::span<const float> earlier,
                                                          std::span<const float> later);

// An erasure decode is believed only when it spent no more than the code can vouch for.
inline bool erasure_decode_accepted(std::uint64_t corrected, std::size_t erasures) {
  return 2 * corrected <= 10 + erasures;
}

// Decodes the block with 2, 4, …, 10 erasures at the least reliable bytes; the first accepted result.
std::optional<LinkBlock> decode_link_with_erasures(const LinkBytes& block,
                                                   const std::array<float, kLinkBlockBytes>& reliabilities);

// Resolves one candidate against the span's bursts (positions relative to the span), in place.
void resolve_uplink_slots(std::vector<DecodedBurst>& span_bursts, UplinkCandidate candidate);

}  // namespace orvek::tavel
