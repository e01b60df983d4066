#include "core/tavel/decode.h"

#include "core/tavel/burst_decoder.h"
#include "core/tavel/framesync.h"

namespace orvek::tavel {

std::vector<DecodedBurst> decode_span(std::span<const Sample> samples) {
  const std::vector<Sample> y = matched_filter(samples);
  // The first demodulation finds the slot phase; the second aligns its timing blocks with the slots.
  const DemodResult first = demodulate(8, y, 0);
  const auto sync1 = frame_sync(first.symbols);
  const std::uint64_t phase = sync1.empty() ? 0 : sync1.front().position % kSlotSymbols;
  const DemodResult second = demodulate(8, y, phase);
  const auto sync2 = frame_sync(second.symbols);
  std::vector<DecodedBurst> bursts = sync_search(second, sync2);
  decode_burst(8, y, bursts, false, 0, false, 0xFF);
  return bursts;
}

}  // namespace orvek::tavel
