// Rescue mode 2 of the slot decoder: a voice frame straddles two slots and carries its own checks, so a pairing
// of candidates of neighbouring slots that yields a clean frame identifies the right bits of both.

#include <algorithm>
#include <optional>

#include "core/tavel/codes/descramble.h"
#include "core/tavel/slots/reclassify.h"
#include "core/tavel/slots/slot_decoder_work.h"
#include "core/tavel/demod/sync_correlation.h"
#include "core/tavel/codes/voice_frame.h"

namespace orvek::tavel::slot_decoder_detail {
namespace {

// Neighbouring slots lie 384 position units apart (two units per symbol), so 381 to 387 allows a
// drift of three units either way.
constexpr std::uint64_t kVoiceMinSpacing = 381;
constexpr std::uint64_t kVoiceMaxSpacing = 387;
// Inclusive limit: a frame with 6 errors is accepted, one with 7 is not.
constexpr std::uint64_t kMaxAcceptedErrors = 6;
constexpr std::uint64_t kFullSyncScore = 24;
constexpr std::uint64_t kMinRetimeScore = 14;
constexpr float kRetimeStep = 0.25f;
constexpr std::array<float, 3> kEqualizerOffsets{0.0f, -2.0f, 2.0f};

using Bits = std::vector<std::uint8_t>;

// State of one pass over a span. merged[i] holds slot i's estimator candidates followed by its
// equaliser candidates, and later code indexes into that order. done is copied before any voice
// rescue, so a burst rescued here through its head can still have its tail rewritten when the next
// pair is examined.
struct Rescue {
  SlotDecodeWork& w;
  std::span<DecodedBurst> bursts;
  std::vector<CandidateList> merged;
  std::vector<std::uint8_t> idle_matched, done, retime;
  std::vector<CandidateList> retimed;

  explicit Rescue(SlotDecodeWork& work)
      : w(work), bursts(work.args.bursts), merged(work.n), idle_matched(work.n, 0), done(work.n, 0),
        retime(work.n, 0), retimed(work.n) {
    for (std::size_t i = 0; i < w.n; ++i) {
      merged[i] = w.mlse[i];
      merged[i].insert(merged[i].end(), w.eq[i].begin(), w.eq[i].end());
    }
    // Only unusable bursts that are not yet rescued are checked. A match keeps the slot from being
    // the later half of a pair in either voice pass.
    for (std::size_t i = 0; i < w.n; ++i)
      idle_matched[i] = bursts[i].burst_class == kBurstUnusable && !w.rescued[i] &&
                        find_idle_candidate(w.mlse[i], w.eq[i]);
    for (std::size_t i = 0; i < w.n; ++i) done[i] = w.settled[i] || w.rescued[i];
  }

  bool voice_pair(std::size_t i) const {
    const std::uint64_t a = bursts[i - 1].position, b = bursts[i].position;
    return b >= a + kVoiceMinSpacing && b <= a + kVoiceMaxSpacing;
  }

  void promote(DecodedBurst& b) {
    if (b.burst_class == kBurstUnusable) b.burst_class = kBurstUsable;
  }

  // Rewrites the earlier burst's tail from a vector, keeping its snapshot first.
  void fix_earlier_tail(std::size_t i, const Bits& v) {
    DecodedBurst& p = bursts[i - 1];
    // If the burst is not unusable and already carries this tail, nothing is rewritten and no
    // snapshot is taken.
    if (p.burst_class != kBurstUnusable && p.bits.size() >= kSlotBits && v.size() >= kSlotBits &&
        std::equal(v.begin() + kLinkEarlierFirstBit, v.begin() + kSlotBits, p.bits.begin() + kLinkEarlierFirstBit))
      return;
    take_snapshot(p);
    Bits bits = p.bits;
    copy_tail(bits, v);
    set_burst_bits(p, std::move(bits));
    p.burst_class = kBurstUsable;
  }

  void voice_rescue(std::size_t i);
  void code_word_repair(std::size_t i);
  void retime_search(std::size_t i);
  void second_pairing(std::size_t i);
  void run();
};

// earlier indexes the vector list built for the earlier slot. later is 0 for the later burst's own
// bits, otherwise one more than the index into merged[i]: 3 means merged[i][2].
struct VoiceHit {
  std::uint64_t earlier = 0, later = 0;
};

// Tries each pairing and keeps the one with the fewest errors. Only a strictly smaller count
// replaces the best, so on a tie the first pairing stands; callers list a burst's own reading
// first, which favours it over candidates. All-zero frames are refused even when their header
// passes.
template <class Later>
std::optional<VoiceHit> best_voice_frame(std::span<const DescrambledCandidate> earlier, std::span<const Later> later) {
  std::optional<VoiceHit> best;
  std::uint64_t best_errors = 0;
  for (const DescrambledCandidate& e : earlier) {
    for (const Later& l : later) {
      const VoiceFrame f = decode_voice_frame(e.bits, l.bits, true);
      if (!f.header_ok || f.all_zero || f.errors > kMaxAcceptedErrors) continue;
      if (!best || f.errors < best_errors) {
        best = VoiceHit{e.index, l.index};
        best_errors = f.errors;
      }
    }
  }
  return best;
}

std::vector<MarkedDescrambledCandidate> marked_items(const CandidateList& list) {
  std::vector<MarkedDescrambledCandidate> out;
  std::size_t cursor = 0;
  const auto bits_of = [](const SlotCandidate& c) { return std::span<const std::uint8_t>(c.bits); };
  while (auto m = next_descrambled_candidate_marked(std::span<const SlotCandidate>(list), cursor, bits_of))
    out.push_back(*m);
  return out;
}

// Works in two rounds. The first pairs the earlier slot's readings with the burst's own bits and
// its unmarked candidates. If that finds no frame and the extended option is on, the second uses
// the readings that carry the slot marker.
void Rescue::voice_rescue(std::size_t i) {
  DecodedBurst& cur = bursts[i];
  DecodedBurst& prev = bursts[i - 1];
  // A snapshot, when there is one, stands in for the current bits as entry 0. A settled earlier
  // slot adds no candidates to it.
  std::vector<Bits> e_vecs{prev.snapshot ? prev.snapshot->bits : prev.bits};
  if (!w.settled[i - 1]) candidate_bit_vectors(e_vecs, merged[i - 1]);
  std::vector<DescrambledCandidate> earlier = descrambled_candidates(e_vecs);

  std::optional<MarkedDescrambledCandidate> own;
  if (auto d = descramble_slot(cur.bits)) own = MarkedDescrambledCandidate{0, has_slot_marker(cur.bits), *d};
  const auto marked = marked_items(merged[i]);

  std::vector<MarkedDescrambledCandidate> later;
  if (own) later.push_back(*own);
  for (const auto& m : marked)
    if (!m.marker) later.push_back(m);

  const auto apply_later = [&](std::uint64_t l, bool snapshot) {
    if (l >= 1) {
      const SlotCandidate& c = merged[i][l - 1];
      if (snapshot) take_snapshot(cur);
      apply_candidate(cur, c.sync_matches, c.bits, false, 0);
    } else if (cur.burst_class == kBurstUnusable) {
      if (snapshot) take_snapshot(cur);
      cur.burst_class = kBurstUsable;
    }
  };

  if (!earlier.empty() && !later.empty()) {
    if (const auto hit = best_voice_frame<MarkedDescrambledCandidate>(earlier, later)) {
      apply_later(hit->later, false);
      if (!w.settled[i - 1]) {
        const Bits& v = e_vecs[hit->earlier];
        Bits bits = prev.bits;
        // The tail goes into the snapshot as well as the current bits, so the two agree on it.
        // Without a snapshot, entry 0 is the burst's current bits and needs no copy.
        if (prev.snapshot) {
          copy_tail(prev.snapshot->bits, v);
          if (prev.snapshot->burst_class == kBurstUnusable) prev.snapshot->burst_class = kBurstUsable;
          copy_tail(bits, v);
        } else if (hit->earlier >= 1) {
          copy_tail(bits, v);
        }
        set_burst_bits(prev, std::move(bits));
        promote(prev);
      }
      w.rescued[i] = 1;
      return;
    }
  }
  if (!w.args.options.extended) return;

  // Retry with the candidates that show the marker in their type field.
  later.clear();
  if (own && own->marker) later.push_back(*own);
  for (const auto& m : marked)
    if (m.marker) later.push_back(m);
  if (later.empty()) return;
  // An earlier burst that was done before this pass is held to its first descrambled reading, and
  // its tail is left alone below.
  if (done[i - 1] && !earlier.empty()) earlier.resize(1);
  // Entry 0 was the snapshot, so bits rewritten since then could be missing from the list; they
  // are added unless an entry already equals them.
  if (prev.snapshot && std::ranges::find(e_vecs, prev.bits) == e_vecs.end()) {
    if (auto d = descramble_slot(prev.bits)) {
      e_vecs.push_back(prev.bits);
      earlier.push_back({e_vecs.size() - 1, *d});
    }
  }
  if (earlier.empty()) return;
  const auto hit = best_voice_frame<MarkedDescrambledCandidate>(earlier, later);
  if (!hit) return;
  apply_later(hit->later, true);
  if (!done[i - 1]) fix_earlier_tail(i, e_vecs[hit->earlier]);
  w.rescued[i] = 1;
}

// Works backwards: the later burst is taken as right and stays untouched, and its bits select the
// earlier slot's tail. A hit on entry 0, the earlier burst's own bits, changes nothing unless that
// burst was unusable, in which case it becomes usable.
void Rescue::code_word_repair(std::size_t i) {
  const auto own_bits = descramble_slot(bursts[i].bits);
  if (!own_bits) return;
  DecodedBurst& prev = bursts[i - 1];
  std::vector<Bits> e_vecs{prev.bits};
  candidate_bit_vectors(e_vecs, merged[i - 1]);
  const auto earlier = descrambled_candidates(e_vecs);
  const auto hit = find_voice_partner(earlier, DescrambledCandidate{0, *own_bits}, true);
  if (!hit || (hit->earlier_index == 0 && prev.burst_class != kBurstUnusable)) return;
  take_snapshot(prev);
  Bits bits = prev.bits;
  copy_tail(bits, e_vecs[hit->earlier_index]);
  set_burst_bits(prev, std::move(bits));
  prev.burst_class = kBurstUsable;
}

// Looks for a stronger sync outside the one-symbol range [0, sps) and equalises there. At sps 8
// the scans cover -8 to -0.25 and 8 to 15.75 in quarter samples, 32 timings each. The caller must
// have checked that best_timing[i] is set.
void Rescue::retime_search(std::size_t i) {
  const SlotDecodeArgs& a = w.args;
  const DecodedBurst& b = bursts[i];
  const std::uint64_t start = b.position >> 1;
  const float sps = static_cast<float>(a.sps);
  std::optional<std::pair<std::uint64_t, float>> best;
  const auto scan = [&](float from, float to) {
    for (float t = from; t < to; t += kRetimeStep) {
      const auto symbols = demodulate_block(static_cast<std::uint32_t>(a.sps), a.samples, start, t);
      if (!symbols) continue;
      const std::uint64_t s = correlate_sync(*symbols).score;
      if (!best || s > best->first) best = std::pair{s, t};
    }
  };
  scan(-sps, 0.0f);
  // The stored result competes between the two scans. On equal scores the first scan beats it,
  // while the second scan has to exceed the best so far.
  if (!best || a.max_sync_score[i] > best->first) best = std::pair{a.max_sync_score[i], *a.best_timing[i]};
  scan(sps, 2.0f * sps);
  if (best->first < kMinRetimeScore || best->second == *a.best_timing[i]) return;
  for (const float off : kEqualizerOffsets) {
    auto c = w.rx.equalizer(a.samples, a.sps, start, best->second + off);
    if (!c || slot_pattern_known(c->bits)) continue;
    const auto same = [&](const SlotCandidate& e) { return e.bits == c->bits; };
    if (std::ranges::any_of(merged[i], same) || std::ranges::any_of(retimed[i], same)) continue;
    retimed[i].push_back(std::move(*c));
  }
}

// Repeats the pairing with re-timed readings on either side. Entries hold pointers, so the lists
// and the bursts must not change until the winner has been chosen.
void Rescue::second_pairing(std::size_t i) {
  DecodedBurst& cur = bursts[i];
  DecodedBurst& prev = bursts[i - 1];
  struct Entry {
    const Bits* bits;
    bool fresh;
    const SlotCandidate* cand;
  };
  std::vector<Entry> earlier{{&prev.bits, false, nullptr}};
  if (!done[i - 1]) {
    if (prev.snapshot && prev.snapshot->bits != prev.bits) earlier.push_back({&prev.snapshot->bits, false, nullptr});
    for (const auto& c : merged[i - 1]) earlier.push_back({&c.bits, false, nullptr});
    for (const auto& c : retimed[i - 1]) earlier.push_back({&c.bits, true, nullptr});
  }
  std::vector<Entry> later{{&cur.bits, false, nullptr}};
  for (const auto& c : merged[i]) later.push_back({&c.bits, false, &c});
  for (const auto& c : retimed[i]) later.push_back({&c.bits, true, &c});

  std::vector<std::optional<SlotBits>> later_d;
  for (const Entry& l : later) later_d.push_back(descramble_slot(*l.bits));
  const Entry* win_e = nullptr;
  const Entry* win_l = nullptr;
  std::uint64_t best_errors = 0;
  for (const Entry& e : earlier) {
    const auto ed = descramble_slot(*e.bits);
    if (!ed) continue;
    for (std::size_t k = 0; k < later.size(); ++k) {
      // At least one side must be re-timed; pairs of older readings belong to voice_rescue.
      if (!(e.fresh || later[k].fresh) || !later_d[k]) continue;
      const VoiceFrame f = decode_voice_frame(*ed, *later_d[k], true);
      if (!f.header_ok || f.all_zero || f.errors > kMaxAcceptedErrors) continue;
      if (!win_e || f.errors < best_errors) {
        win_e = &e;
        win_l = &later[k];
        best_errors = f.errors;
      }
    }
  }
  if (!win_e) return;
  const Bits earlier_bits = *win_e->bits;  // the entry may point into the burst being rewritten
  // Only the head is taken from the candidate. The rest of the burst stays, because its tail
  // belongs to the frame shared with the next slot.
  if (win_l->cand) {
    Bits bits = cur.bits;
    if (bits.size() >= kLinkLaterBits && win_l->cand->bits.size() >= kLinkLaterBits)
      std::copy(win_l->cand->bits.begin(), win_l->cand->bits.begin() + kLinkLaterBits, bits.begin());
    take_snapshot(cur);
    apply_candidate(cur, win_l->cand->sync_matches, std::move(bits), false, 0);
  } else if (cur.burst_class == kBurstUnusable) {
    take_snapshot(cur);
    cur.burst_class = kBurstUsable;
  }
  if (!done[i - 1]) fix_earlier_tail(i, earlier_bits);
  w.rescued[i] = 1;
}

// Slots go in ascending order, so a pair sees what the previous pair did to their common slot. An
// open slot is rescued; in extended mode, one that is finished, usable and code-checked serves
// instead to repair an unfinished predecessor.
void Rescue::run() {
  const SlotDecodeArgs& a = w.args;
  for (std::size_t i = 1; i < w.n; ++i) {
    const DecodedBurst& b = bursts[i];
    if (b.burst_class == kBurstIdle || idle_matched[i] || !voice_pair(i)) continue;
    if (!w.settled[i] && !w.rescued[i]) {
      voice_rescue(i);
    } else if (a.options.extended && b.burst_class == kBurstUsable && b.code_ok && !done[i - 1]) {
      code_word_repair(i);
    }
  }
  if (!a.options.extended) return;

  bool any = false;
  // The flags can be set only after the first loop, because they depend on what it rescued.
  for (std::size_t i = 1; i < w.n; ++i) {
    retime[i] = !w.settled[i] && !w.rescued[i] && bursts[i].burst_class != kBurstIdle && !idle_matched[i] &&
                voice_pair(i);
    any = any || retime[i];
  }
  if (any) {
    for (std::size_t i = 0; i < w.n; ++i) {
      // An unfinished predecessor of a flagged slot is searched too, since new readings on either
      // side can complete the frame.
      const bool wanted = retime[i] || (i + 1 < w.n && retime[i + 1] && !done[i]);
      if (wanted && bursts[i].burst_class != kBurstIdle && a.best_timing[i] &&
          a.max_sync_score[i] < kFullSyncScore)
        retime_search(i);
    }
    for (std::size_t i = 1; i < w.n; ++i)
      if (retime[i] && (!retimed[i].empty() || !retimed[i - 1].empty())) second_pairing(i);
  }
  if (a.options.repair_slot_types) rescue_bursts_by_short_link(bursts, {w.mlse, w.eq, w.tail_rewritten});
}

}  // namespace

void extended_rescue(SlotDecodeWork& w) { Rescue(w).run(); }

}  // namespace orvek::tavel::slot_decoder_detail
