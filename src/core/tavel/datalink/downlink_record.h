#pragma once
// Finishing a downlink record (slot number, class fields, one-line summary) and the notice memory: short
// summaries of finished notices kept under their message id, for later messages that refer to that id.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/tavel/datalink/downlink_state.h"
#include "core/tavel/datalink/record.h"

namespace orvek::datalink {

// Sets "slot", adds the class fields and builds the summary; dir down.
DatalinkRecord make_datalink_record(const TableSet& tables, std::uint64_t position, std::uint8_t slot,
                                    std::string_view kind, DetailMap detail);

// The one-line summary of a downlink record of `kind`; a missing key reads as null.
std::string summarize_record(std::string_view kind, const DetailMap& detail);

// {class_code, formation, notice_number, text, title}: title clipped to 64 characters, body compacted to 80
// with line breaks kept, the rest copied (null when absent).
json::Value notice_summary(const DetailMap& detail, std::string_view body);

// Stores (or replaces) the summary under the id; holds at most 256 ids, dropping the first entered.
void remember_notice(DownlinkState& state, const std::string& message_id, json::Value summary);

}  // namespace orvek::datalink
