#pragma once
// The single entry of the data link: one call per decoded data burst of a data or common channel, in stream
// order, with the channel's state. It pairs the burst with the one before, picks the phase map of uplink
// bursts, and hands what checks out to the channel's parser. Most bursts complete no record.

#include <variant>
#include <vector>

#include "core/tavel/datalink/common_state.h"
#include "core/tavel/datalink/downlink_state.h"
#include "core/tavel/datalink/record.h"
#include "core/tavel/datalink/slot_bits.h"
#include "core/tavel/datalink/uplink_state.h"

namespace orvek::datalink {

// One per channel, chosen by the channel's kind and direction when the session starts: data down, data up,
// common. Voice channels have none.
using DatalinkState = std::variant<DownlinkState, UplinkState, CommonState>;

// `time`: the burst's reception time, seconds since the Unix epoch. Never fails.
std::vector<DatalinkRecord> datalink_ingest(DatalinkState& state, const SlotBits& slot, double time);

std::vector<DatalinkRecord> ingest_downlink(DownlinkState& state, const SlotBits& slot, double time);
std::vector<DatalinkRecord> ingest_uplink(UplinkState& state, const SlotBits& slot, double time);
std::vector<DatalinkRecord> ingest_common(CommonState& state, const SlotBits& slot, double time);

// The slot with its bits seen through the phase map (an exact copy under "id").
SlotBits slot_variant(const SlotBits& slot, PhaseMap map);

// The raw slot-type field reads 0xB093 and the descrambled slot carries a valid A->B link word.
bool uplink_variant_ok(const std::vector<std::uint8_t>& bits);

}  // namespace orvek::datalink
