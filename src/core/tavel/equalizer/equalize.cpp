/*
 * Recovers the symbols of one slot from samples that a channel has smeared, rotated or mirrored.
 * equalize_slot drives the work: it interpolates a grid of two points per symbol, mirrors it if
 * that fits the training better, removes the phase drift, trains a short filter on the three known
 * fields, and refits a long one from the decided symbols of the whole slot. Symbols are read from
 * each filter output times the conjugate of the one before, so a phase common to the slot has no
 * effect. Grid offsets are therefore twice the symbol offsets used on decided symbols.
 */
#include "core/tavel/equalizer/equalize.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "base/invariant.h"
#include "core/tavel/burst.h"

namespace orvek::tavel {

// Ideal phase steps between neighbouring symbols: symbol v turns by 45 + 90v degrees, which gives
// 45, 135, -135 and -45. Running products of these entries form the reference phases for training.
const std::array<Point, 4> step_table{Point{0.7071067811865476, 0.7071067811865476},
                                      Point{-0.7071067811865475, 0.7071067811865476},
                                      Point{-0.7071067811865475, -0.7071067811865476},
                                      Point{0.7071067811865476, -0.7071067811865476}};

// Multiplying a measured step by the entry for its known symbol takes that symbol's turn out and
// leaves the rotation that is not data.
const std::array<Point, 4> step_conjugate_table{Point{0.7071067811865476, -0.7071067811865476},
                                                Point{-0.7071067811865475, -0.7071067811865476},
                                                Point{-0.7071067811865475, 0.7071067811865476},
                                                Point{0.7071067811865476, 0.7071067811865476}};

namespace {

// Plain complex arithmetic: the textbook formulas, without the library's NaN recovery, so that every machine
// computes the same bits and the inner loops stay cheap.
inline Point mul(Point a, Point b) {
  return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}
// a · conj(b)
inline Point mul_conj(Point a, Point b) {
  return {a.real() * b.real() + a.imag() * b.imag(), a.imag() * b.real() - a.real() * b.imag()};
}
// A zero v gives non-finite parts rather than an error; solve_linear tests its pivots beforehand
// and its results afterwards.
inline Point div(Point u, Point v) {
  const Point n = mul_conj(u, v);
  const double d = v.real() * v.real() + v.imag() * v.imag();
  return {n.real() / d, n.imag() / d};
}
inline double mag(Point z) { return std::hypot(z.real(), z.imag()); }
inline bool finite(Point z) { return std::isfinite(z.real()) && std::isfinite(z.imag()); }
inline double wrap(double x) { return std::atan2(std::sin(x), std::cos(x)); }

const std::array<std::uint8_t, 8>& training_field(std::uint8_t block) {
  if (block > 2) broken_invariant("training block above 2");
  return block < 2 ? sync_pattern_a : sync_pattern_b;
}

// Quadrant rule for a derotated product that lies clear of both axes.
inline std::uint8_t quadrant(double c, double s) {
  if (s > 0) return c > 0 ? 0 : 1;
  return c > 0 ? 3 : 2;
}

// Nearest ideal step by angle; equal distances go to the lower symbol.
std::uint8_t nearest_by_angle(double d) {
  constexpr double pi = std::numbers::pi;
  const double alpha[4] = {pi / 4, 3 * pi / 4, -3 * pi / 4, -pi / 4};
  std::uint8_t best = 0;
  // If d is NaN, each distance is NaN, no comparison succeeds and the answer stays 0.
  double best_d = std::abs(wrap(d - alpha[0]));
  if (!std::isfinite(best_d)) best_d = std::numeric_limits<double>::infinity();
  for (std::uint8_t v = 1; v < 4; ++v) {
    const double dv = std::abs(wrap(d - alpha[v]));
    if (dv < best_d) {
      best_d = dv;
      best = v;
    }
  }
  return best;
}

// The grid of 405 points at half-symbol spacing, linearly interpolated in 64-bit floats.
std::optional<std::vector<Point>> build_grid(std::span<const Sample> samples, std::uint64_t sps, std::uint64_t start,
                                             float offset) {
  // Half-symbol spacing in whole samples needs an even sps. The next test keeps sps * start from
  // overflowing, and its start != 0 part keeps the division defined.
  if (sps < 2 || sps % 2 != 0 || !std::isfinite(offset)) return std::nullopt;
  if (start != 0 && sps > std::numeric_limits<std::uint64_t>::max() / start) return std::nullopt;
  if (samples.size() < 2) return std::nullopt;
  const double half = static_cast<double>(sps / 2);
  // Two symbols forward and ten half symbols back put point 0 three symbols before the start. With
  // sps 8, start 10 and offset 0: 80 + 16 - 40 = 56, then every 4 samples up to 56 + 404 * 4 =
  // 1672.
  const double u = static_cast<double>(sps * start) + static_cast<double>(offset) + 2.0 * static_cast<double>(sps) -
                   10.0 * half;
  const double last = static_cast<double>(samples.size() - 1);
  // Interpolation reads samples k and k + 1, so the last point must lie strictly below the final
  // index; the example above needs at least 1674 samples.
  if (u < 0.0 || u + static_cast<double>(kGridPoints - 1) * half >= last) return std::nullopt;
  std::vector<Point> grid(kGridPoints);
  for (std::size_t i = 0; i < kGridPoints; ++i) {
    const double pos = u + static_cast<double>(i) * half;
    const double fl = std::floor(pos);
    const double f = pos - fl;
    const auto k = static_cast<std::size_t>(fl);
    const Sample a = samples[k];
    const Sample b = samples[k + 1];
    const Point p{(1.0 - f) * static_cast<double>(a.real()) + f * static_cast<double>(b.real()),
                  (1.0 - f) * static_cast<double>(a.imag()) + f * static_cast<double>(b.imag())};
    if (!finite(p)) return std::nullopt;
    grid[i] = p;
  }
  return grid;
}

}  // namespace

// Filters the grid at 193 symbol instants and returns the 192 products of neighbouring outputs.
// The offset o centres a filter in the span, so odd lengths share one middle point: in a span of
// 21, 11 taps give 5 + 5 = 10 and 21 taps give 0 + 10.
std::vector<Point> correlate_reference(std::span<const Point> points, std::size_t span, std::span<const Point> taps) {
  const std::size_t n = taps.size();
  if (span < n) broken_invariant("equaliser wider than its span");
  const std::size_t o = (span - n) / 2;
  if (points.size() < o + 2 * kSlotSymbols + n) broken_invariant("grid shorter than the equaliser's windows");
  std::array<Point, kSlotSymbols + 1> y;
  for (std::size_t k = 0; k <= kSlotSymbols; ++k) {
    const Point* x = points.data() + o + 2 * k;
    Point acc{0.0, 0.0};
    for (std::size_t j = 0; j < n; ++j) acc += mul(taps[j], x[j]);
    y[k] = acc;
  }
  std::vector<Point> z(kSlotSymbols);
  for (std::size_t k = 0; k < kSlotSymbols; ++k) z[k] = mul_conj(y[k + 1], y[k]);
  return z;
}

// Least-squares fit of n taps to the known fields of the listed blocks: r holds the covariance of
// the windows, p their correlation with the references. The phase of each block is unknown, so
// four passes alternate between estimating it from the current taps and solving again; r does not
// depend on the taps and is built once. An empty block list gives no result, as the trace is then
// zero.
std::optional<std::vector<Point>> train_equalizer(std::span<const Point> points, std::size_t span, std::size_t n,
                                                  double delta, std::span<const std::uint8_t> blocks) {
  if (span < n) broken_invariant("equaliser wider than its span");
  const std::size_t o = (span - n) / 2;
  constexpr std::size_t kWindows = 9;
  // Window i of block g starts at o + 30 + 128g + 2i; its reference is the product of the field's steps.
  std::vector<std::size_t> first(blocks.size());
  std::vector<std::array<Point, kWindows>> refs(blocks.size());
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    const auto& field = training_field(blocks[b]);
    first[b] = o + 30 + 128 * static_cast<std::size_t>(blocks[b]);
    if (first[b] + 2 * (kWindows - 1) + n > points.size()) broken_invariant("grid shorter than the training");
    // Only relative phase counts, so the first reference is 1 and the eight steps of the field
    // lead to the other eight: symbols 0, 0 give 0, 45 and 90 degrees.
    refs[b][0] = Point{1.0, 0.0};
    for (std::size_t i = 0; i + 1 < kWindows; ++i) refs[b][i + 1] = mul(refs[b][i], step_table[field[i]]);
  }

  Covariance r(n, std::vector<Point>(n));
  for (std::size_t b = 0; b < blocks.size(); ++b)
    for (std::size_t w = 0; w < kWindows; ++w) {
      const Point* x = points.data() + first[b] + 2 * w;
      for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) r[i][j] += mul_conj(x[j], x[i]);
    }
  double t = 0.0;
  for (std::size_t i = 0; i < n; ++i) t += r[i][i].real();
  if (!std::isfinite(t) || !(t > 0.0)) return std::nullopt;
  // Nine windows per block limit the rank of r to 9 times the block count, so with more taps than
  // that r is singular without this addition. With delta 0.01 and a diagonal of 3 and 5, each
  // entry gains 0.01 * 8 / 2 = 0.04.
  const double load = delta * t / static_cast<double>(n);
  for (std::size_t i = 0; i < n; ++i) r[i][i] = Point{r[i][i].real() + load, r[i][i].imag()};

  std::vector<Point> taps(n);
  // The first phase estimate needs some taps; a single 1 in the middle passes the centre point of
  // each window through unchanged.
  taps[n / 2] = Point{1.0, 0.0};
  std::vector<Point> p(n);
  std::array<Point, kWindows> y;
  for (int pass = 0; pass < 4; ++pass) {
    std::fill(p.begin(), p.end(), Point{0.0, 0.0});
    for (std::size_t b = 0; b < blocks.size(); ++b) {
      // The block's common phase follows the current taps, so only the shape of the channel is fitted.
      Point s{0.0, 0.0};
      for (std::size_t w = 0; w < kWindows; ++w) {
        const Point* x = points.data() + first[b] + 2 * w;
        Point acc{0.0, 0.0};
        for (std::size_t j = 0; j < n; ++j) acc += mul(taps[j], x[j]);
        y[w] = acc;
        s += mul_conj(acc, refs[b][w]);
      }
      const double m = mag(s);
      // Only the direction of s is kept, as it serves as a pure rotation of the references. A zero
      // sum has no direction, so 1 replaces it and avoids a division by zero.
      s = m > 0.0 ? Point{s.real() / m, s.imag() / m} : Point{1.0, 0.0};
      for (std::size_t w = 0; w < kWindows; ++w) {
        const Point* x = points.data() + first[b] + 2 * w;
        const Point u = mul(refs[b][w], s);
        for (std::size_t j = 0; j < n; ++j) p[j] += mul_conj(u, x[j]);
      }
    }
    auto solved = solve_linear(r, p);
    if (!solved) return std::nullopt;
    taps = std::move(*solved);
  }
  // All-zero taps would make each output zero and leave no angle to decide on.
  if (std::all_of(taps.begin(), taps.end(), [](Point z) { return mag(z) == 0.0; })) return std::nullopt;
  return taps;
}

// Also built for 256-bit vectors (chosen at load time): the same element-wise sums.
__attribute__((target_clones("avx2", "default"))) std::optional<Covariance> slot_covariance(
    std::span<const Point> points, std::size_t span) {
  // Sums all 193 windows of the slot. Entry (i, j) is the sum of x[j] * conj(x[i]), the same
  // convention as in train_equalizer, so retrain_from_decisions can pair the result with its own
  // right-hand side.
  constexpr std::size_t n = kLongTaps;
  if (span < n) broken_invariant("covariance wider than its span");
  const std::size_t o = (span - n) / 2;
  if (points.size() < o + 2 * kSlotSymbols + n) broken_invariant("grid shorter than the covariance windows");
  // Split parts and whole rows let the compiler run the rows in vector lanes; each entry still sums its
  // windows in order k = 0..192 with the same products, and only the upper triangle is kept.
  constexpr std::size_t kLen = 2 * kSlotSymbols + n;
  std::array<double, kLen> xr;
  std::array<double, kLen> xi;
  for (std::size_t i = 0; i < kLen; ++i) {
    xr[i] = points[o + i].real();
    xi[i] = points[o + i].imag();
  }
  std::array<std::array<double, n>, n> rr{};
  std::array<std::array<double, n>, n> ri{};
  for (std::size_t k = 0; k <= kSlotSymbols; ++k) {
    const double* ar = xr.data() + 2 * k;
    const double* ai = xi.data() + 2 * k;
    for (std::size_t i = 0; i < n; ++i) {
      const double br = ar[i];
      const double bi = ai[i];
      for (std::size_t j = i; j < n; ++j) {
        rr[i][j] += ar[j] * br + ai[j] * bi;
        ri[i][j] += ai[j] * br - ar[j] * bi;
      }
    }
  }
  Covariance r(n, std::vector<Point>(n));
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = i; j < n; ++j) {
      r[i][j] = Point{rr[i][j], ri[i][j]};
      // The matrix equals its own conjugate transpose, so the lower half follows from the upper
      // one.
      r[j][i] = Point{rr[i][j], -ri[i][j]};
    }
  double t = 0.0;
  for (std::size_t i = 0; i < n; ++i) t += r[i][i].real();
  if (!std::isfinite(t) || !(t > 0.0)) return std::nullopt;
  const double load = 0.001 * t / static_cast<double>(n);
  for (std::size_t i = 0; i < n; ++i) r[i][i] = Point{r[i][i].real() + load, r[i][i].imag()};
  return r;
}

// Uses decided symbols as training for the whole slot: the running product of their steps is the
// wanted output at each window. The covariance must come from the same grid and span and from one
// window more than there are symbols, as 192 symbols go with the 193 windows of slot_covariance.
// No phase is estimated, since a common phase cancels in the products.
std::optional<std::vector<Point>> retrain_from_decisions(std::span<const Point> points, std::size_t span,
                                                         std::span<const std::uint8_t> symbols,
                                                         const Covariance& covariance) {
  const std::size_t n = covariance.size();
  if (span < n) broken_invariant("equaliser wider than its span");
  const std::size_t o = (span - n) / 2;
  const std::size_t m = symbols.size();
  if (points.size() < o + 2 * m + n) broken_invariant("grid shorter than the decision windows");
  std::vector<Point> p(n);
  Point e{1.0, 0.0};
  for (std::size_t k = 0; k <= m; ++k) {
    const Point* x = points.data() + o + 2 * k;
    for (std::size_t j = 0; j < n; ++j) p[j] += mul_conj(e, x[j]);
    if (k < m) {
      if (symbols[k] > 3) broken_invariant("quadrant symbol above 3");
      e = mul(e, step_table[symbols[k]]);
    }
  }
  return solve_linear(covariance, p);
}

// Gauss-Jordan elimination on a copy of the system, with b attached as column n, so the caller's
// matrix can be used again. There is no result for an all-zero or infinite matrix, a pivot too
// small against the largest entry, or a solution that is not finite.
std::optional<std::vector<Point>> solve_linear(const Covariance& rows, std::span<const Point> b) {
  const std::size_t n = b.size();
  if (rows.size() < n) broken_invariant("fewer rows than right-hand side entries");
  // |v| ≤ √2 · max(|re|, |im|), so an entry whose larger part is below a / 1.5 cannot beat a: its magnitude is
  // not computed (the comparisons are the same; a NaN part still is).
  const auto below = [](Point v, double bound) {
    // With v = (0.6, 0.6) and a bound of 1, 0.6 * 1.5 = 0.9 is below it and the entry, of
    // magnitude 0.85, is skipped.
    return std::max(std::fabs(v.real()), std::fabs(v.imag())) * 1.5 < bound;
  };
  double a = 0.0;
  for (const auto& row : rows)
    for (const Point& v : row) {
      if (below(v, a)) continue;
      const double m = mag(v);
      if (!std::isnan(m) && m > a) a = m;
    }
  if (a == 0.0 || std::isinf(a)) return std::nullopt;

  const std::size_t w = n + 1;
  std::vector<Point> aug(n * w);
  for (std::size_t i = 0; i < n; ++i) {
    if (rows[i].size() < n) broken_invariant("matrix row shorter than the system");
    std::copy_n(rows[i].begin(), n, aug.begin() + static_cast<std::ptrdiff_t>(i * w));
    aug[i * w + n] = b[i];
  }
  auto at = [&](std::size_t i, std::size_t j) -> Point& { return aug[i * w + j]; };
  for (std::size_t k = 0; k < n; ++k) {
    std::size_t pivot = k;
    double best = mag(at(k, k));
    for (std::size_t l = k + 1; l < n; ++l) {
      if (below(at(l, k), best)) continue;
      const double m = mag(at(l, k));
      // On equal magnitudes the later row becomes the pivot. The choice affects rounding, so
      // changing >= to > can change result bits.
      if (m >= best) {
        best = m;
        pivot = l;
      }
    }
    // The limit is relative, so scaling the whole matrix does not change the outcome. A NaN pivot
    // passes this test, stays on the diagonal and makes its unknown non-finite, which the final
    // loop rejects.
    if (best <= 1e-12 * a) return std::nullopt;
    if (pivot != k)
      std::swap_ranges(aug.begin() + static_cast<std::ptrdiff_t>(k * w),
                       aug.begin() + static_cast<std::ptrdiff_t>((k + 1) * w),
                       aug.begin() + static_cast<std::ptrdiff_t>(pivot * w));
    // Clearing column k above as well as below the pivot lets the unknowns be read off without
    // back-substitution. The factor f is taken before the inner loop, which overwrites at(l, k).
    for (std::size_t l = 0; l < n; ++l) {
      if (l == k) continue;
      const Point f = div(at(l, k), at(k, k));
      // |f| = 0 exactly when both parts are zero; a NaN part still eliminates, as hypot would say.
      if (f.real() == 0.0 && f.imag() == 0.0) continue;
      for (std::size_t c = k; c <= n; ++c) at(l, c) -= mul(f, at(k, c));
    }
  }
  std::vector<Point> x(n);
  for (std::size_t j = 0; j < n; ++j) {
    x[j] = div(at(j, n), at(j, j));
    if (!finite(x[j])) return std::nullopt;
  }
  return x;
}

// Removes the rotation common to all products, then decides by quadrant. Four times an ideal step
// angle is 180 degrees modulo a full turn, so the rotation is the summed fourfold angle minus 180,
// divided by 4: products at 55 degrees give 220 - 180 = 40, hence 10, and 55 - 10 = 45 is symbol
// 0. The rotation found stays within 45 degrees either way; a larger one shows up as shifted
// symbols.
std::optional<Decisions> decide_symbols_by_angle(std::span<const Point> products) {
  const std::size_t count = products.size();
  std::vector<double> phi(count);
  double ss = 0.0;
  double sc = 0.0;
  for (std::size_t k = 0; k < count; ++k) {
    phi[k] = std::atan2(products[k].imag(), products[k].real());
    if (!std::isfinite(phi[k])) return std::nullopt;
  }
  for (std::size_t k = 0; k < count; ++k) {
    ss += std::sin(4.0 * phi[k]);
    sc += std::cos(4.0 * phi[k]);
  }
  const double theta = wrap(std::atan2(ss, sc) - std::numbers::pi) / 4.0;
  const double ct = std::cos(theta);
  const double st = std::sin(theta);
  Decisions d;
  d.phase = theta;
  d.symbols.resize(count);
  for (std::size_t k = 0; k < count; ++k) {
    const double x = products[k].real();
    const double y = products[k].imag();
    const double c = x * ct + y * st;
    const double s = y * ct - x * st;
    const double ac = std::abs(c);
    const double as = std::abs(s);
    // Close to an axis the sign of the smaller part may be mere rounding, so the angle rule with
    // its fixed tie order decides. Zero and non-finite products go there too.
    if (std::isfinite(c) && std::isfinite(s) && std::max(ac, as) * 1e-9 < std::min(ac, as))
      d.symbols[k] = quadrant(c, s);
    else
      d.symbols[k] = nearest_by_angle(wrap(phi[k] - theta));
  }
  return d;
}

// Avoids trigonometry per product and returns no phase. As soon as rounding could sway a single
// symbol, the whole slot is handed to decide_symbols_by_angle.
std::optional<std::vector<std::uint8_t>> decide_symbols(std::span<const Point> points, std::size_t span,
                                                        std::span<const Point> taps) {
  const std::vector<Point> z = correlate_reference(points, span, taps);
  auto by_angle = [&]() -> std::optional<std::vector<std::uint8_t>> {
    auto d = decide_symbols_by_angle(z);
    if (!d) return std::nullopt;
    return std::move(d->symbols);
  };
  const double count = static_cast<double>(z.size());
  double es = 0.0;
  double ec = 0.0;
  for (const Point& v : z) {
    const double x = v.real();
    const double y = v.imag();
    const double q = x * x + y * y;
    if (q == 0.0 || !std::isfinite(q)) return by_angle();
    // a and b are the sine and cosine of twice the angle, so 2ab and b * b - a * a are those of
    // four times the angle.
    const double a = 2.0 * x * y / q;
    const double b = (x * x - y * y) / q;
    es += 2.0 * a * b;
    ec += b * b - a * a;
  }
  // eps allows for rounding in the two sums, and beta turns it into an angle error of theta. For
  // 192 perfectly aligned products eps is about 1.9e-11 and beta about 1e-12. Sums that cancel
  // make beta large or infinite, and the negated comparison catches those as well as NaN.
  const double eps = 3.0 * (1.6e-16 * count * count + 2.5e-15 * count);
  const double beta = eps / (4.0 * std::sqrt(es * es + ec * ec)) + 1e-12;
  // Near the positive real axis the fourth-power angle jumps between ±π: let the careful path decide.
  if (!(beta < 1e-6) || (ec > 0.0 && std::abs(es) <= eps)) return by_angle();
  // The difference lies in -2pi..0, so values at or below -pi gain a full turn: -140 degrees
  // becomes -320, then 40, and theta is 10.
  double theta = std::atan2(es, ec) - std::numbers::pi;
  if (theta <= -std::numbers::pi) theta += 2.0 * std::numbers::pi;
  theta /= 4.0;
  const double ct = std::cos(theta);
  const double st = std::sin(theta);
  std::vector<std::uint8_t> symbols(z.size());
  for (std::size_t k = 0; k < z.size(); ++k) {
    const double x = z[k].real();
    const double y = z[k].imag();
    const double c = x * ct + y * st;
    const double s = y * ct - x * st;
    const double ac = std::abs(c);
    const double as = std::abs(s);
    if (!std::isfinite(c) || !std::isfinite(s) || std::max(ac, as) * beta >= std::min(ac, as)) return by_angle();
    symbols[k] = quadrant(c, s);
  }
  return symbols;
}

// Keeps the phase that decide_symbols drops; equalize_slot uses it to judge the leftover rotation.
std::optional<Decisions> equalize_and_decide(std::span<const Point> points, std::size_t span,
                                             std::span<const Point> taps) {
  return decide_symbols_by_angle(correlate_reference(points, span, taps));
}

// Adds up the 24 known training steps, each with its symbol's turn taken out by the conjugate
// table. The angle of the sum is the leftover rotation per symbol. The score divides its length by
// the summed lengths: 1 when all steps agree, near 0 when they scatter.
ReferenceRotation measure_reference_rotation(std::size_t reference, const std::array<Point, 4>& table,
                                             std::span<const Point> points) {
  if (points.size() < reference + 30 + 128 * 2 + 2 * 7 + 3) broken_invariant("grid shorter than the training");
  Point s{0.0, 0.0};
  double m = 0.0;
  for (std::uint8_t g = 0; g < 3; ++g) {
    const auto& field = training_field(g);
    for (std::size_t i = 0; i < 8; ++i) {
      const std::size_t a = reference + 30 + 128 * g + 2 * i;
      const Point z = mul_conj(points[a + 2], points[a]);
      s += mul(z, table[field[i]]);
      m += mag(z);
    }
  }
  return {m > 0.0 ? mag(s) / m : 0.0, s};
}

// Theta is the turn per symbol, so each grid point takes half of it, and the reference point stays
// as it is. With theta = 10 degrees, the point two after the reference turns by -10 and the one
// two before it by +10.
void apply_phase_ramp(std::size_t reference, std::span<Point> points, double theta) {
  for (std::size_t i = 0; i < points.size(); ++i) {
    const double phi = -(static_cast<double>(i) - static_cast<double>(reference)) * theta / 2.0;
    points[i] = mul(points[i], Point{std::cos(phi), std::sin(phi)});
  }
}

// Looks at the first count entries of blocks; three distinct blocks give 0..24.
std::uint8_t match_candidate_bits(std::span<const std::uint8_t> symbols, std::span<const std::uint8_t> blocks,
                                  std::size_t count) {
  if (count > blocks.size()) broken_invariant("more training blocks counted than listed");
  // Counted in a plain unsigned with a branch: g++ 12 at -O3 vectorises a byte-wide sum of comparison
  // results (`u8 += a == b ? 1 : 0`) wrongly once inlined, giving the negated count.
  unsigned matches = 0;
  for (std::size_t e = 0; e < count; ++e) {
    const std::uint8_t g = blocks[e];
    const auto& field = training_field(g);
    const std::size_t first = 64 * static_cast<std::size_t>(g) + 15;
    if (symbols.size() < first + 8) broken_invariant("too few symbols for the training block");
    for (std::size_t i = 0; i < 8; ++i)
      if (symbols[first + i] == field[i]) ++matches;
  }
  return static_cast<std::uint8_t>(matches);
}

// Trains on two fields, decides the slot and counts matches in the third, holding back each field
// in turn. The total, 0..24, thus rests on symbols the taps were not fitted to; a round that
// cannot be trained or decided adds 0.
std::uint64_t equalizer_candidate_count(std::span<const Point> points, std::size_t span, std::size_t n, double delta) {
  std::uint64_t total = 0;
  for (std::uint8_t h = 0; h < 3; ++h) {
    std::array<std::uint8_t, 2> others{};
    std::size_t k = 0;
    for (std::uint8_t g = 0; g < 3; ++g)
      if (g != h) others[k++] = g;
    const auto taps = train_equalizer(points, span, n, delta, others);
    if (!taps) continue;
    const auto symbols = decide_symbols(points, span, *taps);
    if (!symbols) continue;
    const std::array<std::uint8_t, 1> held{h};
    total += match_candidate_bits(*symbols, held, 1);
  }
  return total;
}

std::optional<EqualizedSlot> equalize_slot(std::span<const Sample> samples, std::uint64_t sps, std::uint64_t start,
                                           float offset) {
  auto built = build_grid(samples, sps, start, offset);
  if (!built) return std::nullopt;
  std::vector<Point> grid = std::move(*built);

  // A spectrally inverted channel turns every step into its conjugate: keep whichever reading fits the training.
  std::vector<Point> mirrored(grid.size());
  std::transform(grid.begin(), grid.end(), mirrored.begin(), [](Point z) { return std::conj(z); });
  const ReferenceRotation direct = measure_reference_rotation(kReferencePoint, step_conjugate_table, grid);
  const ReferenceRotation inverted = measure_reference_rotation(kReferencePoint, step_conjugate_table, mirrored);
  Point s = direct.sum;
  // A tie keeps the grid as received. s must change together with the grid, because the ramp below
  // takes its angle from it.
  if (inverted.score > direct.score) {
    grid = std::move(mirrored);
    s = inverted.sum;
  }
  const double ms = mag(s);
  if (!std::isfinite(ms) || !(ms > 0.0)) return std::nullopt;
  apply_phase_ramp(kReferencePoint, grid, std::atan2(s.imag(), s.real()));

  auto taps = train_equalizer(grid, kEqualizerSpan, kShortTaps, kLoadingDelta, all_training_blocks);
  if (!taps) return std::nullopt;
  auto first = equalize_and_decide(grid, kEqualizerSpan, *taps);
  if (!first) return std::nullopt;
  // The ramp changes the grid, so the taps and decisions made on the old one are redone, once at
  // most.
  if (std::abs(first->phase) > kResidualRotation) {
    apply_phase_ramp(kReferencePoint, grid, first->phase);
    taps = train_equalizer(grid, kEqualizerSpan, kShortTaps, kLoadingDelta, all_training_blocks);
    if (!taps) return std::nullopt;
    first = equalize_and_decide(grid, kEqualizerSpan, *taps);
    if (!first) return std::nullopt;
  }
  const std::uint8_t m1 = match_candidate_bits(first->symbols, all_training_blocks, 3);

  // Decision-directed refinement with the long equaliser over the whole slot.
  std::vector<std::uint8_t> current = first->symbols;
  std::optional<std::vector<Point>> long_taps;
  if (const auto r = slot_covariance(grid, kEqualizerSpan)) {
    for (int pass = 0; pass < 2; ++pass) {
      auto t = retrain_from_decisions(grid, kEqualizerSpan, current, *r);
      if (!t) break;
      auto d = decide_symbols(grid, kEqualizerSpan, *t);
      if (!d) break;
      // Stored before the comparison, so that long_taps belongs to the symbols in current even
      // when the loop ends here. A failed pass leaves the previous pair in place.
      long_taps = std::move(t);
      if (*d == current) break;
      current = std::move(*d);
    }
  }
  const std::uint8_t m2 = match_candidate_bits(current, all_training_blocks, 3);

  EqualizedSlot out;
  // This is the grid after mirroring and phase ramps, the one the returned taps were fitted to.
  out.points = std::move(grid);
  out.span = kEqualizerSpan;
  // A tie keeps the refinement. If no long taps came out, current still equals the first
  // decisions, so m2 equals m1 and the short taps go out with their own symbols.
  if (m2 < m1) {
    out.symbols = std::move(first->symbols);
    out.taps = std::move(*taps);
  } else {
    out.symbols = std::move(current);
    out.taps = long_taps ? std::move(*long_taps) : std::move(*taps);
  }
  return out;
}

}  // namespace orvek::tavel
