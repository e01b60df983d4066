#pragma once
// Uplink synchronisation. An uplink transmission is a short burst of consecutive slots whose first 87 symbols
// follow a known start (preamble and the first two sync fields), so a burst can be found and timed on its own,
// long before the five slots the regular frame synchronisation needs. The span is correlated against that start;
// every strong, well separated peak is demodulated for up to twelve slots under 27 combinations of
// phase-tracking block length and timing offset. The first combination gives the burst's slot records; all of
// them are kept as hypotheses from which slot resolution repairs link blocks.
//
// Offsets count filtered samples of the span (8 per symbol); sample `offset` holds the phasor before the
// preamble's first phase step, so a slot record's position is (offset - 16) / 4.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "core/tavel/burst.h"
#include "core/tavel/demod/demod.h"

namespace orvek::tavel {

inline constexpr std::size_t kUplinkReferenceSymbols = 87;
inline constexpr std::size_t kUplinkPreambleBits = 144;
// Correlation offsets o need o < n - 704 (the last phase step reads sample o + 696).
inline constexpr std::size_t kUplinkCorrelationReach = 704;
inline constexpr float kUplinkCandidateMetric = 0.4f;
inline constexpr std::uint64_t kUplinkSlotSamples = 1536;  // filtered samples of one slot
inline constexpr std::uint64_t kUplinkCandidateSpacing = kUplinkSlotSamples;
inline constexpr std::size_t kUplinkMaxSlots = 12;
inline constexpr std::array<unsigned, 3> kUplinkBlockLengths{192, 64, 16};
inline constexpr std::array<int, 9> kUplinkTimingOffsets{0, -1, 1, -2, 2, -3, 3, -4, 4};  // quarter samples

// The preamble's 144 bits, one per byte, first bit first.
const std::array<std::uint8_t, kUplinkPreambleBits>& uplink_preamble_pattern();
// Symbol values 0..3 of slot symbols 0..86 as transmitted.
const std::array<std::uint8_t, kUplinkReferenceSymbols>& uplink_reference();

struct UplinkSyncCandidate {
  std::uint64_t offset = 0;  // filtered sample of the phasor before reference symbol 0
  float metric = 0.0f;       // normalised correlation, 0..1
  float phase = 0.0f;        // radians, angle of the correlation
  bool conjugated = false;   // the spectrum is mirrored (I and Q swapped somewhere on the way)
};

// One demodulated slot of one combination.
struct UplinkSlot {
  std::array<std::uint8_t, kSlotSymbols> symbols{};
  std::array<float, kSlotSymbols> phases{};       // radians in [-pi, pi]
  std::array<float, kSlotSymbols> confidences{};  // >= 0
  std::uint64_t position = 0;                     // 4-sample units
};

// One combination's view of a candidate's slots. Hypotheses added by slot resolution carry no confidences
// (and may leave a slot's bits empty).
struct UplinkHypothesis {
  std::vector<std::vector<std::uint8_t>> bits;  // per slot: 336 data bits
  std::vector<std::vector<float>> confidences;  // per slot: 168 data-symbol confidences, or none at all
};

struct UplinkCandidate {
  UplinkSyncCandidate sync;
  std::vector<DecodedBurst> records;           // slot order
  std::vector<UplinkHypothesis> hypotheses;    // generation order
};

// Every offset whose metric reaches 0.4 (neighbours of one peak included), ascending. `filtered` is the
// matched-filtered span.
std::vector<UplinkSyncCandidate> uplink_correlate(std::span<const Sample> filtered);

// Strongest first, a candidate survives only at least 1536 samples from every stronger survivor; the result is
// ascending by offset.
std::vector<UplinkSyncCandidate> prune_uplink_candidates(std::vector<UplinkSyncCandidate> candidates);

// The slots of one combination (block length 192, 64 or 16; timing offset in quarter samples), stopping at the
// first slot that does not fit in the span, and never more than twelve.
std::vector<UplinkSlot> demodulate_uplink_slots(std::span<const Sample> filtered, const UplinkSyncCandidate& sync,
                                                unsigned block_length, int timing_offset);

// The records and hypotheses of one candidate over all 27 combinations, of at most `max_slots` slots.
UplinkCandidate uplink_candidate(std::span<const Sample> filtered, const UplinkSyncCandidate& sync,
                                 std::size_t max_slots = kUplinkMaxSlots);

// How many slots of a burst starting at `offset` lie before the burst starting at `next_offset` (both filtered
// samples of one span): a slot may reach at most half a slot into the next burst's first slot. A next start
// within 64 samples of this burst's slot grid ends nothing (all twelve slots).
inline constexpr std::uint64_t kUplinkGridSlack = 64;
std::size_t uplink_slots_before(std::uint64_t offset, std::uint64_t next_offset);

// The whole synchroniser over a span of channel samples (filtered here): its candidates in ascending offset.
std::vector<UplinkCandidate> uplink_sync(std::span<const Sample> span_samples);
// As above over an already filtered span.
std::vector<UplinkCandidate> uplink_sync_filtered(std::span<const Sample> filtered);

}  // namespace orvek::tavel
