#pragma once
// Reassembly of service data units (SDUs) from 28-byte link words.
//
// Segment layout within a link word:
//   downlink mode  bytes 0..2 (byte 0 carries the slot number), header h = byte 3, data = bytes 4..27 (D = 24)
//   common mode    header h = byte 0, data = bytes 1..27 (D = 27)
// Header byte h:
//   bit 7      first segment
//   bit 6      last segment
//   bits 5..0  m: in a first segment without bit 6, the number of segments that follow; in a middle segment,
//              the number that still follow it; with bit 6 set, the number of data bytes carried (at most D)
// Downlink mode: a continuation carries its first segment's address or 0 (any message); a first segment of
// address 0 takes any. A word of another address is not this SDU's and leaves it as it is.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace orvek::datalink {

// One channel's reassembly. `active` stands for the presence of the buffer: the byte vector is kept across
// SDUs so that its capacity is reused instead of reallocated for every message.
struct SduState {
  std::vector<std::uint8_t> buffer;
  bool active = false;
  std::uint64_t first_position = 0;
  std::uint8_t first_byte1 = 0;
  std::uint8_t first_byte2 = 0;
  std::uint8_t first_byte0 = 0;
  std::uint8_t first_slot = 0;
  std::uint64_t last_position = 0;
  std::uint8_t remaining = 0;
  bool common = false;  // fixed at creation
};

SduState make_sdu_state(bool common);

// A completed SDU. byte1, byte2, byte0 and slot are the first segment's word bytes and slot number (0 in
// common mode).
struct Sdu {
  std::vector<std::uint8_t> bytes;
  std::uint64_t position = 0;
  std::uint8_t byte1 = 0;
  std::uint8_t byte2 = 0;
  std::uint8_t byte0 = 0;
  std::uint8_t slot = 0;

  bool operator==(const Sdu&) const = default;
};

// Feeds one link word at stream position `position`. A word shorter than 28 bytes is no segment: it yields
// nothing and leaves the state alone.
std::optional<Sdu> sdu_push_segment(SduState& state, std::uint64_t position, std::span<const std::uint8_t> word);

}  // namespace orvek::datalink
