#pragma once
// Alternative decodings of one slot (from the linear equaliser at several timings and from the MLSE), and the
// small operations the slot decoder runs on them. The choice among candidates belongs to the callers.

#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "core/tavel/equalizer/equalize.h"

namespace orvek::tavel {

// Sync count computed from the equaliser's grid on first request: training is redone three times, so it is
// worth doing only for the candidates a decoder actually weighs.
struct EqualizedSync {
  std::vector<Point> points;
  std::uint64_t span = kEqualizerSpan;
  std::uint64_t tap_count = kShortTaps;
  double delta = kLoadingDelta;
  std::optional<std::uint64_t> lazy_sync;
};

// Sync count fixed when the candidate was made (MLSE candidates).
struct GivenSync {
  std::uint64_t given_sync = 0;
};

struct SlotCandidate {
  std::vector<std::uint8_t> symbols;  // quadrant symbols, 192 for a whole slot
  std::vector<std::uint8_t> bits;     // symbols_to_bits(symbols), 336 for a whole slot
  std::variant<EqualizedSync, GivenSync> sync_source;
  std::uint64_t sync_matches = 0;  // training symbols matched when made, 0..24
  bool sync_excluded = false;      // the symbols came from a pass that forced the known sync symbols

  // given_sync, or the held-out count, computed once and kept.
  std::uint64_t sync_count();
};

struct CodeWordCandidate {
  std::vector<std::uint8_t> bits;  // corrected copy
  const SlotCandidate* source = nullptr;  // valid while the candidate list lives
  std::uint8_t corrections = 0;
};

using CandidateList = std::vector<SlotCandidate>;

// The equaliser's decisions as a candidate (its taps are dropped); none when equalize_slot gives none.
std::optional<SlotCandidate> candidate_from_equalizer(std::span<const Sample> samples, std::uint64_t sps,
                                                      std::uint64_t start, float offset);

// Sync count / 24 ≥ 0.75, that is 18 of 24 or more.
bool sync_ratio_ok(SlotCandidate candidate);

// The candidate's bits with one or two code-word errors corrected, when it is well synchronised; none for bits
// that already form a code word, cannot be corrected, or come with a sync count below 18.
std::optional<CodeWordCandidate> corrected_code_word_candidate(SlotCandidate& candidate);

// Appends the candidate unless one in `existing`, or else in `target`, has the same bits.
void push_unique_candidate(std::span<const SlotCandidate> existing, CandidateList& target, SlotCandidate candidate);

// Entry i: first[i] followed by second[i]; as many entries as the shorter list.
std::vector<CandidateList> merge_candidate_lists(std::vector<CandidateList> first, std::vector<CandidateList> second);

// Appends a copy of each candidate's bits, in order.
void candidate_bit_vectors(std::vector<std::vector<std::uint8_t>>& target, std::span<const SlotCandidate> candidates);

}  // namespace orvek::tavel
