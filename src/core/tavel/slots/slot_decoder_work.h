#pragma once
// Working state of one decode_slot call, shared by its basic steps and its voice-frame rescue.

#include <cstdint>
#include <vector>

#include "core/tavel/slots/slot_decoder.h"

namespace orvek::tavel::slot_decoder_detail {

struct SlotDecodeWork {
  const SlotDecodeArgs& args;
  const SlotReceivers& rx;
  std::size_t n;
  std::vector<std::uint8_t> settled, rescued, tail_rewritten;
  std::vector<CandidateList> eq, mlse;

  SlotDecodeWork(const SlotDecodeArgs& a, const SlotReceivers& r)
      : args(a), rx(r), n(a.bursts.size()), settled(n, 0), rescued(n, 0), tail_rewritten(n, 0), eq(n), mlse(n) {}
};

// Sync count / 24 >= 0.75, keeping a lazily computed count in the candidate.
inline bool sync_ok(SlotCandidate& c) { return c.sync_count() * 4 >= 3 * 24; }

// Copies the link-block head v[254..336) over bits[254..336) when both hold a whole slot.
void copy_tail(std::vector<std::uint8_t>& bits, const std::vector<std::uint8_t>& v);

// The voice-frame rescue and timing re-search that follow the link-block rescue in rescue mode 2.
void extended_rescue(SlotDecodeWork& w);

}  // namespace orvek::tavel::slot_decoder_detail
