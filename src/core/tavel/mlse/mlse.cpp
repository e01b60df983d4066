/*
 * Decodes one slot by trellis search over a channel learned from its training blocks. The samples
 * become half-symbol points of unit mean power, and acquisition supplies the timing, orientation
 * and frequency used to straighten them. A first trellis pass then yields decisions, which
 * refinement may replace together with the points and taps. Finally the sync fields are counted,
 * both directly and with each block decided from the other two. The point array is rewritten in
 * place along the way, so the steps depend on their order.
 */
#include "core/tavel/mlse/mlse.h"

#include <array>
#include <cmath>

#include "core/tavel/burst.h"
#include "core/tavel/codes/descramble.h"
#include "core/tavel/mlse/mlse_acquire.h"
#include "core/tavel/mlse/mlse_refine.h"
#include "core/tavel/mlse/mlse_tracking.h"

namespace orvek::tavel {
namespace {

// The caller must make sure that eight dibits exist from first on, as there is no bounds check.
std::uint64_t count_matches(std::span<const std::uint8_t> dibits, std::size_t first,
                            const std::array<std::uint8_t, 8>& pattern) {
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < 8; ++i) n += dibits[first + i] == pattern[i] ? 1 : 0;
  return n;
}

}  // namespace

std::optional<SlotCandidate> mlse_equalize(std::span<const Sample> samples, std::uint64_t sps, std::uint64_t pos,
                                      float t, const MlseConfig& cfg) {
  // 1. Validation.
  if (!std::isfinite(t) || cfg.memory < 1 || cfg.memory > kMlseMaxMemory || sps < 2 || sps % 2 != 0 ||
      !std::isfinite(cfg.tracking_step))
    return std::nullopt;
  const double dsps = static_cast<double>(sps);
  // Point 0 lies eight symbols before slot symbol 0, which puts that symbol at point 16. With sps
  // = 4, pos = 100 and t = 0.5, start is 376.5 and symbol 0 is at sample 408.5.
  const double start = static_cast<double>(pos) * dsps + (static_cast<double>(t) + 2 * dsps) - 8 * dsps;
  const std::size_t n = samples.size();
  const std::uint64_t half = sps / 2;
  // Interpolation reads the sample after each position, so the last point, number 417, must fall
  // before the final sample. The n < 2 test comes first so that n - 1 cannot wrap.
  if (!(start >= 0.0) || n < 2 || start + 417.0 * static_cast<double>(half) >= static_cast<double>(n - 1))
    return std::nullopt;

  // 2. Two points per symbol by linear interpolation.
  std::vector<cfloat> x(kMlsePoints);
  for (std::size_t i = 0; i < kMlsePoints; ++i) {
    const double position = static_cast<double>(i * half) + start;
    const auto index = static_cast<std::size_t>(std::floor(position));
    const float frac = static_cast<float>(position - static_cast<double>(index));
    const Sample a = samples[index], b = samples[index + 1];
    x[i] = Sample((1.0f - frac) * a.real() + frac * b.real(), (1.0f - frac) * a.imag() + frac * b.imag());
    if (!std::isfinite(x[i].real()) || !std::isfinite(x[i].imag())) return std::nullopt;
  }

  // 3. Unit mean power.
  double sum = 0.0;
  for (const auto& v : x) sum += static_cast<double>(v.real() * v.real() + v.imag() * v.imag());
  // Silence gives a zero sum, and very large samples overflow to infinity when squared; neither
  // can be scaled.
  if (!(sum > 0.0) || !std::isfinite(sum)) return std::nullopt;
  const float scale = static_cast<float>(std::sqrt(418.0 / sum));
  if (!std::isfinite(scale)) return std::nullopt;
  for (auto& v : x) v = cfloat(v.real() * scale, v.imag() * scale);

  const std::uint64_t L = cfg.memory, P = cfg.two_observations != 0 ? 2 : 1;
  constexpr std::array<std::uint64_t, 3> kAll{0, 1, 2};
  // 4-6. Acquisition and acceptance.
  const auto rinv = training_inverse(L, kAll);
  if (!rinv) return std::nullopt;
  const auto acq = mlse_acquire(x, L, P, *rinv);
  if (!acq || acq->score < cfg.min_score) return std::nullopt;
  const std::int64_t tau = acq->timing;

  // 7. Orientation and frequency, zero rotation at slot symbol 0.
  if (acq->conjugate)
    for (auto& v : x) v = std::conj(v);
  {
    const double f = acq->frequency;
    // The frequency is in radians per symbol, so each half-symbol point turns by -f / 2. Starting
    // at 8f makes the rotation zero at point 16: for f = 0.1 it starts at 0.8 and falls by 0.05
    // per point.
    cplx ph(std::cos(8 * f), std::sin(8 * f));
    const cplx turn(std::cos(-f / 2), std::sin(-f / 2));
    for (auto& v : x) {
      const float pr = static_cast<float>(ph.real()), pi = static_cast<float>(ph.imag());
      v = cfloat(v.real() * pr - v.imag() * pi, v.real() * pi + v.imag() * pr);
      ph = cplx(ph.real() * turn.real() - ph.imag() * turn.imag(), ph.real() * turn.imag() + ph.imag() * turn.real());
    }
  }

  // 8-10. First pass.
  TrellisWorkspace ws(L, P);
  MlseTaps first_taps = acq->estimate.taps;
  // The block 0 channel replaces the acquired taps only if both its inverse and its estimate
  // exist. The frequency argument is 0.0 because the points are already derotated.
  if (cfg.block0_channel != 0) {
    constexpr std::array<std::uint64_t, 1> kBlock0{0};
    if (const auto r0 = training_inverse(L, kBlock0))
      if (const auto e0 = estimate_channel(x, L, P, tau, kBlock0, *r0, 0.0)) first_taps = e0->taps;
  }
  std::vector<std::uint8_t> decisions;
  OutputTable table;
  if (cfg.tracking_step > 0.0f) {
    decisions = mlse_trellis(ws, x, first_taps, tau, cfg.tracking_step, cfg.force_training);
  } else {
    build_output_table_into(acq->estimate.taps, L, P, table);
    decisions = mlse_trellis_fixed(ws, x, table, tau, -3, 195);
  }

  // 11. Refinement.
  SegmentTaps seg{acq->estimate.taps, acq->estimate.taps, acq->estimate.taps};
  std::uint64_t passes_done = 0;
  while (passes_done < cfg.refine_passes) {
    // A failed pass leaves the points, taps and decisions of the previous one in place. The
    // comparison must precede the move, and a pass that changes nothing still counts as done.
    auto pass = mlse_refine_pass(x, decisions, seg, tau, L, P, ws);
    if (!pass) break;
    ++passes_done;
    x = std::move(pass->points);
    seg = pass->taps;
    const bool same = pass->decisions == decisions;
    decisions = std::move(pass->decisions);
    if (same) break;
  }

  // 12-13. Dibits and the full sync count.
  SlotCandidate out;
  // The decisions begin at symbol -3, so the lead-in is skipped and the output starts at slot
  // symbol 0.
  out.symbols = phase_steps_to_dibits(decisions, -3, 0, kSlotSymbols);
  const std::uint64_t full = count_matches(out.symbols, 15, sync_pattern_a) +
                             count_matches(out.symbols, 79, sync_pattern_a) +
                             count_matches(out.symbols, 143, sync_pattern_b);

  // 14. Leave-one-out: each training block decided with a channel learned from the other two.
  std::uint64_t loo = 0;
  for (std::uint64_t b = 0; b < 3; ++b) {
    std::array<std::uint64_t, 2> others{};
    for (std::uint64_t i = 0, k = 0; i < 3; ++i)
      if (i != b) others[k++] = i;
    const auto rb = training_inverse(L, others);
    // A block whose inverse or channel estimate is unavailable adds no matches, so failure lowers
    // the count instead of rejecting the slot.
    if (!rb) continue;
    const auto eb = estimate_channel(x, L, P, tau, others, *rb, 0.0);
    if (!eb) continue;
    build_output_table_into(eb->taps, L, P, table);
    // The search starts four symbols ahead of the sync field to give the trellis a run-in. For
    // block 1 it starts at 75, and the eight dibits are taken from 79 to 86.
    const auto first = static_cast<std::int64_t>(64 * b + 11), last = first + 16;
    std::vector<std::uint8_t> seg_dec;
    if (passes_done == 0) {
      seg_dec = mlse_trellis_fixed(ws, x, table, tau, first, last);
    } else {
      const std::array<const OutputTable*, 1> one{&table};
      seg_dec = segment_viterbi(ws, x, tau, first, last, one);
    }
    const auto dib = phase_steps_to_dibits(seg_dec, first, first + 4, 8);
    loo += count_matches(dib, 0, block_sync_pattern(b));
  }

  // 15-16.
  out.bits = symbols_to_bits(out.symbols);
  out.sync_source = GivenSync{loo};
  // Forced sync dibits would match by construction, so the leave-one-out count stands in for the
  // plain one. The switch follows force_training alone, even when the first pass used a fixed
  // channel.
  out.sync_matches = cfg.force_training != 0 ? loo : full;
  out.sync_excluded = cfg.tracking_step > 0.0f && cfg.force_training != 0 && passes_done == 0;
  return out;
}

}  // namespace orvek::tavel
