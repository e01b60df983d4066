#include "core/tavel/datalink/ingest.h"

namespace orvek::datalink {

// Stand-in until the downlink layer lands: downlink bursts complete no record yet.
std::vector<DatalinkRecord> ingest_downlink(DownlinkState&, const SlotBits&, double) { return {}; }

}  // namespace orvek::datalink
