#pragma once
// Common-channel traffic as the generator builds it, and the records the data-link entry makes of it.

#include <span>
#include <vector>

#include "core/tavel/datalink/ingest.h"
#include "txgen/traffic/common_air.h"

namespace orvek::datalink::testing {

using namespace ::orvek::txgen::traffic;

// Every record the slots give, in order.
inline std::vector<DatalinkRecord> ingest_slots(DatalinkState& state, std::span<const SlotBits> slots, double t0 = 1.7e9) {
  std::vector<DatalinkRecord> out;
  for (std::size_t k = 0; k < slots.size(); ++k) {
    auto r = datalink_ingest(state, slots[k], t0 + 0.04 * static_cast<double>(k));
    out.insert(out.end(), r.begin(), r.end());
  }
  return out;
}

}  // namespace orvek::datalink::testing
