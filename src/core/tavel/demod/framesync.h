#pragma once
// Frame synchronisation: scores every slot phase under every rotation and mirror image of the quadrant
// symbols against the known sync fields, and yields one candidate per whole slot for the best hypothesis.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/tavel/burst.h"
#include "core/tavel/demod/demod.h"

namespace orvek::tavel {

// The symbols of a slot that carries nothing.
extern const std::array<std::uint8_t, 192> idle_slot_pattern;

struct FrameSyncCandidate {
  std::uint64_t position = 0;               // symbol index of the slot's symbol 0
  std::uint64_t score = 0;                  // 0..24 sync symbols equal to their block's expected pattern
  std::uint8_t rotation = 0;                // 0..3
  std::array<std::uint8_t, 3> subframes{};  // per block: 1 when pattern b matches strictly better than a
  std::uint8_t inverted = 0;                // 0/1
  bool operator==(const FrameSyncCandidate&) const = default;
};

// Hypothesis transform: mirror first (s → 3 − s), then rotate (s → s + r mod 4).
inline std::uint8_t transform_symbol(std::uint8_t s, std::uint8_t rotation, bool inverted) {
  const std::uint8_t m = inverted ? static_cast<std::uint8_t>(3 - s) : s;
  return static_cast<std::uint8_t>((rotation + m) & 3);
}

std::optional<std::array<std::uint8_t, 8>> block_sync_symbols(std::span<const std::uint8_t> symbols,
                                                               std::uint64_t slot_position, unsigned block,
                                                               std::uint8_t rotation, bool inverted);
std::optional<float> frame_sync_score(std::span<const std::uint8_t> symbols, std::uint64_t phase,
                                      std::uint8_t rotation, bool inverted);
std::vector<FrameSyncCandidate> frame_sync_candidates(std::span<const std::uint8_t> symbols,
                                                      std::uint64_t phase, std::uint8_t rotation,
                                                      bool inverted);
std::vector<FrameSyncCandidate> frame_sync(std::span<const std::uint8_t> symbols);
std::vector<FrameSyncCandidate> frame_sync_near(std::span<const std::uint8_t> symbols, std::uint64_t centre,
                                                std::uint64_t tolerance);

// One first burst record per candidate whose slot lies inside the demodulated span, in candidate order.
// Every candidate is read with the first candidate's transform (they share one hypothesis).
std::vector<DecodedBurst> sync_search(const DemodResult& demod, const std::vector<FrameSyncCandidate>& candidates);

}  // namespace orvek::tavel
