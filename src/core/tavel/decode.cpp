/*
 * Decodes stretches of channel samples into bursts. Each decoder starts with the same chain:
 * matched filter, a demodulation that finds the slot phase, a second one aligned to it and the
 * sync search; the burst decoder then works on the found bursts in place. decode_span_mlse may
 * first rebuild them on a grid near the remembered one, and decode_step runs the chain per active
 * span and merges uplink slots. Three units meet here: samples, symbols of 8 samples and positions
 * of 4 samples, hence the divisions by 2 and 4.
 */
#include "core/tavel/decode.h"

#include <algorithm>
#include <limits>

#include "core/tavel/uplink/active_span.h"
#include "core/tavel/slots/burst_decoder.h"
#include "core/tavel/demod/framesync.h"
#include "core/tavel/slots/slot_decoder.h"
#include "core/tavel/uplink/uplink_slots.h"
#include "core/tavel/uplink/uplink_sync.h"

namespace orvek::tavel {

namespace {

// Steps shared by both span decoders: matched filter, two demodulations, frame sync and sync search.
struct SpanStart {
  std::vector<Sample> y;
  DemodResult first;
  DemodTrace trace;  // of the latest demodulation, for the next one
  std::vector<DecodedBurst> bursts;
};

SpanStart start_span_filtered(std::vector<Sample> filtered) {
  SpanStart s;
  s.y = std::move(filtered);
  // The first demodulation finds the slot phase; the second aligns its timing blocks with the slots.
  s.first = demodulate(8, s.y, 0, s.trace);
  const auto sync1 = frame_sync(s.first.symbols);
  // Without any sync the second demodulation runs on phase 0 again.
  const std::uint64_t phase = sync1.empty() ? 0 : sync1.front().position % kSlotSymbols;
  const DemodResult second = demodulate(8, s.y, phase, s.trace);
  s.bursts = sync_search(second, frame_sync(second.symbols));
  return s;
}

SpanStart start_span(std::span<const Sample> samples) { return start_span_filtered(matched_filter(samples)); }

constexpr std::uint64_t kGridTolerance = 4;  // symbols within which the found grid agrees with the hint
constexpr std::uint64_t kProbeStride = 7;
constexpr std::uint64_t kStartMargin = 1536;  // a burst ending this far before the start is left alone

// Both arguments must be slot phases below kSlotSymbols; adding it first keeps the unsigned
// difference from wrapping. With 192 symbols, 190 and 2 give min(188, 4) = 4, which already counts
// as a disagreement.
std::uint64_t circular_distance(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t d = (a + kSlotSymbols - b) % kSlotSymbols;
  return std::min(d, kSlotSymbols - d);
}

}  // namespace

std::vector<DecodedBurst> decode_span(std::span<const Sample> samples) {
  SpanStart s = start_span(samples);
  decode_burst(8, s.y, s.bursts);
  return std::move(s.bursts);
}

bool mlse_grid_probe(const GridProbeContext& ctx, std::uint64_t p) {
  // a is the number of whole slots on phase p before the end, c the first slot at or after the
  // start symbol. For p = 10, start 400 and 2000 symbols, a = 10, c = 3 and d = 7, so one slot is
  // probed, at symbol 10 + 3 * 192 = 586.
  const std::uint64_t a = ctx.symbol_count < p ? 0 : (ctx.symbol_count - p) / kSlotSymbols;
  const std::uint64_t c = ctx.start_symbol <= p ? 0 : (ctx.start_symbol - p + kSlotSymbols - 1) / kSlotSymbols;
  const std::uint64_t d = a > c ? a - c : 0;
  const SlotReceivers& rx = ctx.receivers ? *ctx.receivers : default_slot_receivers();
  for (std::uint64_t i = 0; i < (d + kProbeStride - 1) / kProbeStride; ++i) {
    const std::uint64_t r = p + kSlotSymbols * (c + kProbeStride * i);
    auto cand = rx.mlse(ctx.samples, ctx.sps, r, 0.0f, MlseSetting::a);
    // At least 18 of 24 sync symbols must match, and one such slot is enough.
    if (cand && cand->sync_count() * 4 >= 3 * 24) return true;
  }
  return false;
}

MlseSpanResult decode_span_mlse(std::span<const Sample> samples, const RescueOptions& options, std::uint64_t start,
                                const SlotPhaseHint& hint) {
  SpanStart s = start_span(samples);
  MlseSpanResult out;
  if (hint.phase && *hint.phase < kSlotUnits && hint.check_grid) {
    // The hint counts 4-sample units; half of it is the phase in symbols.
    const std::uint64_t h = *hint.phase / 2;
    const bool have = !s.bursts.empty();
    const std::uint64_t c = have ? (s.bursts.front().position / 2) % kSlotSymbols : 0;
    if (!have || circular_distance(c, h) >= kGridTolerance) {
      const auto near = frame_sync_near(s.first.symbols, h, 3);
      if (!near.empty()) {
        const std::uint64_t found = near.front().position % kSlotSymbols;
        const GridProbeContext ctx{start / 2, s.first.symbols.size(), s.y, 8, nullptr};
        // The current grid stays if the probe confirms it; otherwise the new one must pass the
        // probe itself.
        if (!(have && mlse_grid_probe(ctx, c)) && mlse_grid_probe(ctx, found)) {
          const DemodResult third = demodulate(8, s.y, found, s.trace);
          const auto regrid = frame_sync_near(third.symbols, found, 1);
          // If no sync turns up near the new phase, the earlier bursts stay and regridded remains
          // false.
          if (!regrid.empty()) {
            s.bursts = sync_search(third, regrid);
            out.regridded = true;
          }
        }
      }
    }
  }
  // Bursts wholly before the start were decoded by an earlier call.
  const auto first_new = std::partition_point(s.bursts.begin(), s.bursts.end(), [&](const DecodedBurst& b) {
    // Needs ascending positions. For a start of 4000, a burst at 2463 is left alone and one at
    // 2464 is decoded.
    return b.position + kStartMargin < start;
  });
  // The bursts before g skip the decoder but are still returned.
  const auto g = static_cast<std::size_t>(first_new - s.bursts.begin());
  decode_burst(8, s.y, std::span(s.bursts).subspan(g), options);
  out.bursts = std::move(s.bursts);
  return out;
}

std::vector<DecodedBurst> decode_step(std::span<const Sample> samples) {
  std::vector<DecodedBurst> out;
  for (const ActiveSpan& span : find_active_spans(samples)) {
    const auto part = samples.subspan(span.start, span.end - span.start);
    // One filtering serves both decoders of the span.
    SpanStart s = start_span_filtered(matched_filter(part));
    decode_burst(8, s.y, s.bursts);
    std::vector<DecodedBurst> bursts = std::move(s.bursts);
    for (UplinkCandidate& c : uplink_sync_filtered(s.y)) resolve_uplink_slots(bursts, std::move(c));
    // Samples to position units: a span starting at sample 3072 shifts its bursts by 768. The
    // addition below stops at the largest value instead of wrapping.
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
