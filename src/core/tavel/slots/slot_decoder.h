#pragma once
// The slot decoder: the burst decoder's rescue pass for the slots the timing search left unsettled. Each such slot
// is re-decoded from the span's samples by the linear equaliser at three timings and by the sequence estimator,
// the best candidate is chosen by a fixed order of evidence, link blocks are recovered across slot pairs, idle
// slots are recognised, and (rescue mode 2) voice frames and a timing re-search rescue further slots.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "core/tavel/burst.h"
#include "core/tavel/slots/burst_decoder.h"
#include "core/tavel/demod/demod.h"
#include "core/tavel/slots/slot_candidates.h"

namespace orvek::tavel {

// The two sequence-estimator settings the slot decoder runs: A (memory 3, refined) and B (memory 2, training
// forced, channel from block 0).
enum class MlseSetting : std::uint8_t { a, b };
const char* to_string(MlseSetting s);

// The receivers the slot decoder calls on one slot (start symbol, timing in samples). The defaults are the
// linear equaliser and the sequence estimator; tests substitute their own.
struct SlotReceivers {
  std::function<std::optional<SlotCandidate>(std::span<const Sample>, std::uint64_t sps, std::uint64_t start,
                                             float timing)>
      equalizer;
  std::function<std::optional<SlotCandidate>(std::span<const Sample>, std::uint64_t sps, std::uint64_t start,
                                             float timing, MlseSetting)>
      mlse;
};
const SlotReceivers& default_slot_receivers();

struct SlotDecodeArgs {
  std::uint64_t sps = 8;
  std::span<const Sample> samples;
  std::span<DecodedBurst> bursts;  // sorted by position, rewritten in place
  // One entry per burst each, from the burst decoder.
  std::span<const std::uint8_t> linked;
  std::span<const std::optional<float>> best_timing;
  std::span<const std::uint64_t> max_sync_score;
  std::span<const std::vector<BurstCandidate>> burst_candidates;
  // Per burst (or empty): a slot-type pattern that only an off timing showed; such a burst keeps its bits
  // unless its link block verifies through the receivers' readings.
  std::span<const std::uint8_t> unconfirmed_pattern;
  // rescue: link_blocks, or voice_frames for the voice-frame rescue after them (off is not the slot
  // decoder's to see: it then runs as link_blocks).
  RescueOptions options{SlotRescue::link_blocks};
  const SlotReceivers* receivers = nullptr;  // null: the defaults
};

// Empty when nothing needed rescue or the span looks like noise; otherwise per burst its sequence-estimator
// candidates followed by its equaliser candidates.
std::vector<CandidateList> decode_slot(const SlotDecodeArgs& args);

}  // namespace orvek::tavel
