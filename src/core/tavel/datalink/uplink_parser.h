#pragma once
// Messages of an uplink data channel, one 336-bit slot at a time. A slot alone seldom says which message it
// belongs to: some are recognised by a fixed pattern or identifier, others only by where they stand after an
// earlier slot (one slot, 384 units, or two, 768 units) and by the link block that straddles the two.
//
//   T messages  T1 (id14 and a train-number tail), T2 one slot later (repeats id14 XOR 0x0500; a vehicle's
//               fields), T3 two slots after T1 (fixed tail markers; a raw tail)
//   reports     A (the radio's identity, outer-coded), B one slot later (data time, train number, position),
//               C two slots after A (composition, load, next stations); B and C are verified through the
//               A->B and B->C link blocks
//
// Tried in this order, the first that gives items ending the call: direct A, outer-code A (unpaired bursts),
// T1, T2 and T3 after a held T1, B / C / A expiry after a held A, an A rebuilt from the previous slot, and a
// B report from its slot alone.

#include <string>
#include <string_view>
#include <vector>

#include "core/tavel/datalink/record.h"
#include "core/tavel/datalink/slot_bits.h"
#include "core/tavel/datalink/uplink_state.h"

namespace orvek::datalink {

struct UplinkItem {
  std::string summary;
  std::string_view kind;  // "report_a", "report_b", "report_c", "t1", "t2" or "t3"
  DetailMap detail;
};

// `slot` is the burst under the entry's phase map; `rx_time` its reception time (seconds since the Unix epoch).
// Returns 0, 1 or 2 items; two are always a report_a followed by a report_b. Never fails.
std::vector<UplinkItem> parse_uplink(UplinkState& state, const SlotBits& slot, double rx_time);

}  // namespace orvek::datalink
