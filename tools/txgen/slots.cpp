/*
 * Turns a channel's slot items into the bits and symbols of consecutive slots, for a continuous
 * downlink or for one uplink burst. Each data or uplink slot starts as random bits, and the
 * preamble, outer word, slot-type field, link blocks and voice frames are written over them. A
 * unit straddles two slots, so symbols and the received slot type are derived only after every
 * write is done. Both builders draw from the caller's generator, so the order and number of draws
 * decide the output for a given seed.
 */
#include "slots.h"

#include <cstdlib>

#include "base/invariant.h"
#include "core/tavel/burst.h"
#include "core/tavel/codes/link_fec.h"
#include "core/tavel/codes/voice_frame.h"
#include "core/tavel/datalink/codes/outer.h"
#include "plan.h"

namespace orvek::txgen {
namespace {

// One digit 0 to 3 per symbol, 64 symbols to a row. All 192 are used as they stand, sync positions
// included, so this slot never passes through slot_symbols.
constexpr const char* kIdleSlot =
    "0333101201321112330131220102010100003010130102311113013221021203"
    "0330111331223202330131231101220120000302310201203103330123223232"
    "0100103323022120221030322203002212201120203003110232101231220213";

// Takes one generator draw per bit and keeps its lowest bit, so changing a length shifts every
// later random value.
void fill_random(std::span<std::uint8_t> bits, std::mt19937_64& rng) {
  for (auto& b : bits) b = static_cast<std::uint8_t>(rng() & 1u);
}

// 36 hex digits make 18 bytes, the 144 bits that uplink_preamble_bits unpacks.
constexpr const char* kUplinkPreamble = "A2248A23DDC64467384673842248A2248A20";

std::vector<std::uint8_t> random_bits(std::size_t n, std::mt19937_64& rng) {
  std::vector<std::uint8_t> v(n);
  fill_random(v, rng);
  return v;
}

std::vector<std::uint8_t> random_bytes(std::size_t n, std::mt19937_64& rng) {
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

// Frame bits of a voice payload (80 uncoded, 78 coded) into two slots as transmitted; the later slot's short
// link protects its coded bits 142..173 and its slot-type field, set to the type the count expects there.
void place_voice(std::span<const std::uint8_t> bits, SentSlot& earlier, SentSlot& later, std::uint8_t type_phase,
                 std::mt19937_64& rng) {
  const auto frame = tavel::encode_voice_frame(std::span<const std::uint8_t, 80>(bits.data(), 80),
                                               std::span<const std::uint8_t, 78>(bits.data() + 80, 78));
  const auto joined = tavel::joined_pn9_sequence();
  // Descrambled views of the two slots; the parts the voice frame does not own keep their air bits.
  SlotBits a{}, b{};
  // Both slots are XORed with the same sequence from its start; the same XOR at the end restores
  // the air bits that nothing has overwritten.
  for (std::size_t p = 0; p < a.size(); ++p) {
    a[p] = static_cast<std::uint8_t>(earlier.bits[p] ^ joined[p]);
    b[p] = static_cast<std::uint8_t>(later.bits[p] ^ joined[p]);
  }
  tavel::place_voice_frame(frame, a, b);
  std::uint16_t field = 0;
  // The count wraps at 16: phase 5 and slot index 12 give type 1.
  if (const auto f = slot_type_field(static_cast<std::uint8_t>((type_phase + later.index) % 16))) {
    field = *f;
  } else {
    field = static_cast<std::uint16_t>(rng());  // a type without a pattern: any field
  }
  // The type field goes on air unscrambled, so it is written to the air bits first and then pulled
  // into the descrambled view b. This must come before the message is gathered, which covers
  // b[142..189]: 32 voice bits and these 16.
  put_slot_type_field(later.bits, field);
  for (std::size_t p = 174; p < 190; ++p) b[p] = static_cast<std::uint8_t>(later.bits[p] ^ joined[p]);
  std::array<std::uint8_t, 6> message{};
  // LSB first, as short_link_field expects: i = 9 puts b[151] into bit 1 of message[1].
  for (std::size_t i = 0; i < 48; ++i) message[i / 8] = static_cast<std::uint8_t>(message[i / 8] | (b[142 + i] << (i % 8)));
  const auto link = short_link_field(message);
  // The 112 bits fill b[142..253], exactly to the end of the slot's head.
  std::copy(link.begin(), link.end(), b.begin() + 142);
  for (std::size_t p = 0; p < a.size(); ++p) {
    earlier.bits[p] = static_cast<std::uint8_t>(a[p] ^ joined[p]);
    later.bits[p] = static_cast<std::uint8_t>(b[p] ^ joined[p]);
  }
}

}  // namespace

std::array<std::uint8_t, 112> short_link_field(std::span<const std::uint8_t, 6> message) {
  // A word of 14 bytes with 6 check bytes leaves 8 for data: the 6 message bytes and the CRC, high
  // byte first.
  static const tavel::RsCode code(14, 6);
  std::array<std::uint8_t, 8> msg{};
  std::copy(message.begin(), message.end(), msg.begin());
  const std::uint16_t crc = tavel::crc16(message);
  msg[6] = static_cast<std::uint8_t>(crc >> 8);
  msg[7] = static_cast<std::uint8_t>(crc & 0xFFu);
  std::array<std::uint8_t, 14> word{};
  code.encode(msg, word);
  std::array<std::uint8_t, 112> bits{};
  for (std::size_t i = 0; i < bits.size(); ++i) bits[i] = static_cast<std::uint8_t>((word[i / 8] >> (i % 8)) & 1u);
  return bits;
}

const std::array<std::uint8_t, 144>& uplink_preamble_bits() {
  static const auto bits = [] {
    std::array<std::uint8_t, 144> r{};
    const auto bytes = *parse_hex(kUplinkPreamble);
    // MSB first within each byte, the opposite of short_link_field. Bit 9 is the second-highest
    // bit of bytes[1].
    for (std::size_t i = 0; i < r.size(); ++i) r[i] = static_cast<std::uint8_t>((bytes[i / 8] >> (7 - i % 8)) & 1u);
    return r;
  }();
  return bits;
}

std::vector<SentSlot> build_uplink_burst(const SlotItem& item, std::uint64_t burst, std::mt19937_64& rng) {
  const std::size_t n = 1 + item.links.size();
  std::vector<SentSlot> slots(n);
  for (std::size_t k = 0; k < n; ++k) {
    // Indices restart at 0 in each burst, so they are not positions in the channel.
    slots[k].index = k;
    slots[k].kind = SlotKind::uplink;
    slots[k].burst = burst;
    fill_random(slots[k].bits, rng);
  }
  SentSlot& first = slots[0];
  first.first_of_burst = true;
  const auto& pre = uplink_preamble_bits();
  // Only 142 bits are copied because bits 142..253 belong to the outer word written below.
  std::copy(pre.begin(), pre.begin() + 142, first.bits.begin());
  first.outer_payload = item.payload.empty() ? random_bytes(4, rng) : item.payload;
  if (first.outer_payload.size() != 4) broken_invariant("uplink payload must be 4 bytes");
  first.identifier = item.identifier;
  const auto word = datalink::outer_encode(std::span<const std::uint8_t, 4>(first.outer_payload.data(), 4), item.identifier);
  SlotBits plain{};
  datalink::store_outer_word(plain, word);
  const auto joined = tavel::joined_pn9_sequence();
  // The outer word is laid out in a descrambled slot and scrambled here; only its own range is
  // taken, so the preamble and the random tail survive.
  for (std::size_t p = 142; p < 254; ++p) first.bits[p] = static_cast<std::uint8_t>(plain[p] ^ joined[p]);
  // Link k runs from slot k into slot k + 1, so a burst with 2 links has 3 slots and the last one
  // carries no unit.
  for (std::size_t k = 0; k + 1 < n; ++k) {
    std::vector<std::uint8_t> payload = item.links[k].empty() ? random_bytes(28, rng) : item.links[k];
    if (payload.size() != 28) broken_invariant("link payload must be 28 bytes");
    tavel::write_link_block(tavel::encode_link_block(std::span<const std::uint8_t, 28>(payload.data(), 28)),
                            slots[k].bits, slots[k + 1].bits);
    slots[k].unit = SentUnit{UnitKind::link, std::move(payload)};
  }
  for (SentSlot& s : slots) {
    s.symbols = slot_symbols(s.bits);
    s.slot_type = tavel::slot_type_from_pattern(s.bits);
  }
  return slots;
}

const char* to_string(SlotKind k) {
  switch (k) {
    case SlotKind::idle: return "idle";
    case SlotKind::reference: return "reference";
    case SlotKind::data: return "data";
    case SlotKind::uplink: return "uplink";
  }
  return "?";
}

const char* to_string(UnitKind k) {
  switch (k) {
    case UnitKind::link: return "link";
    case UnitKind::voice: return "voice";
  }
  return "?";
}

// Each block of 64 symbols holds 56 data symbols, so three blocks take 3 * 56 * 2 = 336 bits. The
// sync fields use up no bits: bit 142 is the first after the second sync field (112 + 30) and bit
// 254 the first after the third (224 + 30).
SlotSymbols slot_symbols(const SlotBits& bits) {
  SlotSymbols out{};
  std::size_t bit = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::size_t block = i / 64, k = i % 64;
    if (k >= 15 && k <= 22) {
      out[i] = block < 2 ? tavel::sync_pattern_a[k - 15] : tavel::sync_pattern_b[k - 15];
    } else {
      out[i] = tavel::dibit_symbol(bits[bit], bits[bit + 1]);
      bit += 2;
    }
  }
  return out;
}

const SlotSymbols& idle_slot_symbols() {
  static const SlotSymbols s = [] {
    SlotSymbols r{};
    for (std::size_t i = 0; i < r.size(); ++i) r[i] = static_cast<std::uint8_t>(kIdleSlot[i] - '0');
    return r;
  }();
  return s;
}

std::optional<std::uint16_t> slot_type_field(std::uint8_t type) {
  // A type may have several patterns; the first in table order wins.
  for (const auto& p : tavel::slot_type_patterns) {
    if (p.type == type) return p.field;
  }
  return std::nullopt;
}

void put_slot_type_field(SlotBits& bits, std::uint16_t field) {
  for (std::size_t i = 0; i < 16; ++i) bits[tavel::kSlotTypeFieldBit + i] = static_cast<std::uint8_t>((field >> (15 - i)) & 1u);
}

std::vector<SentSlot> build_downlink(std::span<const SlotItem> items, std::size_t slot_count,
                                     std::uint8_t type_phase, std::mt19937_64& rng) {
  std::vector<SentSlot> slots;
  // A unit that finds no open slot adds two slots at once, so the stream can overshoot by one.
  slots.reserve(slot_count + 1);
  // The last slot whose tail is still free for the next unit (kNone: none).
  constexpr std::size_t kNone = ~std::size_t{0};
  std::size_t open = kNone;

  // Returns an index, which stays valid as the vector grows. The type field is written even if a
  // unit will later overwrite this slot's head; a type without a pattern leaves the random bits
  // there.
  const auto new_data_slot = [&] {
    SentSlot s;
    s.index = slots.size();
    s.kind = SlotKind::data;
    fill_random(s.bits, rng);
    if (const auto f = slot_type_field(static_cast<std::uint8_t>((type_phase + s.index) % 16))) {
      put_slot_type_field(s.bits, *f);
    }
    slots.push_back(s);
    return slots.size() - 1;
  };
  const auto close = [&] { open = kNone; };  // the open slot keeps its random tail

  // Every pass adds at least one slot, so the loop ends. The open slot carries over when the list
  // repeats, so a closing link and an opening link share a slot too.
  for (std::size_t n = 0; slots.size() < slot_count; ++n) {
    if (items.empty()) {
      SentSlot s;
      s.index = slots.size();
      s.kind = SlotKind::idle;
      slots.push_back(s);
      continue;
    }
    const SlotItem& item = items[n % items.size()];
    switch (item.kind) {
      case SlotItem::Kind::idle: {
        close();
        SentSlot s;
        s.index = slots.size();
        s.kind = SlotKind::idle;
        slots.push_back(s);
        break;
      }
      case SlotItem::Kind::reference: {
        close();
        SentSlot s;
        s.index = slots.size();
        s.kind = SlotKind::reference;
        s.reference = item.reference;
        fill_random(s.bits, rng);
        // References count from 1; at() throws for a number outside the table.
        const auto& ref = tavel::reference_bursts().at(static_cast<std::size_t>(item.reference - 1));
        std::copy(ref.begin(), ref.end(), s.bits.begin());
        slots.push_back(s);
        break;
      }
      case SlotItem::Kind::fill:
        // Always starts a fresh slot, leaving any open tail random; the next unit may begin in
        // this slot's tail.
        open = new_data_slot();
        break;
      case SlotItem::Kind::link: {
        // From a closed state, two links in a row take 3 slots: the first ends in slot 1, where
        // the second begins.
        if (open == kNone) open = new_data_slot();
        std::vector<std::uint8_t> payload = item.payload.empty() ? random_bytes(28, rng) : item.payload;
        if (payload.size() != 28) broken_invariant("link payload must be 28 bytes");
        const std::size_t b = new_data_slot();
        tavel::write_link_block(tavel::encode_link_block(std::span<const std::uint8_t, 28>(payload.data(), 28)),
                                slots[open].bits, slots[b].bits);
        // The unit is recorded on the slot it starts in; the payload is moved only after it has
        // been encoded.
        slots[open].unit = SentUnit{UnitKind::link, std::move(payload)};
        open = b;
        break;
      }
      case SlotItem::Kind::voice: {
        if (open == kNone) open = new_data_slot();
        std::vector<std::uint8_t> bits = item.payload.empty() ? random_bits(158, rng) : item.payload;
        if (bits.size() != 158) broken_invariant("voice frame must be 158 bits");
        const std::size_t b = new_data_slot();
        // Both slots must already be filled and numbered, because place_voice keeps the air bits
        // it does not own and derives the type from the later slot's index.
        place_voice(bits, slots[open], slots[b], type_phase, rng);
        slots[open].unit = SentUnit{UnitKind::voice, std::move(bits)};
        open = b;
        break;
      }
      case SlotItem::Kind::uplink:
        broken_invariant("uplink slot on a down channel");  // rejected when the plan is read
    }
  }
  // Drops the overshoot. With slot_count 3, two idles and a link make 4 slots; slot 2 keeps its
  // half of the block, but its unit is cleared below.
  slots.resize(std::min(slots.size(), slot_count));
  for (SentSlot& s : slots) {
    // Idle slots go the other way, from fixed symbols to bits.
    if (s.kind == SlotKind::idle) {
      s.symbols = idle_slot_symbols();
      s.bits = {};
      const auto bits = tavel::symbols_to_bits(s.symbols);
      std::copy(bits.begin(), bits.end(), s.bits.begin());
    } else {
      s.symbols = slot_symbols(s.bits);
    }
    // Read back from the final bits, since a unit's head may have replaced the field written
    // earlier.
    s.slot_type = tavel::slot_type_from_pattern(s.bits);
  }
  // A unit whose later slot was cut off by the end of the stream was not sent.
  if (!slots.empty() && slots.back().unit) slots.back().unit.reset();
  return slots;
}

}  // namespace orvek::txgen
