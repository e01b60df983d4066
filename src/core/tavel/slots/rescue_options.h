#pragma once
// How far the burst decoder goes beyond its timing search: whether the slot decoder rescues unsettled slots,
// with which sequence-estimator settings, and whether the slot-type repair runs.

#include <cstdint>

namespace orvek::tavel {

enum class SlotRescue : std::uint8_t {
  off,           // the timing search, link pairing and demotion only
  link_blocks,   // and the slot decoder: receiver candidates, their choice, link blocks across slot pairs
  voice_frames,  // and, after the link blocks, the voice-frame rescue
};
const char* to_string(SlotRescue r);

// Which sequence-estimator settings the slot decoder runs per slot (the span probe always runs setting A).
enum class MlsePolicy : std::uint8_t {
  none,
  a_only,
  b_when_a_fails,  // A, and B only when A gives no candidate
  a_and_b,
};
const char* to_string(MlsePolicy p);

struct RescueOptions {
  SlotRescue rescue = SlotRescue::off;
  // Voice-frame rescue only: also retry with candidates that show the slot marker, repair code words next to a
  // voice frame, and re-search the timing of slots still unsettled.
  bool extended = false;
  // Collect the alternative candidates and carry the slot-type count across the span.
  bool repair_slot_types = false;
  MlsePolicy mlse = MlsePolicy::b_when_a_fails;
};

// What the engine's down-channel decoder runs: every rescue.
inline constexpr RescueOptions kFullRescue{SlotRescue::voice_frames, true, true, MlsePolicy::b_when_a_fails};

}  // namespace orvek::tavel
