#pragma once
// For the tests that run sessions through an engine: a preset of one data channel, and a decode thread that only
// takes the blocks.

#include <utility>
#include <variant>

#include "config/preset.h"
#include "engine/session.h"

namespace orvek::engine::testing {

// "p": the data channel "d1" at 158.125 MHz with the standard tables.
inline config::Preset one_channel_preset() {
  config::Preset p;
  p.id = "p";
  p.tables = "orv-std";
  config::Channel c;
  c.id = "d1";
  c.name = "データ";
  c.freq_hz = 158'125'000;
  p.channels = {c};
  return p;
}

// A decode thread that takes the blocks and gives their buffers back, publishing nothing: the reader runs at its
// source's pace and the only radio_status events are the engine's own.
inline DecodeMain taking_blocks() {
  return [](DecodeThreadSetup s) {
    for (;;) {
      auto m = s.blocks.recv();
      if (!m) return;
      if (auto* b = std::get_if<sdr::ReaderMessage::Block>(&m->kind)) s.spent->give(std::move(b->samples));
    }
  };
}

}  // namespace orvek::engine::testing
