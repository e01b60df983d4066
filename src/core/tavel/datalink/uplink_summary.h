#pragma once
// One-line summary texts of uplink reports, read from a report's detail map. A missing map, a missing key and
// a value of another JSON type are treated alike: the field shows its placeholder.

#include <string>

#include "base/json/value.h"

namespace orvek::datalink {

// "<train> <direction> id<id14>": 1234M up id0x1a2b; "- - id" for an empty map.
std::string tail_summary_text(const json::Object* detail);

// "<train> <HH:MM:SS> 位置<km>km" and then " 通告あり", " (A連結)", " (FEC)" where they apply.
std::string report_summary_text(const json::Object* detail);

// "<label>(<code>)" when the class has a label, else "クラス<code>".
std::string class_summary_text(const json::Object* detail);

}  // namespace orvek::datalink
