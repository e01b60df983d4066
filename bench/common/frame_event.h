#pragma once
// A frame event as the decode loop fills one (slot, FEC figures, 336 bits of hex): the bulk of the decoded
// traffic, shared by the event-writing benchmarks.

#include <random>
#include <utility>
#include <vector>

#include "engine/events.h"

namespace orvek::bench {

inline engine::FrameRecord frame_record() {
  using namespace orvek::engine;
  std::mt19937 rng(7);
  std::vector<std::uint8_t> bits(336);
  for (auto& b : bits) b = static_cast<std::uint8_t>(rng() & 1u);
  FrameRecord r;
  r.ts = "2024-05-01T12:34:56.789+09:00";
  r.radio = "radio-1";
  r.ch = "down-03";
  r.dir = config::Direction::Down;
  r.freq_hz = 280'012'500;
  r.si = 1'234'567'890;
  r.kind = FrameKind::Data;
  r.slot = 5;
  r.subframes = {0, 0, 1};
  r.midamble = 0.9583333f;
  r.gridlock = 0.87654f;
  r.amp_ratio = 1.0312f;
  r.timing_off = 0;
  r.code_ok = true;
  r.corrected = 2;
  r.fec_bits = 3;
  r.raw_hex = raw_hex(bits);
  r.payload_hex = payload_hex(bits);
  return r;
}

inline engine::EngineEvent frame_event() { return engine::FrameEvent{"radio-1", "down-03", frame_record()}; }

}  // namespace orvek::bench
