#pragma once
// Small bursts and candidates for the rescue passes: random bit vectors with a chosen slot-type field or short
// link field, candidates with given symbols and sync counts.

#include <cstdint>
#include <random>
#include <span>
#include <vector>

#include "core/tavel/burst.h"
#include "core/tavel/codes/descramble.h"
#include "core/tavel/demod/framesync.h"
#include "core/tavel/codes/scramble.h"
#include "core/tavel/slots/slot_candidates.h"
#include "core/tavel/slots/slot_decoder.h"
#include "txgen/slots.h"

namespace orvek::tavel::testing {

// Random bits are ~140 bits from every reference burst and carry no slot pattern (checked by the callers that
// need it).
inline std::vector<std::uint8_t> random_slot_bits(unsigned seed, std::size_t n = kSlotBits) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> b(n);
  for (auto& v : b) v = static_cast<std::uint8_t>(rng() & 1);
  return b;
}

inline void put_field(std::vector<std::uint8_t>& bits, std::uint16_t field) {
  for (std::size_t k = 0; k < kSlotTypeFieldBits; ++k)
    bits[kSlotTypeFieldBit + k] = static_cast<std::uint8_t>((field >> (15 - k)) & 1);
}

inline void put_field(std::vector<std::uint8_t>& bits, std::span<const std::uint8_t> field16) {
  std::copy(field16.begin(), field16.end(), bits.begin() + kSlotTypeFieldBit);
}

// Bits whose slot-type field is the first fixed pattern of `type`.
inline std::vector<std::uint8_t> typed_bits(std::uint8_t type, unsigned seed) {
  auto b = random_slot_bits(seed);
  put_field(b, *txgen::slot_type_field(type));
  return b;
}

// Raw bits whose short link field holds `message`, with `errors` byte errors in it.
inline std::vector<std::uint8_t> short_link_bits_with(unsigned seed, std::array<std::uint8_t, 6> message,
                                                      unsigned errors) {
  auto b = random_slot_bits(seed);
  const auto field = txgen::short_link_field(message);
  const auto joined = joined_pn9_sequence();
  for (std::size_t i = 0; i < field.size(); ++i) b[142 + i] = field[i] ^ joined[142 + i];
  for (unsigned e = 0; e < errors; ++e) b[142 + 8 * (2 * e + 1)] ^= 1;
  return b;
}

inline DecodedBurst make_burst(std::uint64_t position, std::vector<std::uint8_t> bits, std::uint8_t cls,
                               float midamble = 0.5f) {
  DecodedBurst b;
  b.position = position;
  set_burst_bits(b, std::move(bits));
  b.burst_class = cls;
  b.midamble = midamble;
  b.subframes = {1, 0, 0};
  b.timing_off = 3;
  return b;
}

inline SlotCandidate make_candidate(std::vector<std::uint8_t> bits, std::uint64_t sync,
                                    std::vector<std::uint8_t> symbols = {}) {
  SlotCandidate c;
  c.symbols = std::move(symbols);
  c.bits = std::move(bits);
  c.sync_source = GivenSync{sync};
  c.sync_matches = sync;
  return c;
}

inline std::vector<std::uint8_t> idle_symbols_with(std::size_t differences, bool in_sync = false) {
  std::vector<std::uint8_t> s(idle_slot_pattern.begin(), idle_slot_pattern.end());
  std::size_t done = 0;
  for (std::size_t k = 0; k < s.size() && done < differences; ++k) {
    const bool sync = k % 64 >= 15 && k % 64 <= 22;
    if (sync != in_sync) continue;
    s[k] = static_cast<std::uint8_t>((s[k] + 1) & 3);
    ++done;
  }
  return s;
}

// The burst decoder's per-burst inputs of a slot decoder call, one entry per added burst.
struct SlotDecoderInputs {
  std::vector<DecodedBurst> bursts;
  std::vector<std::uint8_t> linked;
  std::vector<std::optional<float>> timing;
  std::vector<std::uint64_t> max_sync;
  std::vector<std::vector<BurstCandidate>> stored;

  std::size_t add(DecodedBurst b, std::optional<float> t, bool is_linked, std::uint64_t max_score) {
    bursts.push_back(std::move(b));
    linked.push_back(is_linked);
    timing.push_back(t);
    max_sync.push_back(max_score);
    stored.emplace_back();
    return bursts.size() - 1;
  }
  SlotDecodeArgs args(const SlotReceivers& rx) {
    SlotDecodeArgs a;
    a.bursts = bursts;
    a.linked = linked;
    a.best_timing = timing;
    a.max_sync_score = max_sync;
    a.burst_candidates = stored;
    a.receivers = &rx;
    return a;
  }
};

}  // namespace orvek::tavel::testing
