#include "sdr/conditioner.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>

namespace orvek::sdr {
namespace {

[[noreturn]] void broken_invariant(const char* what) {
  std::fprintf(stderr, "orvek: broken invariant: %s\n", what);
  std::abort();
}

// A tile's window holds at least this many input samples (and four filter lengths), so that splitting the
// overlap between tiles again stays a small part of the work, while a tile stays within the first caches.
constexpr std::uint64_t kTileSamples = 4096;

// The decimator is the polyphase converter with a single row (up = 1, down = n): one engine runs both.
struct Polyphase {
  const float* rows;  // up rows of `taps` taps, each applied from its tap 0 to the oldest sample of its window
  std::size_t taps;
  std::uint64_t up, down;
  std::uint64_t& phase;
  std::uint64_t& offset;
  std::vector<Iq>& history;
};

// The work list w is the history followed by the input. Output c (c = 0, 1, ...) of this call uses row
// (p0 + c down) mod up, and its window starts at w index offset + (p0 + c down) div up. Outputs are run by
// residue r = c mod up: those share a row and their windows step by `down`, so laid out by phase modulo `down`
// their samples are contiguous for every tap.
void run_polyphase(FilterKernel kernel, std::vector<Iq>& work, std::vector<Iq>& edge, std::vector<Iq>& rows_out,
                   Polyphase p, std::span<const Iq> in, std::vector<Iq>& out) {
  const std::uint64_t K = p.taps, H = K - 1, N = in.size(), W = H + N;
  const std::uint64_t up = p.up, down = p.down, p0 = p.phase;
  const std::uint64_t e0 = p.offset + H;  // newest sample of output 0
  std::uint64_t M = 0;
  // Outputs exist while their newest sample lies in w: (p0 + c down) div up < W - e0.
  if (e0 < W) M = ((W - e0) * up - p0 + down - 1) / down;

  if (M > 0) {
    const std::size_t old = out.size();
    out.resize(old + M);
    Iq* dst = out.data() + old;
    const std::uint64_t rows_used = std::min(up, M);
    const std::uint64_t o_max = (p0 + (rows_used - 1) * down) / up;
    const std::uint64_t m_total = (M + up - 1) / up;
    const std::uint64_t group = filter_group(kernel);
    const std::uint64_t want = std::max(kTileSamples, 4 * K);
    const std::uint64_t tile = group * std::max<std::uint64_t>(1, (want + down * group - 1) / (down * group));
    const Iq* hist = p.history.data();
    for (std::uint64_t m0 = 0; m0 < m_total; m0 += tile) {
      const std::uint64_t cnt_max = std::min(tile, m_total - m0);
      const std::uint64_t b = p.offset + m0 * down;  // w index of the tile's window
      const std::uint64_t len = o_max + (cnt_max - 1) * down + K;
      const std::uint64_t lp = (len + down - 1) / down;
      // A partial vector group reads up to a group's width past the last phase.
      if (work.size() < lp * down + group) work.resize(lp * down + group);
      Iq* wk = work.data();
      const Iq* src = nullptr;
      if (b >= H && b + lp * down <= W) {
        src = in.data() + (b - H);
      } else {
        // A window reaching into the history or past the input (unused lanes: zeros) is joined first.
        if (edge.size() < lp * down) edge.resize(lp * down);
        const std::uint64_t from_hist = b < H ? std::min(H - b, lp * down) : 0;
        const std::uint64_t in_first = b + from_hist - H;
        const std::uint64_t from_in = in_first < N ? std::min(N - in_first, lp * down - from_hist) : 0;
        std::copy_n(hist + std::min(b, H), from_hist, edge.begin());
        if (from_in > 0)
          std::copy_n(in.data() + in_first, from_in, edge.begin() + static_cast<std::ptrdiff_t>(from_hist));
        std::fill(edge.begin() + static_cast<std::ptrdiff_t>(from_hist + from_in),
                  edge.begin() + static_cast<std::ptrdiff_t>(lp * down), Iq{});
        src = edge.data();
      }
      split_phases(kernel, src, down, lp, wk);
      const PhaseWindow window{wk, lp, down};
      // When every row fills the tile, rows are written one after the other and put in output order by one
      // transpose; otherwise (a last tile, or a single row) each output goes to its place.
      const bool whole = up > 1 && rows_used == up && M / up >= m0 + cnt_max;  // M / up: the last row's count
      if (whole && rows_out.size() < up * cnt_max) rows_out.resize(up * cnt_max);
      for (std::uint64_t r = 0; r < rows_used; ++r) {
        const std::uint64_t m_r = (M - r + up - 1) / up;
        if (m_r <= m0) continue;
        const std::uint64_t pos = p0 + r * down;
        const float* row = p.rows + (pos % up) * K;
        if (whole)
          filter_columns(kernel, row, K, window, pos / up, cnt_max, rows_out.data() + r * cnt_max, 1);
        else
          filter_columns(kernel, row, K, window, pos / up, std::min(cnt_max, m_r - m0), dst + r + m0 * up, up);
      }
      if (whole) split_phases(kernel, rows_out.data(), cnt_max, up, dst + m0 * up);
    }
  }

  const std::uint64_t pos = p0 + M * down;
  p.phase = pos % up;
  p.offset = e0 + pos / up - W;
  auto& h = p.history;
  if (H > 0) {
    if (N >= H) {
      std::copy(in.end() - H, in.end(), h.begin());
    } else {
      std::move(h.begin() + N, h.end(), h.begin());
      std::copy(in.begin(), in.end(), h.end() - N);
    }
  }
}

}  // namespace

std::vector<float> lowpass_taps(std::uint64_t count, double cutoff) {
  if (count == 0) return {};
  // One tap: the window formula divides by count - 1; normalised, a single tap is 1 anyway.
  if (count == 1) return {1.0f};
  constexpr double pi = std::numbers::pi;
  const double c = static_cast<double>(count - 1);
  std::vector<double> t(count);
  double sum = 0.0;
  for (std::uint64_t i = 0; i < count; ++i) {
    const double x = static_cast<double>(i);
    const double d = x - c / 2.0;
    const double h = d == 0.0 ? 2.0 * cutoff : std::sin(2.0 * pi * cutoff * d) / (pi * d);
    const double w = 0.42 - 0.5 * std::cos(2.0 * pi * x / c) + 0.08 * std::cos(4.0 * pi * x / c);
    t[i] = h * w;
    sum += t[i];
  }
  std::vector<float> taps(count);
  for (std::uint64_t i = 0; i < count; ++i) taps[i] = static_cast<float>(t[i] / sum);
  return taps;
}

IqConditioner build_conditioner(const RatePlan& plan) { return build_conditioner(plan, best_filter_kernel()); }

IqConditioner build_conditioner(const RatePlan& plan, FilterKernel kernel) {
  IqConditioner c;
  c.kernel = kernel;
  if (const auto* d = std::get_if<Conversion::Decimate>(&plan.conversion.kind)) {
    IqConditioner::Decimator dec;
    dec.factor = d->factor;
    dec.taps = d->factor <= 1 ? std::vector<float>{1.0f} : lowpass_taps(28 * d->factor + 1, 0.5 / d->factor);
    dec.history.assign(dec.taps.size() - 1, Iq{});
    c.kind = std::move(dec);
  } else if (const auto* r = std::get_if<Conversion::Rational>(&plan.conversion.kind)) {
    if (r->up == 0 || r->down == 0) broken_invariant("a rational conversion needs up and down of at least 1");
    const std::uint64_t up = r->up, down = r->down, len = 28 * down + 1;
    // Cut-off at the output's Nyquist frequency, measured at the up-sampled rate.
    const std::vector<float> proto = lowpass_taps(len, 0.5 / static_cast<double>(down));
    IqConditioner::Resampler res;
    res.up = up;
    res.down = down;
    res.per_phase = (len + up - 1) / up;
    const std::uint64_t k = res.per_phase;
    res.bank.assign(up * k, 0.0f);
    for (std::uint64_t ph = 0; ph < up; ++ph) {
      // Each phase scaled to unit gain at 0 Hz, so the output keeps the input's level without a gain of up.
      double sum = 0.0;
      for (std::uint64_t i = 0; i < k && ph + up * i < len; ++i) sum += proto[ph + up * i];
      for (std::uint64_t j = 0; j < k; ++j) {
        const std::uint64_t src = ph + up * (k - 1 - j);
        res.bank[ph * k + j] = src < len ? static_cast<float>(proto[src] / sum) : 0.0f;
      }
    }
    res.history.assign(k - 1, Iq{});
    c.kind = std::move(res);
  }
  return c;
}

void condition_iq(IqConditioner& c, std::span<const Iq> input, std::vector<Iq>& output) {
  if (auto* d = std::get_if<IqConditioner::Decimator>(&c.kind)) {
    if (d->factor <= 1) {
      output.insert(output.end(), input.begin(), input.end());
      return;
    }
    std::uint64_t phase = 0;
    run_polyphase(c.kernel, c.work, c.edge, c.rows_out, {d->taps.data(), d->taps.size(), 1, d->factor, phase, d->offset, d->history},
                  input, output);
  } else if (auto* r = std::get_if<IqConditioner::Resampler>(&c.kind)) {
    run_polyphase(c.kernel, c.work, c.edge, c.rows_out, {r->bank.data(), r->per_phase, r->up, r->down, r->phase, r->offset, r->history},
                  input, output);
  } else {
    output.insert(output.end(), input.begin(), input.end());
  }
}

}  // namespace orvek::sdr
