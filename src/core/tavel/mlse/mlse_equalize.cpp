/*
 * Turns one slot of channel samples into dibits, bits and sync counts. The samples become 418
 * half-symbol points of unit mean power; acquisition then supplies timing, frequency, orientation
 * and taps, and the points are corrected in place. A first trellis search decides the slot, and
 * refinement passes swap improved points and decisions into the shared workspace. The
 * leave-one-out check comes last and reads those final points. The order is fixed, since the
 * stages hand results on through the workspace, and the trellis must be configured before the
 * first search.
 */
#include "core/tavel/mlse/mlse_equalize.h"

#include <array>
#include <cmath>

#include "core/tavel/burst.h"
#include "core/tavel/codes/descramble.h"
#include "core/tavel/mlse/mlse_trellis_tracking.h"

namespace orvek::tavel {
namespace {

constexpr std::size_t kDecisions = 199;            // phase indices of slot times -3 .. 195
constexpr std::size_t kMaxGrid = 48;               // 2 orientations x 24 frequency bins
// Two symbol parities, two observations and 4^(L + 1) branches: with memory 4 that is 2 * 2 * 1024
// = 4096 values each for re and im.
constexpr std::size_t kMaxTable = 2 * 2 * (std::size_t{1} << (2 * (kMlseMaxMemory + 1)));

// dibits must hold at least first + N entries.
template <std::size_t N>
std::uint64_t count_matches(std::span<const std::uint8_t> dibits, std::size_t first,
                            const std::array<std::uint8_t, N>& pattern) {
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < N; ++i) n += dibits[first + i] == pattern[i] ? 1 : 0;
  return n;
}

void reserve_table(OutputTable& t) {
  t.re.reserve(kMaxTable);
  t.im.reserve(kMaxTable);
}

// The slot's 418 points, two per symbol, by linear interpolation between samples; false when the window does
// not fit the samples or a point is not finite.
bool resample_slot(std::span<const Sample> samples, std::uint64_t sps, std::uint64_t pos, float t,
                   std::vector<cfloat>& x) {
  const double dsps = static_cast<double>(sps);
  // Point 16 falls on slot symbol 0. With sps 8, pos 10 and t 0, start is 80 + 16 - 64 = 32, and
  // point 16 lies at 32 + 16 * 4 = 96, which is 8 * (10 + 2).
  const double start = static_cast<double>(pos) * dsps + (static_cast<double>(t) + 2 * dsps) - 8 * dsps;
  const std::size_t n = samples.size();
  const std::uint64_t half = sps / 2;
  // The last point must lie strictly below n - 1, because interpolation also reads the sample
  // after it. The window opens six symbols before pos, so with t = 0 a pos below 6 is rejected.
  if (!(start >= 0.0) || n < 2 || start + 417.0 * static_cast<double>(half) >= static_cast<double>(n - 1))
    return false;
  x.resize(kMlsePoints);
  for (std::size_t i = 0; i < kMlsePoints; ++i) {
    const double position = static_cast<double>(i * half) + start;
    const auto index = static_cast<std::size_t>(std::floor(position));
    const float frac = static_cast<float>(position - static_cast<double>(index));
    const Sample a = samples[index], b = samples[index + 1];
    x[i] = Sample((1.0f - frac) * a.real() + frac * b.real(), (1.0f - frac) * a.imag() + frac * b.imag());
    if (!std::isfinite(x[i].real()) || !std::isfinite(x[i].imag())) return false;
  }
  return true;
}

// Scales the points to unit mean power; false for no power or an overflow.
bool normalise_power(std::vector<cfloat>& x) {
  double sum = 0.0;
  for (const auto& v : x) sum += static_cast<double>(v.real() * v.real() + v.imag() * v.imag());
  // The squares are formed in float and can overflow to infinity; the negated comparison also
  // rejects a NaN sum.
  if (!(sum > 0.0) || !std::isfinite(sum)) return false;
  // A mean power of 4 gives a sum of 1672 and a scale of sqrt(418 / 1672) = 0.5.
  const float scale = static_cast<float>(std::sqrt(418.0 / sum));
  if (!std::isfinite(scale)) return false;
  for (auto& v : x) v = cfloat(v.real() * scale, v.imag() * scale);
  return true;
}

// Undoes the acquired spectrum orientation and carrier frequency, with zero rotation at slot symbol 0.
void remove_orientation_and_frequency(std::vector<cfloat>& x, const Acquisition& acq) {
  // Conjugation flips the sign of a frequency offset, so it has to come before the rotation.
  if (acq.conjugate)
    for (auto& v : x) v = std::conj(v);
  const double f = acq.frequency;
  // Starting at +8f and stepping by -f/2 gives 8f - 16 * f/2 = 0 at point 16. estimate_channel has
  // its zero phase at the same point, so taps it made with an omega fit the points corrected here.
  cplx ph(std::cos(8 * f), std::sin(8 * f));
  const cplx turn(std::cos(-f / 2), std::sin(-f / 2));
  for (auto& v : x) {
    const float pr = static_cast<float>(ph.real()), pi = static_cast<float>(ph.imag());
    v = cfloat(v.real() * pr - v.imag() * pi, v.real() * pi + v.imag() * pr);
    ph = cplx(ph.real() * turn.real() - ph.imag() * turn.imag(), ph.real() * turn.imag() + ph.imag() * turn.real());
  }
}

// The whole slot decided once: tracking the channel from the acquired (or block-0) taps, or with the acquired
// channel held fixed.
void first_pass(MlseWorkspace& ws, const MlseConfig& cfg, const Acquisition& acq) {
  const std::uint64_t L = ws.trellis.memory, P = ws.trellis.observations;
  MlseTaps first_taps = acq.estimate.taps;
  if (cfg.block0_channel) {
    constexpr std::array<std::uint64_t, 1> kBlock0{0};
    // The carrier offset is already removed from the points, hence omega 0. If either step yields
    // nothing, tracking starts from the acquired taps.
    if (const auto r0 = training_inverse(L, kBlock0))
      if (const auto e0 = estimate_channel(ws.points, L, P, acq.timing, kBlock0, *r0, 0.0)) first_taps = e0->taps;
  }
  if (cfg.tracking_step > 0.0f) {
    const auto& path = mlse_trellis_tracking(ws.trellis, ws.points, first_taps, acq.timing, cfg.tracking_step,
                                             cfg.force_training);
    ws.decisions.assign(path.begin(), path.end());
  } else {
    build_output_table_into(acq.estimate.taps, L, P, ws.table);
    const auto& path = mlse_trellis_fixed(ws.trellis, ws.points, ws.table, acq.timing, -3, 195);
    ws.decisions.assign(path.begin(), path.end());
  }
}

// Decision-directed passes until the decisions stop changing or the configured number ran; how many ran.
std::uint64_t refine(MlseWorkspace& ws, const MlseConfig& cfg, const Acquisition& acq) {
  const std::uint64_t L = ws.trellis.memory, P = ws.trellis.observations;
  // All three segments start from the acquired taps; later passes use the taps fitted by the pass
  // before.
  SegmentTaps seg{acq.estimate.taps, acq.estimate.taps, acq.estimate.taps};
  std::uint64_t passes_done = 0;
  while (passes_done < cfg.refine_passes) {
    // A failed pass is not counted and leaves ws.points and ws.decisions as they were, because its
    // results go only to ws.pass.
    if (!mlse_refine_pass(ws.points, ws.decisions, seg, acq.timing, L, P, ws.trellis, ws.pass)) break;
    ++passes_done;
    // Swapping keeps both buffers' storage and keeps input and output apart in the next pass. The
    // corrected points replace the old ones, so a further pass only has to remove the phase still
    // left.
    std::swap(ws.points, ws.pass.points);
    seg = ws.pass.taps;
    // A pass that merely repeats the decisions still counts, and its points and taps are kept.
    const bool same = ws.pass.decisions == ws.decisions;
    std::swap(ws.decisions, ws.pass.decisions);
    if (same) break;
  }
  return passes_done;
}

// Each training block decided with a channel learned from the other two: the sync dibits matched in all three.
std::uint64_t leave_one_out_sync(MlseWorkspace& ws, std::int64_t tau, std::uint64_t passes_done) {
  const std::uint64_t L = ws.trellis.memory, P = ws.trellis.observations;
  std::uint64_t loo = 0;
  for (std::uint64_t b = 0; b < 3; ++b) {
    // For b = 1 the channel comes from blocks 0 and 2, so block 1's own sync dibits do not shape
    // the taps that decide it.
    std::array<std::uint64_t, 2> others{};
    for (std::uint64_t i = 0, k = 0; i < 3; ++i)
      if (i != b) others[k++] = i;
    const auto rb = training_inverse(L, others);
    // A block without a usable channel adds no matches; it lowers the count instead of failing the
    // slot.
    if (!rb) continue;
    const auto eb = estimate_channel(ws.points, L, P, tau, others, *rb, 0.0);
    if (!eb) continue;
    build_output_table_into(eb->taps, L, P, ws.table);
    // The search covers 17 symbols and starts four before the sync dibits: block 1 gives 75 .. 91,
    // with dibits taken from 79 on, the position mlse_equalize counts from too.
    const auto first = static_cast<std::int64_t>(64 * b + 11), last = first + 16;
    const std::array<const OutputTable*, 1> one{&ws.table};
    // After a refinement pass the residual phase is gone from ws.points, so the search without
    // phase tracking serves.
    const auto& seg_dec = passes_done == 0 ? mlse_trellis_fixed(ws.trellis, ws.points, ws.table, tau, first, last)
                                           : segment_viterbi(ws.trellis, ws.points, tau, first, last, one);
    phase_steps_to_dibits(seg_dec, first, first + 4, ws.block_dibits);
    loo += count_matches(std::span<const std::uint8_t>(ws.block_dibits), 0, block_sync_pattern(b));
  }
  return loo;
}

}  // namespace

MlseWorkspace::MlseWorkspace() : points(kMlsePoints), trellis(kMlseMaxMemory, 2) {
  grid.reserve(kMaxGrid);
  reserve_table(table);
  decisions.reserve(kDecisions);
  pass.points.reserve(kMlsePoints);
  pass.decisions.reserve(kDecisions);
  for (auto& t : pass.tables) reserve_table(t);
}

bool mlse_equalize(MlseWorkspace& ws, std::span<const Sample> samples, std::uint64_t sps, std::uint64_t pos,
                   float t, const MlseConfig& cfg, SlotCandidate& out) {
  // sps must be even because the points lie sps / 2 samples apart. A NaN tracking step would fail
  // the > 0 test in first_pass and silently select the fixed channel.
  if (!std::isfinite(t) || cfg.memory < 1 || cfg.memory > kMlseMaxMemory || sps < 2 || sps % 2 != 0 ||
      !std::isfinite(cfg.tracking_step))
    return false;
  if (!resample_slot(samples, sps, pos, t, ws.points) || !normalise_power(ws.points)) return false;

  const std::uint64_t L = cfg.memory, P = cfg.two_observations ? 2 : 1;
  constexpr std::array<std::uint64_t, 3> kAll{0, 1, 2};
  const auto rinv = training_inverse(L, kAll);
  if (!rinv) return false;
  const auto acq = mlse_acquire(ws.points, L, P, *rinv, ws.grid);
  if (!acq || acq->score < cfg.min_score) return false;

  remove_orientation_and_frequency(ws.points, *acq);
  ws.trellis.configure(L, P);
  first_pass(ws, cfg, *acq);
  const std::uint64_t passes_done = refine(ws, cfg, *acq);

  out.symbols.resize(kSlotSymbols);
  // Decision 0 belongs to time -3, so slot symbol 0 is decision 3.
  phase_steps_to_dibits(ws.decisions, -3, 0, out.symbols);
  // The sync dibits of block b start at 64 * b + 15, that is at 15, 79 and 143.
  const std::uint64_t full = count_matches(out.symbols, 15, sync_pattern_a) +
                             count_matches(out.symbols, 79, sync_pattern_a) +
                             count_matches(out.symbols, 143, sync_pattern_b);
  // Has to follow refine, whose final points it reads. It overwrites ws.table and the trellis
  // state but not ws.decisions.
  const std::uint64_t loo = leave_one_out_sync(ws, acq->timing, passes_done);

  symbols_to_bits(out.symbols, out.bits);
  out.sync_source = GivenSync{loo};
  // Forcing imposes the sync dibits on the decisions, so finding them there says little about the
  // signal.
  out.sync_matches = cfg.force_training ? loo : full;
  out.sync_excluded = cfg.tracking_step > 0.0f && cfg.force_training && passes_done == 0;
  return true;
}

std::optional<SlotCandidate> mlse_equalize(std::span<const Sample> samples, std::uint64_t sps, std::uint64_t pos,
                                           float t, const MlseConfig& config) {
  MlseWorkspace ws;
  SlotCandidate out;
  if (!mlse_equalize(ws, samples, sps, pos, t, config, out)) return std::nullopt;
  return out;
}

}  // namespace orvek::tavel
