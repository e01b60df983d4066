/*
 * Settles the detected bursts of a span by trying all quarter-sample timings and keeping the
 * reading with the strongest evidence. decode_burst creates one work object with an entry per
 * burst and hands it through the passes in a fixed order: timing search, link pairing, demotion,
 * then the optional slot decoder and slot-type repair. The search writes its choice into the burst
 * and leaves runner-up readings, the best timing and sync scores in the work object for later
 * passes.
 */
#include "core/tavel/slots/burst_decoder.h"

#include <algorithm>
#include <cmath>

#include "core/tavel/codes/code.h"
#include "core/tavel/codes/descramble.h"
#include "core/tavel/slots/link_pairing.h"
#include "core/tavel/slots/slot_decoder.h"
#include "core/tavel/slots/slot_type_repair.h"
#include "core/tavel/demod/sync_correlation.h"

namespace orvek::tavel {
namespace {

struct Chosen {
  std::vector<std::uint8_t> bits;
  std::uint64_t score = 0;
  std::array<std::uint8_t, 3> subframes{};
};

struct ReferenceChoice : Chosen {
  std::size_t distance = 0;
};

struct CorrectedChoice : Chosen {
  std::size_t flipped = 0;
};

// A reading already kept is not stored twice; met again at another timing, it keeps the better sync count as
// the figure it is reported with, whichever timing the search met first.
void add_candidate(std::vector<BurstCandidate>& list, const SyncCorrelation& c) {
  for (BurstCandidate& e : list) {
    if (e.bits == c.bits) {
      e.best_score = std::max(e.best_score, c.score);
      return;
    }
  }
  if (list.size() < kMaxBurstCandidates) {
    list.push_back({c.bits, c.score, c.subframes, 0, c.score});
    return;
  }
  auto smallest = std::min_element(list.begin(), list.end(),
                                   [](const BurstCandidate& a, const BurstCandidate& b) { return a.score < b.score; });
  // A full list accepts only a strictly better score. With scores 14, 16, 14, 18, 20 and 15
  // stored, a new 15 evicts the first 14, while a new 14 is dropped. Erasing and appending keeps
  // the list in the order of arrival.
  if (c.score <= smallest->score) return;
  list.erase(smallest);
  list.push_back({c.bits, c.score, c.subframes, 0, c.score});
}

// The slot-type field, or nothing when the reading is too short to hold it.
std::span<const std::uint8_t> slot_type_field(const std::vector<std::uint8_t>& b) {
  if (b.size() < kSlotTypeFieldBit + kSlotTypeFieldBits) return {};
  // The result is a view into b, so it is valid only while b exists unchanged.
  return std::span<const std::uint8_t>(b).subspan(kSlotTypeFieldBit, kSlotTypeFieldBits);
}

// Keeps one reading per distinct slot-type field, the one with the highest score; an equal score
// leaves the earlier one. best_score stays 0 here, and reported_score then falls back on score.
void add_alt_candidate(std::vector<BurstCandidate>& list, const SyncCorrelation& c) {
  for (BurstCandidate& e : list) {
    if (std::ranges::equal(slot_type_field(e.bits), slot_type_field(c.bits))) {
      if (c.score > e.score) e = {c.bits, c.score, c.subframes, 0};
      return;
    }
  }
  list.push_back({c.bits, c.score, c.subframes, 0});
}

// Replaces any midamble value set earlier with the score of the chosen reading, even if that is
// lower. code_ok is left to the caller, which knows the kind of evidence.
void apply_choice(DecodedBurst& b, const Chosen& c) {
  set_burst_bits(b, c.bits);
  b.midamble = static_cast<float>(c.score) / 24.0f;
  b.subframes = c.subframes;
  b.timing_off = 0;
  b.burst_class = kBurstUsable;
}

void search_one(std::uint64_t sps, std::span<const Sample> samples, DecodedBurst& burst, bool repair_slot_types,
                BurstDecodeWork& work, std::size_t i) {
  std::optional<Chosen> codeword, pattern;
  std::optional<ReferenceChoice> reference;
  std::optional<CorrectedChoice> corrected;
  std::uint64_t max_score = 0;
  bool any = false;
  std::array<std::uint8_t, kSlotTypeFieldBits> best_field{};  // the slot-type field as read at the best timing
  bool best_has_field = false;
  const std::uint64_t start = burst.position / 2;

  // Every timing 0, 0.25, … below sps at once; they are weighed in that order.
  work.timing_symbols.resize(4 * sps);
  demodulate_block_timings(static_cast<std::uint32_t>(sps), samples, start, work.timing_symbols);
  float t = 0.0f;
  // t advances in the loop header, so skipped timings still count: entry j is always timing j / 4,
  // and sps = 8 gives 32 timings up to 7.75.
  for (std::size_t j = 0; j < work.timing_symbols.size(); ++j, t += 0.25f) {
    const auto& symbols = work.timing_symbols[j];
    if (!symbols) continue;
    // Neighbouring timings often decide the same symbols; a repeat changes nothing below (every choice
    // keeps the earlier of equal offers), so it is not weighed again.
    if (j > 0 && work.timing_symbols[j - 1] && *work.timing_symbols[j - 1] == *symbols) continue;
    const SyncCorrelation c = correlate_sync(*symbols);
    const std::uint64_t s = c.score;
    // Must run before max_score is raised below, or the comparison could never succeed for a
    // better timing. The strict test keeps the earliest of equally good timings, and the first
    // readable one is taken even with score 0.
    if (!work.best_timing[i] || s > max_score) {
      work.best_timing[i] = t;
      const auto field = slot_type_field(c.bits);
      best_has_field = !field.empty();
      if (best_has_field) std::ranges::copy(field, best_field.begin());
    }
    if (!any || s > max_score) max_score = s;
    any = true;

    if (s >= kCandidateMinScore) add_candidate(work.burst_candidates[i], c);

    if (const auto d = reference_burst_distance(c.bits)) {
      // Distance decides first and the sync score only breaks ties: distance 2 with score 15 beats
      // distance 3 with score 22.
      if (*d <= kReferenceBurstMaxDistance &&
          (!reference || *d < reference->distance || (*d == reference->distance && s > reference->score))) {
        reference = ReferenceChoice{{c.bits, s, c.subframes}, *d};
      }
    }
    const bool known = slot_pattern_known(c.bits);
    if ((!pattern || s > pattern->score) && known) pattern = Chosen{c.bits, s, c.subframes};

    // Collects readings with a good sync whose field is not a known slot pattern but does match a
    // link pattern. The length test also guards the fixed-size span built below.
    if (repair_slot_types && s >= kAcceptScore && !known && c.bits.size() >= kSlotTypeFieldBit + kSlotTypeFieldBits) {
      const std::span<const std::uint8_t, kSlotTypeFieldBits> field(c.bits.data() + kSlotTypeFieldBit,
                                                                    kSlotTypeFieldBits);
      if (match_known_link_pattern(field)) add_alt_candidate(work.alt_candidates[i], c);
    }

    if (is_code_word(c.bits)) {
      // Among valid code words the sync score decides, and the earlier timing wins a tie.
      if (!codeword || s > codeword->score) codeword = Chosen{c.bits, s, c.subframes};
    } else if ((!corrected || s > corrected->score) && s >= kAcceptScore && c.bits.size() >= code_word_bits) {
      // Correction works on a copy because decode_code_word changes its argument, and c.bits must
      // stay as demodulated. It is tried only when the result could replace the current corrected
      // choice.
      std::vector<std::uint8_t> fixed = c.bits;
      const auto flips = decode_code_word(fixed);
      if (flips && !flips->empty()) corrected = CorrectedChoice{{std::move(fixed), s, c.subframes}, flips->size()};
    }
  }

  work.max_sync_score[i] = any ? max_score : 0;
  const float seen = static_cast<float>(work.max_sync_score[i]) / 24.0f;
  // NaN stands for no value yet; otherwise the figure can only rise here. It remains the final one
  // only if no choice below is applied.
  if (std::isnan(burst.midamble) || seen > burst.midamble) burst.midamble = seen;

  // The kind of evidence outranks the score: an intact code word at 16 is preferred to a corrected
  // one at 22. If nothing qualifies, the burst keeps its bits and class.
  if (codeword) {
    apply_choice(burst, *codeword);
    burst.code_ok = true;
  } else if (corrected) {
    apply_choice(burst, *corrected);
    burst.code_ok = true;
    burst.corrected = static_cast<std::uint8_t>(std::min<std::size_t>(corrected->flipped, 255));
  } else if (reference) {
    apply_choice(burst, *reference);
    // A reference burst is accepted without a minimum sync score, unlike a pattern, which needs 18
    // of 24 matches.
    burst.code_ok = false;
  } else if (pattern && static_cast<float>(pattern->score) / 24.0f >= 0.75f) {
    apply_choice(burst, *pattern);
    burst.code_ok = false;
    // The pattern counts as unconfirmed if the best timing gave no complete field or a different
    // one.
    work.unconfirmed_pattern[i] = !best_has_field || !std::ranges::equal(slot_type_field(pattern->bits), best_field);
  }
}

std::vector<CandidateList> slot_decoder_pass(std::uint64_t sps, std::span<const Sample> samples,
                                             std::span<DecodedBurst> bursts, const BurstDecodeWork& work,
                                             const RescueOptions& options) {
  SlotDecodeArgs args;
  args.sps = sps;
  args.samples = samples;
  args.bursts = bursts;
  args.linked = work.linked;
  args.best_timing = work.best_timing;
  args.max_sync_score = work.max_sync_score;
  args.burst_candidates = work.burst_candidates;
  args.unconfirmed_pattern = work.unconfirmed_pattern;
  args.options = options;
  return decode_slot(args);
}

}  // namespace

void search_burst_timings(std::uint64_t sps, std::span<const Sample> samples, std::span<DecodedBurst> bursts,
                          bool repair_slot_types, BurstDecodeWork& work) {
  for (std::size_t i = 0; i < bursts.size(); ++i) {
    DecodedBurst& b = bursts[i];
    if (b.burst_class == kBurstIdle) continue;
    // An already verified burst is not searched again, so its entries in work keep their initial
    // values: no candidates and no best timing.
    if (b.code_ok) {
      b.burst_class = kBurstUsable;
      continue;
    }
    search_one(sps, samples, b, repair_slot_types, work, i);
  }
}

void demote_weak_bursts(std::span<DecodedBurst> bursts, const BurstDecodeWork& work) {
  for (std::size_t i = 0; i < bursts.size(); ++i) {
    DecodedBurst& b = bursts[i];
    // The negated comparison is false for a NaN midamble only when written without the negation,
    // so such a burst is skipped here and not demoted. A score of 17 gives about 0.71 and goes on
    // to the reference test.
    if (b.burst_class != kBurstUsable || work.linked[i] || b.code_ok || !(b.midamble < 0.75f)) continue;
    const auto d = reference_burst_distance(b.bits);
    if (!d || *d > kReferenceBurstMaxDistance) b.burst_class = kBurstUnusable;
  }
}

void decode_burst(std::uint64_t sps, std::span<const Sample> samples, std::span<DecodedBurst> bursts,
                  const RescueOptions& options) {
  if (bursts.empty() || sps == 0) return;
  BurstDecodeWork work(bursts.size());
  search_burst_timings(sps, samples, bursts, options.repair_slot_types, work);
  // Pairing comes before demotion because demotion spares linked bursts, and the later passes work
  // on the classes that result from both.
  pair_slot_links(bursts, work);
  demote_weak_bursts(bursts, work);
  std::vector<CandidateList> slot_candidates;
  if (options.rescue != SlotRescue::off) slot_candidates = slot_decoder_pass(sps, samples, bursts, work, options);
  // With the rescue off, slot_candidates is passed on empty.
  if (options.repair_slot_types)
    infer_slot_types(bursts, work.burst_candidates, work.alt_candidates, work.seeded, slot_candidates);
}

}  // namespace orvek::tavel
