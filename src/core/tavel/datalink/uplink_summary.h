#pragma once
// One-line summary texts of uplink reports, read from a report's detail map. A missing map, a missing key and
// a value of another JSON type are treated alike: the field shows its placeholder.

#include <cstdint>
#include <string>

#include "base/json/value.h"

namespace orvek::datalink {

// "<train> <direction> id<id14>": 1234M up id0x1a2b; "- - id" for an empty map.
std::string tail_summary_text(const json::Object* detail);

// "<train> <HH:MM:SS> 位置<km>km(未検証)" and then " 通告あり", " (A連結)", " (FEC)" and " (未検証)" where they
// apply. The position lies in the B slot's tail, which only the B->C block covers, so a B report never has it
// checked; " (未検証)" at the end says that no block checked the train and the time either (reception
// "unverified").
std::string report_summary_text(const json::Object* detail);

// A count of metres as kilometres with exactly three decimals: 12345 gives 12.345.
std::string kilometre_text(std::uint64_t metres);

// "<label>(<code>)" when the class has a label, else "クラス<code>".
std::string class_summary_text(const json::Object* detail);

}  // namespace orvek::datalink
