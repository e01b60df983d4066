#include "slots.h"

#include <cstdlib>

#include "core/tavel/burst.h"
#include "core/tavel/link_fec.h"

namespace orvek::txgen {
namespace {

constexpr const char* kIdleSlot =
    "0333101201321112330131220102010100003010130102311113013221021203"
    "0330111331223202330131231101220120000302310201203103330123223232"
    "0100103323022120221030322203002212201120203003110232101231220213";

void fill_random(std::span<std::uint8_t> bits, std::mt19937_64& rng) {
  for (auto& b : bits) b = static_cast<std::uint8_t>(rng() & 1u);
}

std::vector<std::uint8_t> random_bytes(std::size_t n, std::mt19937_64& rng) {
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

}  // namespace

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
  for (const auto& p : tavel::slot_type_patterns) {
    if (p.type == type) return p.field;
  }
  return std::nullopt;
}

void put_slot_type_field(SlotBits& bits, std::uint16_t field) {
  for (std::size_t i = 0; i < 16; ++i) bits[tavel::kSlotTypeFieldBit + i] = static_cast<std::uint8_t>((field >> (15 - i)) & 1u);
}

tavel::LinkBits link_unit_bits(std::span<const std::uint8_t, 28> payload) {
  return tavel::link_air_bits(tavel::encode_link_block(payload));
}

std::vector<SentSlot> build_downlink(std::span<const SlotItem> items, std::size_t slot_count,
                                     std::uint8_t type_phase, std::mt19937_64& rng) {
  std::vector<SentSlot> slots;
  slots.reserve(slot_count + 1);
  // The last slot whose tail is still free for the next unit (kNone: none).
  constexpr std::size_t kNone = ~std::size_t{0};
  std::size_t open = kNone;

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
        const auto& ref = tavel::reference_bursts().at(static_cast<std::size_t>(item.reference - 1));
        std::copy(ref.begin(), ref.end(), s.bits.begin());
        slots.push_back(s);
        break;
      }
      case SlotItem::Kind::fill:
        open = new_data_slot();
        break;
      case SlotItem::Kind::link: {
        if (open == kNone) open = new_data_slot();
        std::vector<std::uint8_t> payload = item.payload.empty() ? random_bytes(28, rng) : item.payload;
        if (payload.size() != 28) std::abort();
        const auto air = link_unit_bits(std::span<const std::uint8_t, 28>(payload.data(), 28));
        SentSlot& a = slots[open];
        std::copy(air.begin(), air.begin() + 82, a.bits.begin() + 254);
        a.unit = SentUnit{UnitKind::link, std::move(payload)};
        const std::size_t b = new_data_slot();
        std::copy(air.begin() + 82, air.end(), slots[b].bits.begin());
        open = b;
        break;
      }
      case SlotItem::Kind::voice:
      case SlotItem::Kind::uplink:
        std::abort();  // rejected when the plan is read
    }
  }
  slots.resize(std::min(slots.size(), slot_count));
  for (SentSlot& s : slots) {
    if (s.kind == SlotKind::idle) {
      s.symbols = idle_slot_symbols();
      s.bits = {};
      const auto bits = tavel::symbols_to_bits(s.symbols);
      std::copy(bits.begin(), bits.end(), s.bits.begin());
    } else {
      s.symbols = slot_symbols(s.bits);
    }
    s.slot_type = tavel::slot_type_from_pattern(s.bits);
  }
  // A unit whose later slot was cut off by the end of the stream was not sent.
  if (!slots.empty() && slots.back().unit) slots.back().unit.reset();
  return slots;
}

}  // namespace orvek::txgen
