#pragma once
// What becomes of a downlink message when it is finished, and the collection of multi-part notices.
//
// A notice too long for one message is split into groups of parts, each part a message with a multi-part
// header (group, groups, part, parts). Parts are kept in the channel's notice entries, keyed by message id and
// header bytes 2..5, until the last part of the last group arrives or the entry expires, is replaced by a part
// that does not fit it, or is pushed out by a seventeenth notice; every one of these ends in a record.

#include <optional>
#include <vector>

#include "core/tavel/datalink/downlink_state.h"
#include "core/tavel/datalink/record.h"

namespace orvek::datalink {

// Takes the pending message out of the state: a multi-part part goes to the notice store, a complete verified
// single notice to the dispatcher, anything else that says something becomes a "notice_fragment".
std::vector<DatalinkRecord> finish_notice_message(DownlinkState& state);

DetailMap assemble_notice_detail(const PartialEntry& entry);

// "notice" when complete and verified, else "notice_fragment".
DatalinkRecord notice_record(DownlinkState& state, PartialEntry entry);

// Stores one part (its validated header a multi-part one). Returns the records of entries it discards (a
// stale entry under the same key, or the oldest when the table is full) and, when this is the last part of
// the last group, the notice's record.
std::vector<DatalinkRecord> store_notice_part(DownlinkState& state, const PendingMessage& part);

}  // namespace orvek::datalink
