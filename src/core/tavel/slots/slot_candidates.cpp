/*
 * Builds slot candidates from the equaliser and gives the decoder its tests and list operations on
 * them. A candidate carries two sync figures: the matches counted when it was made, and a second
 * count that may be costly and is worked out on first request. Two candidates are the same when
 * their bits are equal, whatever their symbols or sync figures.
 */
#include "core/tavel/slots/slot_candidates.h"

#include <algorithm>

#include "base/invariant.h"
#include "core/tavel/codes/code.h"
#include "core/tavel/codes/descramble.h"

namespace orvek::tavel {

namespace {

constexpr float kSyncRatio = 0.75f;

// 18 / 24 is exactly 0.75 in a float, so a count of 18 passes; 17 gives about 0.708 and fails.
bool ratio_ok(std::uint64_t sync) { return static_cast<float>(sync) / 24.0f >= kSyncRatio; }

bool same_bits(const SlotCandidate& a, const SlotCandidate& b) {
  return a.bits.size() == b.bits.size() && std::equal(a.bits.begin(), a.bits.end(), b.bits.begin());
}

}  // namespace

// Not const, because the first call on an equaliser candidate stores the result in it. A copy made
// before that call has to compute the count again.
std::uint64_t SlotCandidate::sync_count() {
  if (const auto* given = std::get_if<GivenSync>(&sync_source)) return given->given_sync;
  auto& eq = std::get<EqualizedSync>(sync_source);
  if (!eq.lazy_sync)
    eq.lazy_sync = equalizer_candidate_count(eq.points, static_cast<std::size_t>(eq.span),
                                             static_cast<std::size_t>(eq.tap_count), eq.delta);
  return *eq.lazy_sync;
}

std::optional<SlotCandidate> candidate_from_equalizer(std::span<const Sample> samples, std::uint64_t sps,
                                                      std::uint64_t start, float offset) {
  auto eq = equalize_slot(samples, sps, start, offset);
  if (!eq) return std::nullopt;
  SlotCandidate c;
  // The symbols are read here and for the bits below, so they may be moved into the candidate only
  // afterwards.
  c.sync_matches = match_candidate_bits(eq->symbols, all_training_blocks, 3);
  c.bits = symbols_to_bits(eq->symbols);
  c.symbols = std::move(eq->symbols);
  c.sync_source = EqualizedSync{std::move(eq->points), eq->span, kShortTaps, kLoadingDelta, std::nullopt};
  return c;
}

// Works on a copy, so a count computed here is not kept in the caller's candidate.
bool sync_ratio_ok(SlotCandidate candidate) { return ratio_ok(candidate.sync_count()); }

std::optional<CodeWordCandidate> corrected_code_word_candidate(SlotCandidate& candidate) {
  std::vector<std::uint8_t> bits = candidate.bits;
  const auto fixed = decode_code_word(bits);
  // An empty result means there was nothing to correct. The sync count is asked for only after
  // this test, which spares its cost for candidates that drop out anyway.
  if (!fixed || fixed->empty()) return std::nullopt;
  if (!ratio_ok(candidate.sync_count())) return std::nullopt;
  // The result points at the caller's candidate, so the list holding it must not grow or be
  // destroyed while the result is in use.
  return CodeWordCandidate{std::move(bits), &candidate, static_cast<std::uint8_t>(fixed->size())};
}

void push_unique_candidate(std::span<const SlotCandidate> existing, CandidateList& target, SlotCandidate candidate) {
  auto same = [&](const SlotCandidate& c) { return same_bits(c, candidate); };
  if (std::any_of(existing.begin(), existing.end(), same)) return;
  if (std::any_of(target.begin(), target.end(), same)) return;
  target.push_back(std::move(candidate));
}

std::vector<CandidateList> merge_candidate_lists(std::vector<CandidateList> first, std::vector<CandidateList> second) {
  const std::size_t n = std::min(first.size(), second.size());
  // Entries beyond the shorter list are dropped: lists of 3 and 2 slots give 2. Candidates with
  // equal bits in both lists are all kept.
  first.resize(n);
  for (std::size_t i = 0; i < n; ++i)
    std::move(second[i].begin(), second[i].end(), std::back_inserter(first[i]));
  return first;
}

void candidate_bit_vectors(std::vector<std::vector<std::uint8_t>>& target, std::span<const SlotCandidate> candidates) {
  for (const auto& c : candidates) target.push_back(c.bits);
}

}  // namespace orvek::tavel
