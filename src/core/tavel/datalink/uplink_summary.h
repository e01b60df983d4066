#pragma once
// One-line summaries of uplink report maps. They only read keys; a missing map, a missing key and a value of
// another JSON type are treated alike.

#include <string>

#include "core/tavel/datalink/record.h"

namespace orvek::datalink {

// train direction " id" id: "1234M up id0x1a2b"; "- - id" for an empty map.
std::string tail_summary_text(const DetailMap* map);

// train time " 位置" km "km" notice linked fec: "回1234M 12:34:56 位置12.345km 通告あり (A連結)".
std::string report_summary_text(const DetailMap* map);

// "label(code)" with a class label, else "クラス" code.
std::string class_summary_text(const DetailMap* map);

}  // namespace orvek::datalink
