#include "engine/constellation.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <random>

#include "base/platform/random.h"
#include "core/tavel/demod/demod.h"
#include "core/tavel/equalizer/equalize.h"

namespace orvek::engine {

namespace {

constexpr std::uint32_t kSps = 8;
constexpr float kDiagonal = 0.70710677f;
constexpr std::uint64_t kSlotSymbolCount = 192;
// The segment around a slot: 16 symbols before its first, up to 211 after.
constexpr std::uint64_t kLeadSymbols = 16;
constexpr std::uint64_t kTailSymbols = 211;
constexpr std::array<float, 3> kTimingOffsets{0.0f, -2.0f, 2.0f};

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t s = a + b;
  return s < a ? UINT64_MAX : s;
}

bool finite_point(const Sample& z) { return std::isfinite(z.real()) && std::isfinite(z.imag()); }

// The decoder's calls where their built shapes differ from what the measurement reads: the demodulator's result
// is a record with per-symbol magnitudes and phases; the equaliser gives its half-symbol grid and taps, from
// which correlate_reference forms the 192 differential products (in f64; the measurement works on them as f32),
// and its training score is counted on the decided quadrant symbols over the training blocks 0, 1 and 2.
struct DemodSymbols {
  std::vector<float> magnitudes;
  std::vector<float> phases;
};

DemodSymbols demodulate_symbols(std::span<const Sample> filtered) {
  tavel::DemodResult r = tavel::demodulate(kSps, filtered, 0);
  const std::size_t n = std::min(r.magnitudes.size(), r.phases.size());
  r.magnitudes.resize(n);
  r.phases.resize(n);
  return {std::move(r.magnitudes), std::move(r.phases)};
}

struct EqualizerProducts {
  std::vector<Sample> products;  // 192
  std::uint8_t score = 0;        // agreeing training symbols, 0 … 24
};

std::optional<EqualizerProducts> equalizer_products(std::span<const Sample> filtered, std::uint64_t start,
                                                    float timing) {
  const auto eq = tavel::equalize_slot(filtered, kSps, start, timing);
  if (!eq) return std::nullopt;
  const std::vector<tavel::Point> z = tavel::correlate_reference(eq->points, eq->span, eq->taps);
  EqualizerProducts out;
  out.products.reserve(z.size());
  for (const tavel::Point& p : z)
    out.products.emplace_back(static_cast<float>(p.real()), static_cast<float>(p.imag()));
  out.score = tavel::match_candidate_bits(eq->symbols, tavel::all_training_blocks, 3);
  return out;
}

// Removes the slot's common rotation, known modulo π/2 from the fourth power of the phases, so that its steps
// sit on the diagonals; none when a phase or a corrected value is not finite.
bool correct_phase(std::vector<Sample>& z) {
  double ss = 0.0, sc = 0.0;
  for (const Sample& v : z) {
    const float phi = std::atan2(v.imag(), v.real());
    if (!std::isfinite(phi)) return false;
    ss += std::sin(4.0 * static_cast<double>(phi));
    sc += std::cos(4.0 * static_cast<double>(phi));
  }
  double a = std::atan2(ss, sc) - std::numbers::pi;
  a = std::atan2(std::sin(a), std::cos(a));
  const std::complex<double> rot = std::polar(1.0, -a / 4.0);
  for (Sample& v : z) {
    const std::complex<double> r = std::complex<double>(v.real(), v.imag()) * rot;
    v = Sample(static_cast<float>(r.real()), static_cast<float>(r.imag()));
    if (!finite_point(v)) return false;
  }
  return true;
}

void put_le64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::vector<std::uint8_t> seed_input(const ConstellationChannel& ch) {
  std::vector<std::uint8_t> in;
  in.reserve(ch.radio_id.size() + ch.channel_id.size() + 26);
  in.insert(in.end(), ch.radio_id.begin(), ch.radio_id.end());
  in.push_back(0xFF);
  in.insert(in.end(), ch.channel_id.begin(), ch.channel_id.end());
  in.push_back(0xFF);
  put_le64(in, ch.channel_seed);
  put_le64(in, ch.passes);
  return in;
}

// The demodulator cloud: the last half second of the channel buffer.
Cloud points_cloud(const ConstellationChannel& ch, std::uint64_t seed) {
  const std::size_t n = std::min(ch.samples.size(), kPointsSamples);
  const std::vector<Sample> filtered = tavel::matched_filter(ch.samples.subspan(ch.samples.size() - n));
  DemodSymbols d = demodulate_symbols(filtered);
  const auto m2 = amplitude_normaliser(d.magnitudes);
  if (!m2) return {};
  for (float& a : d.magnitudes) a /= *m2;
  return build_cloud(d.magnitudes, d.phases, seed);
}

// The equaliser cloud: the pooled symbols of the slots with a good training score, from two slots on.
Cloud eq_cloud(std::span<const Sample> window, std::span<const std::uint64_t> symbols, std::uint64_t seed) {
  std::vector<float> amps, phases, slot_amps;
  std::size_t accepted = 0;
  for (const std::uint64_t c : symbols) {
    const auto slot = equalized_slot_at(window, c);
    if (!slot || slot->score < kEqMinScore || slot->symbols.empty()) continue;
    slot_amps.clear();
    for (const Sample& z : slot->symbols) slot_amps.push_back(std::sqrt(std::abs(z)));
    const auto m2 = amplitude_normaliser(slot_amps);
    if (!m2) continue;
    ++accepted;
    for (std::size_t i = 0; i < slot->symbols.size(); ++i) {
      amps.push_back(slot_amps[i] / *m2);
      phases.push_back(std::atan2(slot->symbols[i].imag(), slot->symbols[i].real()));
    }
  }
  if (accepted < 2) return {};
  return build_cloud(amps, phases, seed);
}

}  // namespace

bool constellation_wanted(const ConstellationWatch* watch, bool downlink, bool rescue_allowed,
                          std::span<const BurstView> bursts, ConstellationWatch::time_point now) {
  if (!downlink || !rescue_allowed || !watch) return false;
  if (std::none_of(bursts.begin(), bursts.end(), [](const BurstView& b) { return b.kind() != tavel::kBurstUnusable; }))
    return false;
  return watch->fresh(now);
}

const SipKey& constellation_hash_keys() {
  static const SipKey keys = [] {
    std::array<std::uint8_t, 16> b{};
    if (!platform::os_random(b)) {
      // The keys only vary the thinned subsets; without the system's source any unpredictable value serves.
      std::random_device rd;
      for (auto& x : b) x = static_cast<std::uint8_t>(rd());
    }
    SipKey k;
    for (int i = 0; i < 8; ++i) {
      k.k0 |= static_cast<std::uint64_t>(b[static_cast<std::size_t>(i)]) << (8 * i);
      k.k1 |= static_cast<std::uint64_t>(b[static_cast<std::size_t>(8 + i)]) << (8 * i);
    }
    return k;
  }();
  return keys;
}

std::uint64_t points_seed(const SipKey& key, const ConstellationChannel& channel) {
  return siphash13(key, seed_input(channel));
}

std::uint64_t eq_points_seed(const SipKey& key, const ConstellationChannel& channel) {
  std::vector<std::uint8_t> in = seed_input(channel);
  put_le64(in, kEqSeedTag);
  return siphash13(key, in);
}

std::vector<std::uint64_t> constellation_slot_symbols(std::span<const BurstView> bursts, std::uint64_t base,
                                                      std::uint64_t& constellation_until) {
  std::vector<std::uint64_t> pos;
  for (const BurstView& b : bursts)
    if (b.kind() != tavel::kBurstUnusable && sat_add(base, b.position()) >= constellation_until)
      pos.push_back(b.position());
  std::sort(pos.begin(), pos.end(), std::greater<>());
  pos.erase(std::unique(pos.begin(), pos.end()), pos.end());
  if (pos.empty()) return pos;
  constellation_until = sat_add(sat_add(base, pos.front()), 32);
  if (pos.size() > kEqMaxSlots) pos.resize(kEqMaxSlots);
  for (std::uint64_t& p : pos) p /= 2;
  return pos;
}

std::optional<float> amplitude_normaliser(std::span<const float> amplitudes) {
  double sum = 0.0;
  std::size_t n = 0;
  for (const float a : amplitudes)
    if (std::isfinite(a)) {
      sum += a;
      ++n;
    }
  if (n == 0) return std::nullopt;
  const double m1 = sum / static_cast<double>(n);
  if (!(m1 > 1e-9) || !std::isfinite(static_cast<float>(m1))) return std::nullopt;
  const float t = static_cast<float>(m1) * kCloudMinAmplitude;
  double sum2 = 0.0;
  std::size_t n2 = 0;
  for (const float a : amplitudes)
    if (std::isfinite(a) && a >= t) {
      sum2 += a;
      ++n2;
    }
  const float m2 = n2 == 0 ? NAN : static_cast<float>(sum2 / static_cast<double>(n2));
  if (!std::isfinite(m2) || !(m2 > 1e-9f)) return std::nullopt;
  return m2;
}

float round_milli(float v) { return std::round(v * 1000.0f) / 1000.0f; }

void thin_points(std::span<ConstellationPoint> points, std::size_t k, std::uint64_t seed) {
  const std::size_t count = points.size();
  k = std::min(k, count);
  std::uint64_t x = seed == 0 ? kXorshiftZeroSeed : seed;
  for (std::size_t i = 0; i < k; ++i) {
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    const std::uint64_t r = x * 0x2545F4914F6CDD1Dull;
    const std::size_t j = i + static_cast<std::size_t>(r % static_cast<std::uint64_t>(count - i));
    std::swap(points[i], points[j]);
  }
}

Cloud build_cloud(std::span<const float> amplitudes, std::span<const float> phases, std::uint64_t seed) {
  const std::size_t n = std::min(amplitudes.size(), phases.size());
  std::vector<ConstellationPoint> kept;
  kept.reserve(n);
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const float a = amplitudes[i];
    if (!std::isfinite(a) || !(a >= kCloudMinAmplitude)) continue;
    const float c = std::cos(phases[i]), s = std::sin(phases[i]);
    const ConstellationPoint p{a * c, a * s};
    if (!std::isfinite(p[0]) || !std::isfinite(p[1])) continue;
    kept.push_back(p);
    const float dc = c - std::copysign(kDiagonal, c), ds = s - std::copysign(kDiagonal, s);
    sum += static_cast<double>(dc * dc + ds * ds);
  }
  if (kept.size() < kCloudMinPoints) return {};
  Cloud out;
  out.evm = static_cast<float>(std::sqrt(sum / static_cast<double>(kept.size())));
  const std::size_t k = std::min(kept.size(), kCloudMaxPoints);
  thin_points(kept, k, seed);
  kept.resize(k);
  for (ConstellationPoint& p : kept) p = {round_milli(p[0]), round_milli(p[1])};
  out.points = std::move(kept);
  return out;
}

std::optional<EqSlot> equalized_slot_at(std::span<const Sample> window, std::uint64_t c) {
  if (c >= window.size() / kSps) return std::nullopt;
  const std::uint64_t first = c > kLeadSymbols ? c - kLeadSymbols : 0;
  const std::uint64_t from = first * kSps;
  const std::uint64_t to = std::min<std::uint64_t>((c + kTailSymbols) * kSps, window.size());
  const std::vector<Sample> filtered = tavel::matched_filter(window.subspan(from, to - from));
  const std::uint64_t start = c - first;
  const float t0 = filtered.size() >= 2 ? tavel::estimate_symbol_timing(filtered, kSps, start, kSlotSymbolCount) : 0.0f;
  std::optional<EqSlot> kept;
  for (const float off : kTimingOffsets) {
    auto r = equalizer_products(filtered, start, t0 + off);
    if (!r || !correct_phase(r->products)) continue;
    if (!kept || r->score > kept->score) kept = EqSlot{std::move(r->products), r->score};
    if (kept->score > 23) {
      kept->score = 24;
      break;
    }
  }
  return kept;
}

Constellation measure_constellation(const ConstellationChannel& channel, std::uint64_t& constellation_until,
                                    std::span<const Sample> window, std::uint64_t base,
                                    std::span<const BurstView> bursts, const SipKey& key) {
  const std::vector<std::uint64_t> symbols = constellation_slot_symbols(bursts, base, constellation_until);
  Cloud pts = points_cloud(channel, points_seed(key, channel));
  Cloud eq = eq_cloud(window, symbols, eq_points_seed(key, channel));
  return {std::move(pts.points), pts.evm, std::move(eq.points), eq.evm};
}

Constellation measure_constellation(const ConstellationChannel& channel, std::uint64_t& constellation_until,
                                    std::span<const Sample> window, std::uint64_t base,
                                    std::span<const BurstView> bursts) {
  return measure_constellation(channel, constellation_until, window, base, bursts, constellation_hash_keys());
}

}  // namespace orvek::engine
