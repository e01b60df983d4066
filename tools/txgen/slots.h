#pragma once
// Slots as a transmitter builds them: data bits into symbols with the sync fields, the idle slot, reference
// bursts, link blocks straddling two slots, and the slot-type count that advances by one per slot.

#include <array>
#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "core/tavel/codes/descramble.h"
#include "core/tavel/codes/link_fec.h"

namespace orvek::txgen {

using SlotBits = tavel::SlotBits;
using SlotSymbols = std::array<std::uint8_t, tavel::kSlotSymbols>;

// The 192 symbols of a slot: the 336 bits Gray-mapped, sync patterns a, a, b at symbols 15..22 of each block.
SlotSymbols slot_symbols(const SlotBits& bits);
// The fixed idle slot.
const SlotSymbols& idle_slot_symbols();
// The first slot-type field of a type, or nothing for a type without one (13).
std::optional<std::uint16_t> slot_type_field(std::uint8_t type);
// Writes a 16-bit field (MSB first) into bits 174..189.
void put_slot_type_field(SlotBits& bits, std::uint16_t field);

enum class SlotKind { idle, reference, data, uplink };
enum class UnitKind { link, voice };
const char* to_string(SlotKind k);
const char* to_string(UnitKind k);

// A link block or voice frame that starts in the tail (bits 254..335) of one slot and ends in the head
// (bits 0..253) of the next.
struct SentUnit {
  UnitKind kind = UnitKind::link;
  std::vector<std::uint8_t> payload;  // link: 28 bytes; voice: 158 bits
};

struct SentSlot {
  std::uint64_t index = 0;  // slot number in its channel
  SlotKind kind = SlotKind::data;
  SlotBits bits{};          // as transmitted (scrambled)
  SlotSymbols symbols{};
  int reference = 0;        // 1..4 for a reference burst
  std::optional<SentUnit> unit;
  std::optional<std::uint8_t> slot_type;  // what a receiver reads from the bits
  std::uint64_t burst = 0;  // uplink: burst number; its first slot carries the preamble
  bool first_of_burst = false;
  std::vector<std::uint8_t> outer_payload;  // uplink first slot: the 4 payload bytes of its outer word
  std::uint16_t identifier = 0;             // and the word's identifier
};

// One entry of a channel's slot list.
struct SlotItem {
  enum class Kind { idle, reference, fill, link, voice, uplink };
  Kind kind = Kind::idle;
  int reference = 1;                  // reference: 1..4
  std::vector<std::uint8_t> payload{};  // link: 28 bytes, voice: 158 bits, uplink: 4 bytes; empty = random
  std::uint16_t identifier = 0;       // uplink: outer-code identifier
  std::vector<std::vector<std::uint8_t>> links{};  // uplink: link blocks between its slots (28 bytes; empty = random)
  double gap_s = 0.0;                 // uplink: silence before the burst
};

// A continuous downlink stream of `slot_count` slots from the items, repeated as often as needed (idle slots
// when there are none). Consecutive link/voice items chain through shared slots; the slot-type field of every
// data slot whose head no unit fills carries the type (type_phase + slot index) mod 16.
std::vector<SentSlot> build_downlink(std::span<const SlotItem> items, std::size_t slot_count,
                                     std::uint8_t type_phase, std::mt19937_64& rng);

// The 144 bits every uplink burst starts with (its first 142 are the first slot's bits 0..141).
const std::array<std::uint8_t, 144>& uplink_preamble_bits();

// One uplink burst: 1 + links slots; the first carries the preamble and the outer word, consecutive slots
// share the link blocks. The slots' burst number is `burst`.
std::vector<SentSlot> build_uplink_burst(const SlotItem& item, std::uint64_t burst, std::mt19937_64& rng);

// The short link field (112 descrambled bits, LSB first per byte) of 6 message bytes: CRC-16, RS(14, 8).
std::array<std::uint8_t, 112> short_link_field(std::span<const std::uint8_t, 6> message);

}  // namespace orvek::txgen
