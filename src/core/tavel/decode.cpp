#include "core/tavel/decode.h"

#include <limits>

#include "core/tavel/active_span.h"
#include "core/tavel/burst_decoder.h"
#include "core/tavel/framesync.h"
#include "core/tavel/uplink_slots.h"
#include "core/tavel/uplink_sync.h"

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

std::vector<DecodedBurst> decode_step(std::span<const Sample> samples) {
  std::vector<DecodedBurst> out;
  for (const ActiveSpan& span : find_active_spans(samples)) {
    const auto part = samples.subspan(span.start, span.end - span.start);
    std::vector<DecodedBurst> bursts = decode_span(part);
    for (UplinkCandidate& c : uplink_sync(part)) resolve_uplink_slots(bursts, std::move(c));
    const std::uint64_t shift = span.start / 4;
    for (DecodedBurst& b : bursts) {
      b.position = b.position > std::numeric_limits<std::uint64_t>::max() - shift
                       ? std::numeric_limits<std::uint64_t>::max()
                       : b.position + shift;
      out.push_back(std::move(b));
    }
  }
  sort_bursts_by_position(out);
  return out;
}

}  // namespace orvek::tavel
