#pragma once
// Downlink traffic as the generator builds it, and helpers to read the records made of it.

#include <ostream>
#include <string_view>

#include "base/json/write.h"
#include "core/tavel/datalink/downlink_state.h"
#include "core/tavel/datalink/record.h"
#include "txgen/traffic/downlink_words.h"

namespace orvek::json {
// Failure messages show values as JSON.
inline void PrintTo(const Value& v, std::ostream* os) { *os << write_compact(v); }
}  // namespace orvek::json

namespace orvek::datalink::testing {

using namespace ::orvek::txgen::traffic;

// A detail value, or the text "<absent>" for a missing key (which no record holds), so that absence shows in
// a comparison.
inline const json::Value& at(const json::Object& o, std::string_view key) {
  static const json::Value kAbsent("<absent>");
  const json::Value* v = o.find(key);
  return v ? *v : kAbsent;
}
inline const json::Value& at(const DatalinkRecord& r, std::string_view key) { return at(r.detail.as_object(), key); }

// A state with no tables.
inline DownlinkState fresh_state() { return DownlinkState{}; }

}  // namespace orvek::datalink::testing
