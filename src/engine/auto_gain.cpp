/*
 * Steps the gain along a ladder of rungs from each window's peak and clip counts. evaluate only
 * proposes a rung or a retry; index_ moves in on_applied or place_at, when the caller reports
 * which rung is in use. Both end in settle, which restarts the hold and the quiet time that the
 * next evaluate reads. waits_ outlives these moves, so a rung that clipped soon after a raise is
 * tried less readily later.
 */
#include "engine/auto_gain.h"

#include <algorithm>
#include <cmath>
#include <limits>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "base/log.h"
#include "base/saturate.h"

namespace orvek::engine {

namespace {

constexpr std::string_view kTarget = "orvek_engine::worker";
constexpr double kFirstWait = 5.0;
constexpr double kLongestWait = 60.0;
constexpr double kClipLower = 0.001;  // clip ratio that lowers one rung
constexpr double kClipJump = 0.05;    // clip ratio that lowers by 6 dB at once
constexpr float kHeadroomDbfs = -6.0f;
constexpr float kFloorDbfs = -120.0f;

std::uint64_t rounded_samples(double x) { return saturating_u64(std::round(x)); }

float level_dbfs(float peak) {
  // The negated test also sends a NaN peak to the floor; a peak of 0.5 gives about -6.02.
  if (!(peak > 0.0f)) return kFloorDbfs;
  return std::max(20.0f * std::log10(peak), kFloorDbfs);
}

}  // namespace

std::string_view to_string(GainChangeKind kind) {
  switch (kind) {
    case GainChangeKind::Automatic: return "automatic";
    case GainChangeKind::Command: return "command";
    case GainChangeKind::Restore: return "restore";
  }
  return "automatic";
}

std::uint64_t gain_window_samples(double sample_rate) { return std::max<std::uint64_t>(1, rounded_samples(0.25 * sample_rate)); }

float block_peak(std::span<const sdr::Iq> block) {
  const float* p = reinterpret_cast<const float*>(block.data());
  const std::size_t n = block.size() * 2;
  std::size_t i = 0;
  float peak = 0.0f;
#if defined(__SSE2__)
  // MAXPS keeps its second operand when either is not a number, so a NaN part never becomes the peak.
  const __m128 abs_mask = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
  __m128 m0 = _mm_setzero_ps(), m1 = m0, m2 = m0, m3 = m0;
  // Whole groups of 16 floats go here and the scalar loop takes the rest: of 38 floats, 32 and
  // then 6.
  for (; i + 16 <= n; i += 16) {
    m0 = _mm_max_ps(_mm_and_ps(_mm_loadu_ps(p + i), abs_mask), m0);
    m1 = _mm_max_ps(_mm_and_ps(_mm_loadu_ps(p + i + 4), abs_mask), m1);
    m2 = _mm_max_ps(_mm_and_ps(_mm_loadu_ps(p + i + 8), abs_mask), m2);
    m3 = _mm_max_ps(_mm_and_ps(_mm_loadu_ps(p + i + 12), abs_mask), m3);
  }
  m0 = _mm_max_ps(_mm_max_ps(m0, m1), _mm_max_ps(m2, m3));
  alignas(16) float lanes[4];
  _mm_store_ps(lanes, m0);
  peak = std::max(std::max(lanes[0], lanes[1]), std::max(lanes[2], lanes[3]));
#endif
  for (; i < n; ++i) {
    const float a = std::fabs(p[i]);
    if (a > peak) peak = a;
  }
  return peak;
}

AutoGain::AutoGain(const GainLadder& ladder, double sample_rate)
    : sample_rate_(sample_rate), quiet_peak_(-std::numeric_limits<float>::infinity()) {
  const auto& rungs = ladder.rungs();
  const std::size_t n = ladder.available() ? rungs.size() : 1;
  const bool all_db = ladder.available() && std::all_of(rungs.begin(), rungs.end(), [](const GainRung& r) { return r.db.has_value(); });
  rung_db_.resize(n);
  // A single rung without a dB value puts the whole ladder on nominal 3 dB steps, so rung_db_
  // never mixes two scales.
  for (std::size_t i = 0; i < n; ++i) rung_db_[i] = all_db ? *rungs[i].db : 3.0f * static_cast<float>(i);
  waits_.assign(n, kFirstWait);
  index_ = n - 1;
}

void AutoGain::settle() {
  hold_ = rounded_samples(0.1 * sample_rate_);
  quiet_ = 0;
  quiet_peak_ = -std::numeric_limits<float>::infinity();
  floor_clipping_ = false;
}

AutoGain::Decision AutoGain::evaluate(const GainLadder& ladder, const GainWindow& window,
                                      std::optional<PendingGain>& pending, std::string_view radio_id) {
  const std::size_t i = index_;
  const std::size_t n = rung_db_.size();
  const std::uint64_t s = window.samples;
  const double r = window.counted > 0 ? static_cast<double>(window.clipped) / static_cast<double>(window.counted) : 0.0;
  const bool was_floor_clipping = floor_clipping_;

  // 1. An automatic raise still waiting to be applied is given up once the input clips.
  if (window.clipped > 0 && pending && pending->kind == GainChangeKind::Automatic) {
    const FoundRung f = find_rung(ladder, pending->gain);
    // A pending raise to a rung at or below the present one, or to a gain that is no rung, is
    // kept.
    if (f.index && *f.index > i) {
      log::info(kTarget, "{}: 飽和したので、掛けられなかった {} への上げはやめる", radio_id, f.rung.label);
      pending.reset();
    }
  }
  // 2.
  const float level = level_dbfs(window.peak);
  // 3.
  float step_up = 3.0f;
  const auto& rungs = ladder.rungs();
  if (i + 1 < rungs.size() && rungs[i].db && rungs[i + 1].db) step_up = *rungs[i + 1].db - *rungs[i].db;
  // 4.
  const std::uint64_t h0 = hold_;
  // Lowering is judged on h0, the hold before this window. At 1,000,000 samples/s a hold of
  // 100,000 is used up by a window of 250,000, yet that window still cannot lower.
  hold_ = h0 > s ? h0 - s : 0;
  // 5. A raise undone within a second of samples makes the wait before that rung longer.
  bool recent = false;
  if (probe_.on && probe_.rung == i) {
    // Tested before this window is added, so with quarter-second windows the first four after a
    // raise count as recent.
    recent = static_cast<double>(probe_.samples) < sample_rate_;
    probe_.samples += s;
  }
  // 6.
  if (r > 0) {
    // Even clipping too slight to lower the gain restarts the quiet time.
    quiet_ = 0;
    quiet_peak_ = -std::numeric_limits<float>::infinity();
  } else {
    quiet_ += s;
    quiet_peak_ = std::max(quiet_peak_, level);
  }

  std::optional<std::size_t> target;
  if (h0 == 0 && r >= kClipLower) {
    // 7.
    if (i == 0) {
      floor_clipping_ = true;
    } else {
      floor_clipping_ = false;
      // Repeated failures give 5, 10, 20, 40, then 60 s; nothing in this class shortens a wait
      // again.
      if (recent) waits_[i] = std::min(waits_[i] * 2.0, kLongestWait);
      if (r >= kClipJump) {
        // The small margin absorbs float rounding. From rung 4 on 3 dB steps (12 dB) the limit is
        // 6.001, so rung 2 (6 dB) is taken; rung 0 serves when none is low enough.
        const float limit = rung_db_[i] - 6.0f + 0.001f;
        std::size_t j = 0;
        for (std::size_t k = i; k-- > 0;) {
          if (rung_db_[k] <= limit) {
            j = k;
            break;
          }
        }
        target = j;
      } else {
        target = i - 1;
      }
    }
  } else {
    // 8. The raise is judged on the quiet peak as it stood before this check restarts it.
    if (h0 == 0) floor_clipping_ = false;
    // The wait belongs to the rung being climbed to, not the one in use.
    const double w = i + 1 < n ? waits_[i + 1] : kFirstWait;
    if (static_cast<double>(quiet_) >= w * sample_rate_) {
      const float peak_before = quiet_peak_;
      quiet_ = 0;
      quiet_peak_ = -std::numeric_limits<float>::infinity();
      // With a 3 dB step, a quiet peak of -10 would become -7 and allows the raise; -8 would
      // become -5 and does not, and a full new wait begins.
      if (peak_before + step_up <= kHeadroomDbfs && i + 1 < n) target = i + 1;
    }
  }

  Decision d;
  // 9.
  d.publish = floor_clipping_ != was_floor_clipping;
  // 10. A lowering goes ahead of a pending retry; a raise yields to it.
  if (target && (*target < i || !pending)) {
    d.action = Decision::Action::ApplyRung;
    d.rung = *target;
  } else if (pending) {
    // A raise that yields here has already spent its quiet time and must earn it again.
    d.action = Decision::Action::Retry;
  }
  return d;
}

void AutoGain::on_applied(const GainLadder& ladder, const config::GainConfig& applied) {
  const FoundRung f = find_rung(ladder, applied);
  if (!f.index) return;
  const std::size_t k = std::min(*f.index, rung_db_.size() - 1);
  // Only an upward move starts a probe; applying the same or a lower rung ends it.
  if (k > index_)
    probe_ = Probe{true, k, 0};
  else
    probe_ = Probe{};
  index_ = k;
  settle();
}

void AutoGain::place_at(std::size_t index) {
  index_ = std::min(index, rung_db_.size() - 1);
  // No raise was tried here, so clipping that follows must not lengthen a wait.
  probe_ = Probe{};
  settle();
}

AutoGainState AutoGain::state(bool gain_auto, const GainLadder& ladder) const {
  using K = AutoGainState::Kind;
  if (!gain_auto) return AutoGainState::of(K::Manual);
  // Comes before the rung tests because a one-rung ladder is at its floor and its ceiling at once.
  if (const auto* u = std::get_if<GainLadder::Unavailable>(&ladder.kind)) return AutoGainState::unavailable(u->reason);
  if (floor_clipping_) return AutoGainState::of(K::AtFloorClipping);
  if (index_ + 1 < rung_db_.size()) return AutoGainState::of(K::Lowered);
  return AutoGainState::of(K::AtCeiling);
}

}  // namespace orvek::engine
