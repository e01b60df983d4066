#pragma once
// B and C slots of an uplink report, and the A report rebuilt from the slot before a B.
//
//   A  slot P         identity (held by the parser)
//   B  slot P + 384   data time, train number, position   verified by the A->B link block
//   C  slot P + 768   composition, load, next stations    verified by the B->C link block
//
// C slot, 17 packed bytes P at bit 6 (of the slot as the B->C block corrected it):
//   P[0] series code (bit 1: green car)   P[1] cars (high nibble), load bits 11..8   P[2] load bits 7..0
//   P[3] load aux   P[4] marker   P[5..7] next station   P[8..10] station five ahead   P[11] track ahead
//   P[12] run state (x100 m from the last station, 0 stopped)   P[15..16] 16-bit sum check
//
// Each step returns its items when it took the slot; nullopt lets the parser go on to the next one.

#include <cstdint>
#include <optional>
#include <vector>

#include "core/tavel/datalink/uplink_fields.h"
#include "core/tavel/datalink/uplink_parser.h"

namespace orvek::datalink {

// {code: "0x.." , name: the track's name or null}.
json::Value track_code_object(const TableSet& tables, std::uint8_t code);

// first[334], first[335], second[0..5] from bit 0 up: the byte that straddles two slots.
std::uint8_t slot_boundary_byte(BitSpan first, BitSpan second);

using UplinkItems = std::vector<UplinkItem>;

std::optional<UplinkItems> uplink_b_step(UplinkState& state, const SlotBits& slot, BitSpan descrambled,
                                         double rx_time);
// An empty result still ends the call.
std::optional<UplinkItems> uplink_c_step(UplinkState& state, const SlotBits& slot);
void uplink_a_expiry(UplinkState& state, const SlotBits& slot);
std::optional<UplinkItems> uplink_rebuild_step(UplinkState& state, const SlotBits& slot, BitSpan descrambled,
                                               double rx_time);
UplinkItems uplink_standalone_b(const SlotBits& slot, BitSpan descrambled, double rx_time);

}  // namespace orvek::datalink
