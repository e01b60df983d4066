#include "core/tavel/datalink/ingest.h"

namespace orvek::datalink {

// Stand-in until the common message layer lands: common bursts complete no record yet.
std::vector<DatalinkRecord> ingest_common(CommonState&, const SlotBits&, double) { return {}; }

}  // namespace orvek::datalink
