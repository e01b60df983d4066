#pragma once
// The rate plan: at which rate a device runs and how its samples reach the radio's wanted rate. Settled once
// per opening by the back-ends whose devices cannot run at every rate (HackRF, Airspy, SoapySDR, SpyServer).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

namespace orvek::sdr {

// Rates a device offers, Hz; a single offered rate r is (r, r).
struct RateRange {
  double min = 0;
  double max = 0;
};

struct Conversion {
  struct None {
    bool operator==(const None&) const = default;
  };
  // Low-pass and keep every factor-th sample; the device runs at factor x the wanted rate.
  struct Decimate {
    std::uint64_t factor = 2;  // 2..64
    bool operator==(const Decimate&) const = default;
  };
  // Output rate = device rate x up / down.
  struct Rational {
    std::uint64_t up = 1;
    std::uint64_t down = 1;  // at most kMaxRationalDown
    bool operator==(const Rational&) const = default;
  };
  std::variant<None, Decimate, Rational> kind;
  bool operator==(const Conversion&) const = default;
};

// Log-line text: "None", "Decimate(8)", "Rational { up: 24, down: 25 }".
std::string to_string(const Conversion& conversion);

struct RatePlan {
  double rate = 0;  // device rate, Hz
  Conversion conversion;
  bool operator==(const RatePlan&) const = default;
};

inline constexpr std::uint64_t kMaxDecimation = 64;
inline constexpr std::uint64_t kMaxRationalDown = 4096;

// The plan for `wanted` Hz from the device's ranges (in the device's order), or none when no rate the device
// offers leads to it: the wanted rate itself (1 Hz tolerance), else the smallest whole multiple 2..64 of it,
// else the lowest offered minimum above it with a reduced ratio whose denominator is at most 4096.
std::optional<RatePlan> choose_rate_plan(double wanted, std::span<const RateRange> ranges);

}  // namespace orvek::sdr
