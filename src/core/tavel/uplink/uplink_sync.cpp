#include "core/tavel/uplink/uplink_sync.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>

#include "base/sorting.h"
#include "core/tavel/codes/descramble.h"

namespace orvek::tavel {
namespace {

constexpr float kPi = std::numbers::pi_v<float>;
constexpr float kTwoPi = 2.0f * std::numbers::pi_v<float>;
constexpr float kHalfPi = 0.5f * std::numbers::pi_v<float>;
constexpr float kQuarterPi = 0.25f * std::numbers::pi_v<float>;
constexpr float kIdealPhase[4] = {kQuarterPi, 3.0f * kQuarterPi, -3.0f * kQuarterPi, -kQuarterPi};

constexpr char kPreambleHex[] = "A2248A23DDC64467384673842248A2248A20";

constexpr bool is_sync_symbol(std::size_t k) { return (k >= 15 && k <= 22) || (k >= 79 && k <= 86); }

float reduce_phase(float x) {
  // fmod returns x itself whenever |x| < 2 pi, the usual case; skip the slow call then.
  float r = std::fabs(x) < kTwoPi ? x : std::fmod(x, kTwoPi);
  if (r > kPi) r -= kTwoPi;
  else if (r < -kPi) r += kTwoPi;
  return r;
}

std::uint8_t quadrant(float phi) {
  if (phi >= 0.0f) return phi < kHalfPi ? 0 : 1;
  return phi < -kHalfPi ? 2 : 3;
}

// The reference has only four phase steps, r = (sr + j si) / sqrt(2) with sr, si = +-1 for each value. The
// correlation therefore sums the phase steps per reference value (additions only) and applies the four signs
// once per offset; the energy sums a table of |d|^2.
struct ReferenceClasses {
  std::array<std::vector<std::uint32_t>, 4> steps;  // per value: 8k for every reference symbol k of that value
  std::array<float, 4> sr{}, si{};
};

const ReferenceClasses& reference_classes() {
  static const ReferenceClasses classes = [] {
    ReferenceClasses c;
    const auto& ref = uplink_reference();
    for (std::size_t k = 0; k < kUplinkReferenceSymbols; ++k) c.steps[ref[k]].push_back(static_cast<std::uint32_t>(8 * k));
    for (std::size_t v = 0; v < 4; ++v) {
      // exp(-j (2v + 1) pi / 4)
      c.sr[v] = std::cos(kIdealPhase[v]) > 0.0f ? 1.0f : -1.0f;
      c.si[v] = -std::sin(kIdealPhase[v]) > 0.0f ? 1.0f : -1.0f;
    }
    return c;
  }();
  return classes;
}

// Eight neighbouring offsets side by side: their phase steps into reference symbol k are eight consecutive
// entries of the step arrays, so every lane runs exactly the scalar sum of its own offset.
using Lanes = float __attribute__((vector_size(32)));
constexpr std::size_t kLanes = 8;

struct GroupSums {
  Lanes a[4], b[4], e;
};

// Built for the baseline and for AVX2; no multiply-add contraction, so both give the same numbers.
__attribute__((target_clones("avx2", "default"))) void correlate_group(const float* dre, const float* dim,
                                                                       const float* mag, const ReferenceClasses& c,
                                                                       GroupSums& out) {
  for (std::size_t v = 0; v < 4; ++v) {
    Lanes sa{}, sb{};
    for (std::uint32_t off : c.steps[v]) {
      Lanes x, y;
      std::memcpy(&x, dre + off, sizeof x);
      std::memcpy(&y, dim + off, sizeof y);
      sa += x;
      sb += y;
    }
    out.a[v] = sa;
    out.b[v] = sb;
  }
  Lanes e{};
  for (std::size_t k = 0; k < kUplinkReferenceSymbols; ++k) {
    Lanes m;
    std::memcpy(&m, mag + 8 * k, sizeof m);
    e += m;
  }
  out.e = e;
}

struct CorrelationSums {
  float ac, bd, ad, bc, e;  // a = Re d, b = Im d, c = Re r, d = Im r (as signs)
};

CorrelationSums combine(const GroupSums& g, std::size_t j, const ReferenceClasses& c) {
  CorrelationSums s{0, 0, 0, 0, g.e[j]};
  for (std::size_t v = 0; v < 4; ++v) {
    s.ac += c.sr[v] * g.a[v][j];
    s.bd += c.si[v] * g.b[v][j];
    s.ad += c.si[v] * g.a[v][j];
    s.bc += c.sr[v] * g.b[v][j];
  }
  return s;
}

void consider(std::uint64_t offset, const CorrelationSums& s, std::vector<UplinkSyncCandidate>& out) {
  if (!(s.e > 0.0f)) return;
  // P = sum d r, Q = sum conj(d) r; both still carry the reference's factor sqrt(2).
  const float pre = s.ac - s.bd, pim = s.ad + s.bc;
  const float qre = s.ac + s.bd, qim = s.ad - s.bc;
  const float p2 = pre * pre + pim * pim, q2 = qre * qre + qim * qim;
  const bool conj = p2 < q2;
  const float c2 = (conj ? q2 : p2) * 0.5f;
  const float bound = static_cast<float>(kUplinkReferenceSymbols) * s.e;
  // Cheap rejection well below the threshold; the exact test follows.
  if (c2 < 0.15f * bound) return;
  const float cre = (conj ? qre : pre) * std::numbers::sqrt2_v<float> * 0.5f;
  const float cim = (conj ? qim : pim) * std::numbers::sqrt2_v<float> * 0.5f;
  const float metric = std::hypot(cre, cim) / std::sqrt(bound);
  if (!(metric >= kUplinkCandidateMetric)) return;
  out.push_back({offset, metric, std::atan2(cim, cre), conj});
}

// Plain complex products: the library's operator* takes a slow path to sort out infinities we never have.
Sample cmul(Sample a, Sample b) {
  return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}
Sample cmul_conj(Sample a, Sample b) {  // a * conj(b)
  return {a.real() * b.real() + a.imag() * b.imag(), a.imag() * b.real() - a.real() * b.imag()};
}

// Linear interpolation between the two samples around a fractional position (0 <= t < n - 1).
Sample next_symbol_sample(std::span<const Sample> x, float t) {
  const float fl = std::floor(t);
  const auto i = static_cast<std::size_t>(fl);
  const float f = t - fl;
  return x[i] * (1.0f - f) + x[i + 1] * f;
}

// The derotated phase steps of every slot of one timing offset, shared by the three block lengths.
struct TimedSlots {
  struct Slot {
    std::array<float, kSlotSymbols> arg;
    std::array<float, kSlotSymbols> mag;
    // |z| (z / |z|)^4: the fourth power removes the modulation, the weight favours strong symbols. Zero for
    // z = 0, which the tracking skips.
    std::array<Sample, kSlotSymbols> w;
    std::uint64_t position;
  };
  std::vector<Slot> slots;
};

TimedSlots sample_slots(std::span<const Sample> x, const UplinkSyncCandidate& sync, int timing_offset,
                        std::size_t max_slots = kUplinkMaxSlots) {
  TimedSlots out;
  const float t0 = static_cast<float>(sync.offset) + 0.25f * static_cast<float>(timing_offset);
  const double limit = static_cast<double>(x.size()) - 1.0;
  const float nearest = std::round((t0 - 16.0f) / 4.0f);
  const std::uint64_t base = nearest > 0.0f ? static_cast<std::uint64_t>(nearest) : 0;
  const Sample rot(std::cos(sync.phase), -std::sin(sync.phase));
  std::array<Sample, kSlotSymbols + 1> s;
  for (std::size_t k = 0; k < std::min(max_slots, kUplinkMaxSlots); ++k) {
    bool usable = true;
    for (std::size_t i = 0; i <= kSlotSymbols; ++i) {
      const float b = static_cast<float>(8 * (i + kSlotSymbols * k)) + t0;
      if (!(b >= 0.0f) || !(static_cast<double>(b) < limit)) {
        usable = false;
        break;
      }
      s[i] = next_symbol_sample(x, b);
    }
    if (!usable) break;
    TimedSlots::Slot& slot = out.slots.emplace_back();
    for (std::size_t i = 0; i < kSlotSymbols; ++i) {
      Sample z = cmul_conj(s[i + 1], s[i]);
      if (sync.conjugated) z = std::conj(z);
      z = cmul(z, rot);
      slot.arg[i] = std::atan2(z.imag(), z.real());
      const float m = std::sqrt(z.real() * z.real() + z.imag() * z.imag());
      slot.mag[i] = m;
      if (z.real() * z.real() + z.imag() * z.imag() == 0.0f) {
        slot.w[i] = Sample(0.0f, 0.0f);
      } else {
        const Sample u(z.real() / m, z.imag() / m);
        const Sample u2 = cmul(u, u);
        const Sample u4 = cmul(u2, u2);
        slot.w[i] = Sample(u4.real() * m, u4.imag() * m);
      }
    }
    slot.position = kSlotUnits * k + base;
  }
  return out;
}

UplinkSlot track_slot(const TimedSlots::Slot& in, unsigned block_length) {
  UplinkSlot out;
  out.position = in.position;
  for (std::size_t b0 = 0; b0 < kSlotSymbols; b0 += block_length) {
    const std::size_t b1 = std::min<std::size_t>(kSlotSymbols, b0 + block_length);
    Sample f(0.0f, 0.0f);
    for (std::size_t i = b0; i < b1; ++i) f += in.w[i];
    const float alpha = reduce_phase(std::atan2(f.imag(), f.real()) - kPi);
    for (std::size_t i = b0; i < b1; ++i) {
      const float phi = reduce_phase(in.arg[i] - alpha / 4.0f);
      const std::uint8_t v = quadrant(phi);
      out.phases[i] = phi;
      out.symbols[i] = v;
      out.confidences[i] = std::max(kQuarterPi - std::fabs(phi - kIdealPhase[v]), 0.0f) * in.mag[i];
    }
  }
  return out;
}

float sync_fraction(const UplinkSlot& slot) {
  unsigned m = 0;
  for (std::size_t j = 0; j < 8; ++j) {
    m += slot.symbols[15 + j] == sync_pattern_a[j];
    m += slot.symbols[79 + j] == sync_pattern_a[j];
    m += slot.symbols[143 + j] == sync_pattern_b[j];
  }
  return static_cast<float>(m) / 24.0f;
}

DecodedBurst slot_record(const UplinkSlot& slot) {
  DecodedBurst r;
  r.position = slot.position;
  r.bits = symbols_to_bits(slot.symbols);
  float sc = 0.0f, ss = 0.0f;
  for (float phi : slot.phases) {
    sc += std::cos(4.0f * phi);
    ss += std::sin(4.0f * phi);
  }
  r.gridlock = std::hypot(sc / static_cast<float>(kSlotSymbols), ss / static_cast<float>(kSlotSymbols));
  r.midamble = 0.0f;
  r.amp_ratio = 0.0f;
  r.code_ok = false;
  r.corrected = 0;
  r.equalized = false;
  r.subframes = {0, 0, 1};
  r.timing_off = 0;
  r.burst_class = kBurstUnusable;
  return r;
}

void add_hypothesis(const std::vector<UplinkSlot>& slots, std::vector<UplinkHypothesis>& out) {
  UplinkHypothesis h;
  h.bits.reserve(slots.size());
  h.confidences.reserve(slots.size());
  for (const UplinkSlot& s : slots) {
    h.bits.push_back(symbols_to_bits(s.symbols));
    std::vector<float>& c = h.confidences.emplace_back();
    c.reserve(kSlotBits / 2);
    for (std::size_t i = 0; i < kSlotSymbols; ++i)
      if (!is_sync_symbol(i % 64)) c.push_back(s.confidences[i]);
  }
  out.push_back(std::move(h));
}

}  // namespace

const std::array<std::uint8_t, kUplinkPreambleBits>& uplink_preamble_pattern() {
  static const auto bits = [] {
    std::array<std::uint8_t, kUplinkPreambleBits> b{};
    for (std::size_t d = 0; d < kUplinkPreambleBits / 4; ++d) {
      const char c = kPreambleHex[d];
      const unsigned v = c <= '9' ? static_cast<unsigned>(c - '0') : static_cast<unsigned>(c - 'A' + 10);
      for (unsigned j = 0; j < 4; ++j) b[4 * d + j] = static_cast<std::uint8_t>((v >> (3 - j)) & 1u);
    }
    return b;
  }();
  return bits;
}

const std::array<std::uint8_t, kUplinkReferenceSymbols>& uplink_reference() {
  static const auto ref = [] {
    std::array<std::uint8_t, kUplinkReferenceSymbols> r{};
    const auto& pre = uplink_preamble_pattern();
    std::size_t bit = 0;
    for (std::size_t k = 0; k < kUplinkReferenceSymbols; ++k) {
      if (is_sync_symbol(k)) {
        r[k] = sync_pattern_a[k < 64 ? k - 15 : k - 79];
      } else {
        r[k] = dibit_symbol(pre[bit], pre[bit + 1]);
        bit += 2;
      }
    }
    return r;
  }();
  return ref;
}

std::vector<UplinkSyncCandidate> uplink_correlate(std::span<const Sample> x) {
  std::vector<UplinkSyncCandidate> out;
  const std::size_t n = x.size();
  if (n <= kUplinkCorrelationReach) return out;
  const std::size_t offsets = n - kUplinkCorrelationReach;
  // Phase steps d[i] = x[i + 8] conj(x[i]) split into real and imaginary parts, and their energies; padded so
  // that the last group of eight offsets may read past the last one.
  const std::size_t steps = n - 8;
  std::vector<float> dre(steps + kLanes), dim(steps + kLanes), mag(steps + kLanes);
  for (std::size_t i = 0; i < steps; ++i) {
    const Sample a = x[i], b = x[i + 8];
    dre[i] = b.real() * a.real() + b.imag() * a.imag();
    dim[i] = b.imag() * a.real() - b.real() * a.imag();
    mag[i] = dre[i] * dre[i] + dim[i] * dim[i];
  }
  const ReferenceClasses& c = reference_classes();
  GroupSums g;
  for (std::size_t o = 0; o < offsets; o += kLanes) {
    correlate_group(&dre[o], &dim[o], &mag[o], c, g);
    for (std::size_t j = 0; j < kLanes && o + j < offsets; ++j) consider(o + j, combine(g, j, c), out);
  }
  return out;
}

std::vector<UplinkSyncCandidate> prune_uplink_candidates(std::vector<UplinkSyncCandidate> candidates) {
  stable_sort_small(candidates.begin(), candidates.end(), [](const UplinkSyncCandidate& a, const UplinkSyncCandidate& b) {
    return total_order_less(b.metric, a.metric);
  });
  std::vector<UplinkSyncCandidate> kept;
  for (const UplinkSyncCandidate& c : candidates) {
    const bool clear = std::all_of(kept.begin(), kept.end(), [&](const UplinkSyncCandidate& k) {
      const std::uint64_t d = c.offset > k.offset ? c.offset - k.offset : k.offset - c.offset;
      return d >= kUplinkCandidateSpacing;
    });
    if (clear) kept.push_back(c);
  }
  stable_sort_small(kept.begin(), kept.end(),
                    [](const UplinkSyncCandidate& a, const UplinkSyncCandidate& b) { return a.offset < b.offset; });
  return kept;
}

std::vector<UplinkSlot> demodulate_uplink_slots(std::span<const Sample> filtered, const UplinkSyncCandidate& sync,
                                                unsigned block_length, int timing_offset) {
  const TimedSlots timed = sample_slots(filtered, sync, timing_offset);
  std::vector<UplinkSlot> out;
  out.reserve(timed.slots.size());
  for (const auto& s : timed.slots) out.push_back(track_slot(s, block_length));
  return out;
}

UplinkCandidate uplink_candidate(std::span<const Sample> filtered, const UplinkSyncCandidate& sync,
                                 std::size_t max_slots) {
  UplinkCandidate out;
  out.sync = sync;
  // Sampling depends only on the timing offset: do it once per offset, not once per combination.
  std::array<TimedSlots, kUplinkTimingOffsets.size()> timed;
  for (std::size_t t = 0; t < kUplinkTimingOffsets.size(); ++t)
    timed[t] = sample_slots(filtered, sync, kUplinkTimingOffsets[t], max_slots);

  std::vector<UplinkSlot> slots;
  for (unsigned block_length : kUplinkBlockLengths) {
    for (std::size_t t = 0; t < kUplinkTimingOffsets.size(); ++t) {
      slots.clear();
      for (const auto& s : timed[t].slots) slots.push_back(track_slot(s, block_length));
      if (slots.empty()) continue;
      if (out.records.empty())
        for (const UplinkSlot& s : slots) out.records.push_back(slot_record(s));
      const std::size_t m = std::min(slots.size(), out.records.size());
      for (std::size_t i = 0; i < m; ++i) {
        const float f = sync_fraction(slots[i]);
        float& mid = out.records[i].midamble;
        if (std::isnan(mid) || f > mid) mid = f;
      }
      add_hypothesis(slots, out.hypotheses);
    }
  }
  for (DecodedBurst& r : out.records) r.burst_class = r.midamble >= 0.5f ? kBurstUsable : kBurstUnusable;
  return out;
}

namespace {
constexpr std::uint64_t kUplinkReach = kUplinkSlotSamples * kUplinkMaxSlots;
constexpr float kUplinkEndingMetric = 0.75f;  // of the earlier burst's metric
}  // namespace

std::size_t uplink_slots_before(std::uint64_t offset, std::uint64_t next_offset) {
  if (next_offset < offset) return kUplinkMaxSlots;
  // Every slot starts with the sync symbols the start pattern also has, so noise now and then lifts a slot
  // boundary inside a burst above the candidate threshold: a start on this burst's own grid ends nothing.
  const std::uint64_t phase = (next_offset - offset) % kUplinkSlotSamples;
  if (std::min(phase, kUplinkSlotSamples - phase) <= kUplinkGridSlack) return kUplinkMaxSlots;
  const std::uint64_t room = next_offset - offset + kUplinkSlotSamples / 2;
  return static_cast<std::size_t>(std::min<std::uint64_t>(room / kUplinkSlotSamples, kUplinkMaxSlots));
}

std::vector<UplinkCandidate> uplink_sync_filtered(std::span<const Sample> filtered) {
  std::vector<UplinkCandidate> out;
  const std::vector<UplinkSyncCandidate> found = prune_uplink_candidates(uplink_correlate(filtered));
  for (std::size_t i = 0; i < found.size(); ++i) {
    // A burst ends where the next one starts: slots read past that start would lie off the next burst's grid
    // and, repaired from its regular reading, take its place. A start much weaker than this burst's is noise
    // that its own slots lifted over the threshold, and ends nothing.
    std::size_t most = kUplinkMaxSlots;
    for (std::size_t j = i + 1; j < found.size() && found[j].offset < found[i].offset + kUplinkReach; ++j)
      if (found[j].metric >= kUplinkEndingMetric * found[i].metric)
        most = std::min(most, uplink_slots_before(found[i].offset, found[j].offset));
    out.push_back(uplink_candidate(filtered, found[i], most));
  }
  return out;
}

std::vector<UplinkCandidate> uplink_sync(std::span<const Sample> span_samples) {
  const std::vector<Sample> filtered = matched_filter(span_samples);
  return uplink_sync_filtered(filtered);
}

}  // namespace orvek::tavel
