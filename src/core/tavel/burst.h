#pragma once
// The record in which the decoder reports every burst and slot it found in a block of channel samples.
//
// Positions count 4-sample units (9600 per second, 2 per symbol) from the first sample of the decoded block:
// 4 * position + 16 is the sample of the first of the two symbol samples whose phase step is the slot's
// symbol 0. A slot is 384 units (192 symbols, 1536 samples, 40 ms).

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace orvek::tavel {

inline constexpr std::uint64_t kSlotUnits = 384;
inline constexpr std::size_t kHeadBits = 256;

// Training symbols 15..22 of each 64-symbol block: pattern a in blocks 0 and 1, pattern b in block 2.
// Symbol v is the phase step (2v + 1) * 45 degrees.
inline constexpr std::array<std::uint8_t, 8> sync_pattern_a{2, 3, 3, 0, 1, 3, 1, 2};
inline constexpr std::array<std::uint8_t, 8> sync_pattern_b{0, 2, 2, 1, 0, 3, 0, 3};

// What a record held before its first rescue overwrote it.
struct BurstSnapshot {
  std::vector<std::uint8_t> bits;
  float midamble = 0.0f;
  bool equalized = false;
  std::uint8_t burst_class = 0;
  std::array<std::uint8_t, 3> subframes{};
  std::int8_t timing_off = 0;
  std::uint8_t corrected = 0;
};

// burst_class values; the field itself stays a byte, as the decoders write it.
enum BurstClass : std::uint8_t {
  kBurstIdle = 0,      // matches the idle slot pattern
  kBurstUsable = 1,
  kBurstUnusable = 2,
};

// One decoded burst or slot. Copies are deep (vectors and snapshot).
struct DecodedBurst {
  std::uint64_t position = 0;           // slot start, 4-sample units; the sort key
  std::vector<std::uint8_t> bits;       // hard bits, one per byte; 336 for a complete slot
  std::vector<std::uint8_t> head_bits;  // first min(n, 256) of bits, refreshed whenever bits are replaced
  float midamble = 0.0f;                // fraction of the 24 sync symbols that match, 0..1
  float gridlock = 0.0f;                // |mean exp(j 4 phi)| over the slot's symbol phases, 0..1
  float amp_ratio = 0.0f;               // mean symbol magnitude / span median (0 for uplink slots)
  std::uint8_t burst_class = kBurstIdle;
  bool code_ok = false;                 // all parity checks of the code-word table hold
  std::uint8_t corrected = 0;           // bits or bytes corrected when the bits were chosen
  bool equalized = false;               // bits came from an equaliser or MLSE candidate
  std::array<std::uint8_t, 3> subframes{};  // per block: 1 when its sync is closer to pattern b; normal (0, 0, 1)
  std::int8_t timing_off = 0;
  std::optional<std::uint8_t> slot_type;      // supplied when the bits carry no recognisable pattern
  std::optional<BurstSnapshot> snapshot;      // taken at the first rescue
};

// Replaces the record's bits and refreshes head_bits, as every writer of bits must.
void set_burst_bits(DecodedBurst& burst, std::vector<std::uint8_t> bits);

// Ascending by position, stable: records with equal positions keep the order they were produced in.
void sort_bursts_by_position(std::vector<DecodedBurst>& bursts);

}  // namespace orvek::tavel
