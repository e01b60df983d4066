#pragma once
// What an uplink data channel keeps between bursts: the entry's duplicate filter and phase map, and the
// parser's held messages (an A report waiting for its B and C slots, a T1 waiting for its T2 and T3).

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/tavel/datalink/data_tables.h"
#include "core/tavel/datalink/slot_bits.h"

namespace orvek::datalink {

// The eight rotations and reflections of the four-level symbol alphabet, in the order they are tried.
enum class PhaseMap : std::uint8_t { id, inv2, rot1, rot3, rot2, inv0, inv1, inv3 };
inline constexpr std::array<PhaseMap, 8> kPhaseMaps{PhaseMap::id,   PhaseMap::inv2, PhaseMap::rot1,
                                                    PhaseMap::rot3, PhaseMap::rot2, PhaseMap::inv0,
                                                    PhaseMap::inv1, PhaseMap::inv3};

constexpr std::string_view to_string(PhaseMap m) {
  switch (m) {
    case PhaseMap::id: return "id";
    case PhaseMap::inv2: return "inv2";
    case PhaseMap::rot1: return "rot1";
    case PhaseMap::rot3: return "rot3";
    case PhaseMap::rot2: return "rot2";
    case PhaseMap::inv0: return "inv0";
    case PhaseMap::inv1: return "inv1";
    case PhaseMap::inv3: return "inv3";
  }
  return "id";
}

// An A report held until its B and C slots arrive.
struct PendingA {
  SlotBits raw;                            // the A slot as received (with the outer-code corrections, if any)
  std::vector<std::uint8_t> descrambled;   // its descrambled (or corrected) bits
  std::vector<std::uint8_t> b_corrected;   // the B slot as the A->B block corrected it; empty until a B
  std::optional<SlotBits> b_slot;          // the raw B slot, once accepted
  bool b_via_link = false;                 // the B report needed the A->B link block
};

struct HeldT2 {
  SlotBits raw;
  std::array<std::uint8_t, 2> word_head{};  // first two bytes of the T1->T2 link word
};

struct HeldT1 {
  SlotBits raw;
  std::vector<std::uint8_t> descrambled;
  std::optional<HeldT2> t2;
  std::uint16_t id14 = 0;
};

inline constexpr std::size_t kSeenPositionsMax = 10000;

struct UplinkState {
  // Entry: duplicate filter, previous bursts and the phase map.
  std::optional<std::uint64_t> last_slot_position;
  std::unordered_set<std::uint64_t> seen_positions;
  std::deque<std::uint64_t> seen_order;  // oldest first, never longer than kSeenPositionsMax
  std::optional<SlotBits> prev_raw;      // previous burst as received
  std::optional<SlotBits> prev_variant;  // previous burst under the phase map it was parsed with
  PhaseMap phase_map = PhaseMap::id;
  bool unpaired = false;     // this burst does not follow the previous one
  bool had_records = false;  // the previous parse returned items

  // Parser.
  std::optional<PendingA> pending_a;
  std::optional<HeldT1> t1_slot;
  // Record key text -> formation (two hex digits) confirmed by an A->B link block; only grows.
  std::unordered_map<std::string, std::string> formation_memory;

  std::shared_ptr<const TableSet> tables;  // shared read-only; null reads as empty tables
};

}  // namespace orvek::datalink
