#pragma once
// The constellation view's measurement: for a downlink channel decoded with the equaliser rescue, while a user
// interface holds the lease, two symbol clouds with their error-vector magnitudes: the demodulator's symbols of
// the last half second ("points") and the equaliser's symbols of the newest decoded slots ("eq_points"). Each
// cloud is thinned at random to at most 256 points and rounded to three decimals; the subsets change every pass.
//
// The error measures only the phase distance to the nearest of the four diagonal points (±1/√2, ±1/√2); the
// amplitude does not enter. Every failure (no symbols, values that are not finite, too few points or slots) just
// leaves that cloud empty with its EVM absent.

#include <chrono>
#include <complex>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "engine/burst_view.h"
#include "engine/constellation_watch.h"
#include "engine/events.h"
#include "engine/siphash.h"

namespace orvek::engine {

using Sample = std::complex<float>;

inline constexpr std::size_t kCloudMinPoints = 200;   // fewer kept points give no cloud
inline constexpr std::size_t kCloudMaxPoints = 256;   // the thinned cloud's size at most
inline constexpr float kCloudMinAmplitude = 0.2f;     // normalised amplitudes below this are left out
inline constexpr std::size_t kPointsSamples = 19'200;  // half a second of the channel buffer
inline constexpr std::size_t kEqMaxSlots = 12;        // newest qualifying slots per pass
inline constexpr std::uint8_t kEqMinScore = 18;       // training symbols that must agree (of 24)
inline constexpr std::uint64_t kXorshiftZeroSeed = 0x9E3779B97F4A7C15ull;
// Appended to the seed's input for the equaliser cloud: "eq_point" read as a big-endian number.
inline constexpr std::uint64_t kEqSeedTag = 0x65715F706F696E74ull;

struct Constellation {
  std::vector<ConstellationPoint> points;
  std::optional<float> evm;
  std::vector<ConstellationPoint> eq_points;
  std::optional<float> eq_evm;
  bool operator==(const Constellation&) const = default;
};

// What the measurement reads of the channel's decode state.
struct ConstellationChannel {
  std::string_view radio_id;
  std::string_view channel_id;
  std::uint64_t channel_seed = 0;      // fixed when the channel's state is built
  std::uint64_t passes = 0;            // the decode loop's pass count
  std::span<const Sample> samples;     // the channel buffer, 38,400 samples per second
};

// Whether this pass measures: a downlink channel with the rescue on, a lease that holds at `now`, and at least one
// burst that is not of kind 2.
bool constellation_wanted(const ConstellationWatch* watch, bool downlink, bool rescue_allowed,
                          std::span<const BurstView> bursts, ConstellationWatch::time_point now);

// The measurement of one pass over `window` (the pass's 4 s, its first sample at position `base`, in units of 4
// samples) with the pass's bursts at window-relative positions. `constellation_until` (absolute units) keeps a
// burst from entering the equaliser cloud twice; it is advanced past the newest burst used.
Constellation measure_constellation(const ConstellationChannel& channel, std::uint64_t& constellation_until,
                                    std::span<const Sample> window, std::uint64_t base,
                                    std::span<const BurstView> bursts, const SipKey& key);
// The same with the process's hash keys.
Constellation measure_constellation(const ConstellationChannel& channel, std::uint64_t& constellation_until,
                                    std::span<const Sample> window, std::uint64_t base,
                                    std::span<const BurstView> bursts);

// ---- the steps, for tests and benchmarks ----

// The process's two SipHash keys, drawn once from the system's random source at first use (race-free).
const SipKey& constellation_hash_keys();

// Seed 1 (the demodulator cloud) and seed 2 (the equaliser cloud) of a pass.
std::uint64_t points_seed(const SipKey& key, const ConstellationChannel& channel);
std::uint64_t eq_points_seed(const SipKey& key, const ConstellationChannel& channel);

// The newest (at most 12) window-relative symbol indices of the bursts not of kind 2 at or after
// `constellation_until`, newest first; advances `constellation_until` to `base` + the newest position + 32.
std::vector<std::uint64_t> constellation_slot_symbols(std::span<const BurstView> bursts, std::uint64_t base,
                                                      std::uint64_t& constellation_until);

// The set's normaliser m2 (mean of the finite amplitudes from a fifth of their mean up), none when the set is
// rejected (no finite amplitude, a mean ≤ 1e-9 or not finite in f32).
std::optional<float> amplitude_normaliser(std::span<const float> amplitudes);

struct Cloud {
  std::vector<ConstellationPoint> points;
  std::optional<float> evm;
};

// A cloud from normalised amplitudes and phases: the points of amplitude ≥ 0.2, none when fewer than 200, else
// the EVM over all of them and a thinned subset of at most 256, rounded to three decimals.
Cloud build_cloud(std::span<const float> amplitudes, std::span<const float> phases, std::uint64_t seed);

// Moves a random subset of k of `points` to their front: a partial Fisher–Yates shuffle driven by xorshift64*
// from `seed` (0 taken as 0x9E3779B97F4A7C15).
void thin_points(std::span<ConstellationPoint> points, std::size_t k, std::uint64_t seed);

// round(v · 1000) / 1000 in f32, halves away from zero.
float round_milli(float v);

// The equaliser step for one slot: its phase-corrected differential symbols and its training score (0 … 24),
// the best of the timing offsets 0, −2 and +2 samples; none when no offset gives a usable slot.
struct EqSlot {
  std::vector<Sample> symbols;  // 192
  std::uint8_t score = 0;
};
std::optional<EqSlot> equalized_slot_at(std::span<const Sample> window, std::uint64_t symbol);

}  // namespace orvek::engine
