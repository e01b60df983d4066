#pragma once
// The burst decoder: settles the bursts that the sync search of one span found. Per burst it searches 32
// sampling phases and keeps the best bit vector by a fixed order of evidence (valid code word, code word with
// one or two corrected bits, closeness to a reference burst, a known slot pattern); then link blocks are paired
// across consecutive slots, weak bursts are demoted, and, when asked, the slot decoder and the slot-type repair
// run over the span.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/tavel/burst.h"
#include "core/tavel/demod/demod.h"
#include "core/tavel/slots/rescue_options.h"

namespace orvek::tavel {

// One kept demodulation of a burst.
struct BurstCandidate {
  std::vector<std::uint8_t> bits;
  std::uint64_t score = 0;                  // matching sync symbols, 0..24, at the first timing that read these bits
  std::array<std::uint8_t, 3> subframes{};  // copied to the burst when chosen
  std::int32_t timing_off = 0;
  // The most sync symbols that any timing reading these same bits matched. Neighbouring timings often read the
  // same bits with a different count; `score` keeps ordering the candidates as the search met them, and this is
  // what a burst reports as its `midamble` when it takes the reading.
  std::uint64_t best_score = 0;
  bool operator==(const BurstCandidate&) const = default;
};

// The sync score a burst reports for a kept reading.
inline std::uint64_t reported_score(const BurstCandidate& c) { return std::max(c.score, c.best_score); }

inline constexpr std::size_t kMaxBurstCandidates = 6;
inline constexpr std::uint64_t kCandidateMinScore = 14;
inline constexpr std::uint64_t kAcceptScore = 18;  // 0.75 of the 24 sync symbols

// Working state of one decode_burst call, handed from pass to pass.
struct BurstDecodeWork {
  std::vector<std::vector<BurstCandidate>> burst_candidates;
  std::vector<std::vector<BurstCandidate>> alt_candidates;
  std::vector<std::optional<float>> best_timing;
  std::vector<std::uint64_t> max_sync_score;
  std::vector<std::uint8_t> linked;
  std::vector<std::uint8_t> seeded;
  // Set when pass 1 took a slot-type pattern from a reading that the reading at the best timing does not bear
  // out: a field one bit away from a pattern is read as that pattern at an off timing now and then, so such a
  // burst stays open to link pairing.
  std::vector<std::uint8_t> unconfirmed_pattern;
  std::vector<std::optional<std::array<std::uint8_t, kSlotSymbols>>> timing_symbols;  // one burst's, per timing

  explicit BurstDecodeWork(std::size_t n)
      : burst_candidates(n), alt_candidates(n), best_timing(n), max_sync_score(n, 0), linked(n, 0), seeded(n, 0),
        unconfirmed_pattern(n, 0) {}
};

// Pass 1 alone (the timing search and candidate choice), exposed for the rescue passes and tests.
void search_burst_timings(std::uint64_t sps, std::span<const Sample> samples, std::span<DecodedBurst> bursts,
                          bool repair_slot_types, BurstDecodeWork& work);

// Pass 3: a usable burst that no link block settled, with no code word and a weak sync, is demoted when it is
// short or far from every reference burst.
void demote_weak_bursts(std::span<DecodedBurst> bursts, const BurstDecodeWork& work);

// All passes: the timing search, link pairing, demotion, then as the options say the slot decoder and the
// slot-type repair. The default options run the plain chain.
void decode_burst(std::uint64_t sps, std::span<const Sample> samples, std::span<DecodedBurst> bursts,
                  const RescueOptions& options = {});

}  // namespace orvek::tavel
