#pragma once
// The engine's view of one decoded burst: the names its decode loop, its records and its voice assembly use,
// over the decoder's own record.
//
// The decoder reports its bursts as `tavel::DecodedBurst`; the engine's rules are written for a record with a
// burst kind, hard bits, a slot-type flag, a "not yet settled" flag and a link kind marker. The view maps
// kind = burst_class, hard bits = bits, type known = slot_type present. The decoder reports neither a
// provisional flag nor a link kind marker: the view carries both, as false and as a copy of the kind, so the
// rules that read them stay whole (and testable) should the decoder start reporting them.
//
// The kinds are the decoder's burst classes: tavel::kBurstIdle is a data (or idle) burst, kBurstUsable a voice
// burst, kBurstUnusable one that matched nothing.

#include <cstdint>
#include <span>
#include <utility>

#include "core/tavel/burst.h"

namespace orvek::engine {

struct BurstView {
  tavel::DecodedBurst burst;  // owned: the decode loop moves positions and holds bursts across passes
  bool provisional = false;   // a data burst not yet settled; the decoder never says so
  std::uint8_t link_kind = 0;  // the link result's kind marker; the decoder reports none, so it is the kind

  static BurstView of(tavel::DecodedBurst b) {
    BurstView v;
    v.link_kind = b.burst_class;
    v.burst = std::move(b);
    return v;
  }

  std::uint8_t kind() const { return burst.burst_class; }
  std::span<const std::uint8_t> hard_bits() const { return burst.bits; }
  std::uint64_t position() const { return burst.position; }
  bool type_known() const { return burst.slot_type.has_value(); }
  std::uint8_t slot_type() const { return burst.slot_type.value_or(0); }
};

}  // namespace orvek::engine
