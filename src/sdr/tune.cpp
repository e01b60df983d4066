#include "sdr/tune.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <numeric>

namespace orvek::sdr {
namespace {

bool admits(const RateRange& r, double rate) { return r.min - 1.0 <= rate && rate <= r.max + 1.0; }

// Nearest integer, halves away from zero, saturated (the rates here are positive).
std::uint64_t round_rate(double v) {
  const double r = std::round(v);
  if (!(r > 0.0)) return 0;
  if (r >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(r);
}

}  // namespace

std::string to_string(const Conversion& conversion) {
  if (const auto* d = std::get_if<Conversion::Decimate>(&conversion.kind)) return fmt::format("Decimate({})", d->factor);
  if (const auto* r = std::get_if<Conversion::Rational>(&conversion.kind))
    return fmt::format("Rational {{ up: {}, down: {} }}", r->up, r->down);
  return "None";
}

std::optional<RatePlan> choose_rate_plan(double wanted, std::span<const RateRange> ranges) {
  if (!(wanted > 0.0) || !std::isfinite(wanted)) return std::nullopt;
  for (const auto& r : ranges)
    if (admits(r, wanted)) return RatePlan{wanted, {Conversion::None{}}};
  for (std::uint64_t n = 2; n <= kMaxDecimation; ++n) {
    const double rate = static_cast<double>(n) * wanted;
    for (const auto& r : ranges)
      if (admits(r, rate)) return RatePlan{rate, {Conversion::Decimate{n}}};
  }
  // Only a range's minimum is chosen: the lowest rate above the wanted one that the device offers.
  const RateRange* best = nullptr;
  for (const auto& r : ranges)
    if (std::isfinite(r.min) && r.min >= wanted && (best == nullptr || r.min < best->min)) best = &r;
  if (best == nullptr) return std::nullopt;
  const std::uint64_t a = round_rate(wanted);
  const std::uint64_t x = round_rate(best->min);
  // A wanted rate below half a hertz rounds to 0 and would give a ratio with up = 0: no rate leads there.
  if (a == 0) return std::nullopt;
  const std::uint64_t g = std::gcd(a, x);
  const std::uint64_t down = x / g;
  if (down > kMaxRationalDown) return std::nullopt;
  return RatePlan{best->min, {Conversion::Rational{a / g, down}}};
}

}  // namespace orvek::sdr
