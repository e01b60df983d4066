#pragma once
// Uplink slots as the generator builds them, and helpers to read the records made of them.

#include <string_view>

#include "base/json/value.h"
#include "core/tavel/datalink/record.h"
#include "core/tavel/datalink/uplink_state.h"
#include "txgen/traffic/uplink_reports.h"

namespace orvek::datalink::testing {

using namespace ::orvek::txgen::traffic;

// The value under a key, null when it is missing (or the value is no object).
inline const json::Value& at(const json::Value& v, std::string_view key) {
  static const json::Value kNull;
  const json::Value* m = v.find(key);
  return m ? *m : kNull;
}
inline const json::Value& at(const DetailMap& m, std::string_view key) {
  static const json::Value kNull;
  const json::Value* v = m.find(key);
  return v ? *v : kNull;
}

}  // namespace orvek::datalink::testing
