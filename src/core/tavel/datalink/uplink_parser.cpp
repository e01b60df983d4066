#include "core/tavel/datalink/uplink_parser.h"

namespace orvek::datalink {

std::vector<UplinkItem> parse_uplink(UplinkState&, const SlotBits&, double) { return {}; }

}  // namespace orvek::datalink
