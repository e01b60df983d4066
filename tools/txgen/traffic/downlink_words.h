#pragma once
// Downlink traffic built from the rules the decoder inverts: words of each kind, messages cut into words, and
// words sealed into link blocks that straddle consecutive slots.

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "core/tavel/datalink/slot_bits.h"
#include "core/tavel/datalink/codes/word.h"
#include "core/tavel/codes/link_fec.h"
#include "txgen/traffic/bytes.h"

namespace orvek::txgen::traffic {

// A word of the given slot number: byte 0's high nibble is (slot + 5) mod 16.
inline datalink::LinkWord word_in_slot(std::uint8_t slot, std::initializer_list<std::pair<std::size_t, std::uint8_t>> bytes = {}) {
  datalink::LinkWord w{};
  w[0] = static_cast<std::uint8_t>(((slot + 5) % 16) << 4);
  for (auto [i, v] : bytes) w[i] = v;
  return w;
}

// A message word: address, control byte, data (up to 24 bytes).
inline datalink::LinkWord message_word(std::uint8_t slot, std::uint8_t control, const Bytes& data,
                             std::array<std::uint8_t, 2> address = {0x12, 0x34}) {
  datalink::LinkWord w = word_in_slot(slot);
  w[1] = address[0];
  w[2] = address[1];
  w[3] = control;
  std::copy_n(data.begin(), std::min<std::size_t>(data.size(), 24), w.begin() + 4);
  return w;
}

// Cuts a message into words: the first has bit 7 and word number count - 1, the last bit 6 and its length.
// Slot numbers go up by one per word from `slot` (mod 16), as consecutive slots of a channel do.
inline std::vector<datalink::LinkWord> message_words(const Bytes& msg, std::uint8_t slot,
                                           std::array<std::uint8_t, 2> address = {0x12, 0x34}) {
  const std::size_t count = std::max<std::size_t>(1, (msg.size() + 23) / 24);
  std::vector<datalink::LinkWord> out;
  for (std::size_t k = 0; k < count; ++k) {
    const std::size_t from = 24 * k;
    const std::size_t len = std::min<std::size_t>(24, msg.size() - from);
    const Bytes data(msg.begin() + from, msg.begin() + from + len);
    std::uint8_t control;
    if (k + 1 == count) control = static_cast<std::uint8_t>(0x40 | len);
    else control = static_cast<std::uint8_t>(count - 1 - k);
    if (k == 0) control |= 0x80;
    out.push_back(message_word(static_cast<std::uint8_t>((slot + k) % 16), control, data, address));
  }
  return out;
}

// Slots carrying the words: word k straddles slots k and k + 1 (one more slot than words), 384 units apart.
inline std::vector<datalink::SlotBits> slots_for_words(const std::vector<datalink::LinkWord>& words, std::uint64_t start) {
  std::vector<datalink::SlotBits> slots(words.size() + 1);
  for (std::size_t k = 0; k < slots.size(); ++k) {
    slots[k].bits.assign(datalink::kFullSlotBits, 0);
    slots[k].position = start + datalink::kSlotUnits * k;
    slots[k].quality = 1.0f;
  }
  for (std::size_t k = 0; k < words.size(); ++k) {
    const auto air = tavel::link_air_bits(tavel::encode_link_block(words[k]));
    for (std::size_t i = 0; i < tavel::kLinkHeadBits; ++i) slots[k].bits[254 + i] = air[i];
    for (std::size_t j = 0; j < 254; ++j) slots[k + 1].bits[j] = air[tavel::kLinkHeadBits + j];
  }
  return slots;
}

// Slots that carry no message words: channel status, zone information, call set-up, broadcast.
constexpr bool reserved_slot(unsigned slot) { return slot == 3 || slot == 4 || slot == 5 || (slot >= 11 && slot <= 13); }

// The words of consecutive slots, from slot number `first_slot` on: the message words in order in the slots
// that carry them (their slot numbers rewritten), each reserved slot filled with `fill(slot)`.
template <typename Fill>
std::vector<datalink::LinkWord> schedule(std::vector<datalink::LinkWord> message, unsigned first_slot, Fill fill) {
  std::vector<datalink::LinkWord> out;
  std::size_t next = 0;
  for (unsigned k = 0; next < message.size(); ++k) {
    const unsigned slot = (first_slot + k) % 16;
    if (reserved_slot(slot)) {
      out.push_back(fill(static_cast<std::uint8_t>(slot)));
      continue;
    }
    datalink::LinkWord w = message[next++];
    w[0] = static_cast<std::uint8_t>((w[0] & 0x0F) | ((slot + 5) % 16) << 4);
    out.push_back(w);
  }
  return out;
}

// Idle fillers: an empty call set-up word, and otherwise a word of the slot that the parser records once.
inline datalink::LinkWord idle_fill(std::uint8_t slot) { return word_in_slot(slot == 5 ? 5 : slot); }

// BCD byte of a two-digit number.
constexpr std::uint8_t bcd(unsigned v) { return static_cast<std::uint8_t>((v / 10) << 4 | (v % 10)); }

// A message with its type, length byte (size - 2) and the given bytes at their offsets, zero elsewhere;
// offsets past the end are left out, so one list of fields serves messages of several lengths.
inline Bytes message_of(std::size_t n, std::initializer_list<std::pair<std::size_t, std::uint8_t>> bytes) {
  Bytes b(n, 0);
  for (auto [i, v] : bytes)
    if (i < n) b[i] = v;
  if (n >= 2) b[1] = static_cast<std::uint8_t>(n - 2);
  return b;
}

}  // namespace orvek::txgen::traffic
