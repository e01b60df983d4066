/*
 * Makes a second, costlier attempt at the bursts that earlier decoding left open, rewriting them
 * in place. Settled bursts are marked first, then the receivers produce candidates for the open
 * slots and their predecessors. Each unsettled slot is first judged on its own candidates, and
 * what remains open is tried as the later half of a link block with the slot before it. The
 * optional extended rescue and the idle check come last, and the candidate lists are handed back
 * to the caller. All steps share one SlotDecodeWork, whose settled, rescued and tail_rewritten
 * flags tell later steps what to leave alone.
 */
#include "core/tavel/slots/slot_decoder.h"

#include <algorithm>

#include "base/invariant.h"
#include "core/tavel/codes/code.h"
#include "core/tavel/codes/descramble.h"
#include "core/tavel/codes/link_fec.h"
#include "core/tavel/mlse/mlse_equalize.h"
#include "core/tavel/slots/link_pairing.h"
#include "core/tavel/slots/reclassify.h"
#include "core/tavel/slots/slot_decoder_work.h"

namespace orvek::tavel {

using slot_decoder_detail::SlotDecodeWork;
using slot_decoder_detail::sync_ok;

namespace {

constexpr std::size_t kProbeStride = 7;
constexpr std::array<float, 3> kEqualizerOffsets{0.0f, -2.0f, 2.0f};
constexpr std::size_t kFieldEnd = kSlotTypeFieldBit + kSlotTypeFieldBits;

bool same_bits(const SlotCandidate& a, const std::vector<std::uint8_t>& bits) { return a.bits == bits; }

// Unusable bursts stay open unless a link block was already found for them. A usable burst without
// a code word counts as settled only when its slot pattern is known.
void mark_settled(SlotDecodeWork& w) {
  for (std::size_t i = 0; i < w.n; ++i) {
    const DecodedBurst& b = w.args.bursts[i];
    if (b.burst_class == kBurstIdle || b.code_ok || w.args.linked[i]) {
      w.settled[i] = 1;
    } else if (b.burst_class == kBurstUsable) {
      w.settled[i] = slot_pattern_known(b.bits);
    }
  }
}

// Positions count two units per symbol, so one slot of 384 units is 192 symbols.
std::uint64_t start_symbol(const DecodedBurst& b) { return b.position >> 1; }

// Whether a span with no settled burst holds any slot worth the receivers' work.
bool probe_span(SlotDecodeWork& w) {
  // Samples every seventh slot, so 20 bursts are probed at 0, 7 and 14, and one well-synchronised
  // candidate is enough. The sequence estimator runs only where the equaliser's candidate is
  // missing or fails. Slots without a timing are passed over, not replaced by a neighbour.
  for (std::size_t i = 0; i < w.n; i += kProbeStride) {
    const auto& t = w.args.best_timing[i];
    if (!t) continue;
    const std::uint64_t start = start_symbol(w.args.bursts[i]);
    if (auto c = w.rx.equalizer(w.args.samples, w.args.sps, start, *t); c && sync_ok(*c)) return true;
    if (auto c = w.rx.mlse(w.args.samples, w.args.sps, start, *t, MlseSetting::a); c && sync_ok(*c)) return true;
  }
  return false;
}

void build_candidates(SlotDecodeWork& w, std::size_t i) {
  const DecodedBurst& b = w.args.bursts[i];
  // The timing is read unchecked, so the caller must make sure that this slot has one.
  const float t = *w.args.best_timing[i];
  const std::uint64_t start = start_symbol(b);
  // The unshifted timing goes first, so when a shifted one gives the same bits, the candidate from
  // the best timing is the one kept.
  for (const float off : kEqualizerOffsets) {
    auto c = w.rx.equalizer(w.args.samples, w.args.sps, start, t + off);
    if (!c) continue;
    if (std::ranges::any_of(w.eq[i], [&](const SlotCandidate& e) { return same_bits(e, c->bits); })) continue;
    w.eq[i].push_back(std::move(*c));
  }
  const MlsePolicy policy = w.args.options.mlse;
  if (policy == MlsePolicy::none) return;
  CandidateList list;
  auto a = w.rx.mlse(w.args.samples, w.args.sps, start, t, MlseSetting::a);
  // Records whether setting A gave a candidate at all, not whether it was kept. If its bits repeat
  // an equaliser candidate it is dropped below, yet under b_when_a_fails setting B still does not
  // run.
  const bool a_gave = a.has_value();
  if (a) push_unique_candidate(w.eq[i], list, std::move(*a));
  if (policy == MlsePolicy::a_and_b || (policy == MlsePolicy::b_when_a_fails && !a_gave)) {
    if (auto c = w.rx.mlse(w.args.samples, w.args.sps, start, t, MlseSetting::b))
      push_unique_candidate(w.eq[i], list, std::move(*c));
  }
  w.mlse[i] = std::move(list);
}

// Both lists of a burst in tier order: sequence-estimator candidates first.
template <class F>
SlotCandidate* first_of(SlotDecodeWork& w, std::size_t i, F&& pred) {
  // The predicate may have side effects: callers also use this to visit both lists in full by
  // returning false each time. The returned pointer is valid only while the lists stay unchanged.
  for (auto* list : {&w.mlse[i], &w.eq[i]})
    for (SlotCandidate& c : *list)
      if (pred(c)) return &c;
  return nullptr;
}

// Tries the kinds of evidence from strongest to weakest and applies the first that holds: an exact
// code word, a corrected code word, closeness to the reference burst, then a known slot pattern.
// Each kind is sought in both lists before the next is tried, so an exact code word from the
// equaliser beats a corrected one from the sequence estimator. Returns false with the burst
// untouched when none holds.
bool choose_for_slot(SlotDecodeWork& w, std::size_t i) {
  DecodedBurst& b = w.args.bursts[i];
  if (auto* c = first_of(w, i, [](SlotCandidate& c) {
        return c.bits.size() >= kSlotBits && is_code_word(std::span(c.bits).first(kSlotBits));
      })) {
    apply_candidate(b, c->sync_matches, c->bits, true, 0);
    return true;
  }
  std::optional<CodeWordCandidate> fixed;
  // The lambda leaves its result in `fixed`, and the search stops at the first success. If none
  // succeeds, the last call has left it empty.
  first_of(w, i, [&](SlotCandidate& c) { return (fixed = corrected_code_word_candidate(c)).has_value(); });
  if (fixed) {
    apply_candidate(b, fixed->source->sync_matches, std::move(fixed->bits), true, fixed->corrections);
    return true;
  }
  SlotCandidate* nearest = nullptr;
  std::size_t nearest_d = 0;
  // Returns false throughout so that all candidates are compared. The strict comparison keeps the
  // earlier one on a tie: for distances 5, 3, 3 within the limit, the first 3 wins.
  first_of(w, i, [&](SlotCandidate& c) {
    if (c.bits.size() < kReferenceBurstBits || has_slot_marker(c.bits)) return false;
    const auto d = reference_burst_distance(c.bits);
    if (d && *d <= kReferenceBurstMaxDistance && (!nearest || *d < nearest_d)) {
      nearest = &c;
      nearest_d = *d;
    }
    return false;
  });
  if (nearest) {
    apply_candidate(b, nearest->sync_matches, nearest->bits, false, 0);
    return true;
  }
  // The weakest evidence, so it also needs good sync. That test comes last and is made only for
  // candidates whose bits already qualify.
  if (auto* c = first_of(w, i, [](SlotCandidate& c) {
        return c.bits.size() >= kFieldEnd && !has_slot_marker(c.bits) && slot_pattern_known(c.bits) && sync_ok(c);
      })) {
    apply_candidate(b, c->sync_matches, c->bits, false, 0);
    return true;
  }
  return false;
}

struct SecondEntry {
  const std::vector<std::uint8_t>* bits;
  std::uint64_t score;
};

// Needs i >= 1 and bursts exactly one slot apart; the caller checks both. Each reading of the
// later slot is tried with each reading of the earlier one, and the block with the fewest
// corrections is adopted.
void rescue_link_pair(SlotDecodeWork& w, std::size_t i) {
  std::span<DecodedBurst> bursts = w.args.bursts;
  std::vector<SecondEntry> second;
  // The order matters on ties: sequence-estimator readings come before equaliser readings, and
  // those before the candidates kept by the burst decoder.
  for (auto* list : {&w.mlse[i], &w.eq[i]})
    for (const SlotCandidate& c : *list) second.push_back({&c.bits, c.sync_matches});
  for (const BurstCandidate& c : w.args.burst_candidates[i]) second.push_back({&c.bits, reported_score(c)});

  // The earlier burst's current bits lead, including any rewrite made by a previous step. Readings
  // with equal bits are left out because they would only repeat the same checks.
  std::vector<const std::vector<std::uint8_t>*> first{&bursts[i - 1].bits};
  for (auto* list : {&w.mlse[i - 1], &w.eq[i - 1]})
    for (const SlotCandidate& c : *list)
      if (std::ranges::none_of(first, [&](const auto* v) { return *v == c.bits; })) first.push_back(&c.bits);

  std::optional<LinkBlock> best;
  const SecondEntry* winner = nullptr;
  for (const SecondEntry& s : second) {
    if (s.bits->size() < kSlotBits) continue;
    for (const auto* f : first) {
      if (f->size() < kSlotBits) continue;
      const LinkBlock r = check_link_block(slot_pair_link_block(*f, *s.bits), {});
      if (!r.present || is_filler_link_block(r.bytes) || (best && r.corrected >= best->corrected)) continue;
      best = r;
      winner = &s;
    }
  }
  if (!best) return;

  std::vector<std::uint8_t> bits = *winner->bits;
  write_link_block(best->bytes, {}, bits);
  // Tested on a copy before either burst is written, so a rejected block leaves both unchanged.
  if (has_slot_marker(bits)) return;
  DecodedBurst& prev = bursts[i - 1];
  // A burst that already forms a code word keeps its bits. Otherwise its tail takes the corrected
  // block, and the flag makes the idle check preserve that tail.
  if (!prev.code_ok && prev.bits.size() >= kSlotBits) {
    std::vector<std::uint8_t> tail = prev.bits;
    write_link_block(best->bytes, tail, {});
    set_burst_bits(prev, std::move(tail));
    w.tail_rewritten[i - 1] = 1;
  }
  apply_candidate(bursts[i], winner->score, std::move(bits), false,
                  static_cast<std::uint8_t>(std::min<std::uint64_t>(best->corrected, 255)));
  w.rescued[i] = 1;
}

std::vector<CandidateList> finish(SlotDecodeWork& w) {
  // Has to run before the merge, which moves the candidates out of both lists.
  reclassify_idle_bursts(w.args.bursts, {w.mlse, w.eq, w.tail_rewritten});
  return merge_candidate_lists(std::move(w.mlse), std::move(w.eq));
}

std::optional<SlotCandidate> equalizer_receiver(std::span<const Sample> samples, std::uint64_t sps,
                                                std::uint64_t start, float t) {
  return candidate_from_equalizer(samples, sps, start, t);
}

std::optional<SlotCandidate> mlse_receiver(std::span<const Sample> samples, std::uint64_t sps, std::uint64_t start,
                                           float t, MlseSetting setting) {
  // One workspace per decoding thread, reused by every slot and setting.
  thread_local MlseWorkspace ws;
  SlotCandidate c;
  if (!mlse_equalize(ws, samples, sps, start, t, setting == MlseSetting::a ? kMlseConfigA : kMlseConfigB, c))
    return std::nullopt;
  return c;
}

}  // namespace

namespace slot_decoder_detail {
void copy_tail(std::vector<std::uint8_t>& bits, const std::vector<std::uint8_t>& v) {
  // Does nothing unless both vectors hold a whole slot, so the copy of bits 254 to 335 stays in
  // range.
  if (bits.size() < kSlotBits || v.size() < kSlotBits) return;
  std::copy(v.begin() + kLinkEarlierFirstBit, v.begin() + kSlotBits, bits.begin() + kLinkEarlierFirstBit);
}
}  // namespace slot_decoder_detail

const char* to_string(MlseSetting s) {
  switch (s) {
    case MlseSetting::a:
      return "A";
    case MlseSetting::b:
      return "B";
  }
  return "?";
}

const char* to_string(SlotRescue r) {
  switch (r) {
    case SlotRescue::off:
      return "off";
    case SlotRescue::link_blocks:
      return "link_blocks";
    case SlotRescue::voice_frames:
      return "voice_frames";
  }
  return "?";
}

const char* to_string(MlsePolicy p) {
  switch (p) {
    case MlsePolicy::none:
      return "none";
    case MlsePolicy::a_only:
      return "a_only";
    case MlsePolicy::b_when_a_fails:
      return "b_when_a_fails";
    case MlsePolicy::a_and_b:
      return "a_and_b";
  }
  return "?";
}

const SlotReceivers& default_slot_receivers() {
  static const SlotReceivers r{equalizer_receiver, mlse_receiver};
  return r;
}

// Rewrites args.bursts in place and returns the candidates gathered for each burst. The result is
// empty, with no burst changed, when nothing is open or when the probe finds no usable signal.
std::vector<CandidateList> decode_slot(const SlotDecodeArgs& args) {
  const std::size_t n = args.bursts.size();
  if (args.linked.size() < n || args.best_timing.size() < n || args.max_sync_score.size() < n ||
      args.burst_candidates.size() < n)
    broken_invariant("decode_slot: per-burst input missing");
  SlotDecodeWork w(args, args.receivers ? *args.receivers : default_slot_receivers());
  mark_settled(w);
  // A burst whose pattern is in doubt counts as settled, but its link block is still sought.
  std::vector<std::uint8_t> doubt(n, 0);
  // unconfirmed_pattern may be shorter than the bursts; those beyond its end are simply not in
  // doubt. A burst that is already linked is not in doubt either.
  for (std::size_t i = 0; i < n && i < args.unconfirmed_pattern.size(); ++i)
    doubt[i] = !args.linked[i] && pattern_in_doubt(args.bursts[i], args.unconfirmed_pattern[i]);
  const std::size_t settled = static_cast<std::size_t>(std::ranges::count(w.settled, 1));
  const bool any_doubt = std::ranges::any_of(doubt, [](std::uint8_t d) { return d != 0; });
  if (settled == n && !any_doubt) return {};
  // One settled burst is proof enough of a signal, so the probe runs only when there is none.
  // Bursts in doubt count as settled here and also spare it.
  if (settled == 0 && !probe_span(w)) return {};

  const auto open_slot = [&](std::size_t i) { return !w.settled[i] || doubt[i]; };
  for (std::size_t i = 0; i < n; ++i) {
    // A slot just before an open one needs candidates too, since they serve as the earlier half of
    // the link block. If only slot 4 is open, slots 3 and 4 are built.
    const bool wanted = open_slot(i) || (i + 1 < n && open_slot(i + 1));
    if (wanted && args.bursts[i].burst_class != kBurstIdle && args.best_timing[i]) build_candidates(w, i);
  }
  const auto has_candidates = [&](std::size_t i) { return !w.mlse[i].empty() || !w.eq[i].empty(); };
  // Bursts in doubt are settled and so skipped here: only a link block or the extended rescue
  // below may still replace their pattern.
  for (std::size_t i = 0; i < n; ++i)
    if (!w.settled[i] && has_candidates(i) && choose_for_slot(w, i)) w.rescued[i] = 1;
  // Runs in ascending order, so each pair sees the earlier burst as the previous pair left it.
  // Bursts rescued from their own candidates are not reopened as the later half.
  for (std::size_t i = 1; i < n; ++i) {
    if (has_candidates(i) && open_slot(i) && !w.rescued[i] &&
        args.bursts[i].position == args.bursts[i - 1].position + kSlotUnits)
      rescue_link_pair(w, i);
  }
  if (args.options.rescue == SlotRescue::voice_frames) slot_decoder_detail::extended_rescue(w);
  return finish(w);
}

}  // namespace orvek::tavel
