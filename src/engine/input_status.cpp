/*
 * Holds a session's input counters, gain label and automatic gain state, and writes them as JSON.
 * publish replaces label and state under the mutex, report copies everything into an InputReport,
 * and write_json works from such a copy without a lock.
 */
#include "engine/input_status.h"

#include <utility>

#include "engine/json_text.h"

namespace orvek::engine {

std::string_view to_string(UnavailableReason r) {
  switch (r) {
    case UnavailableReason::TunerAgc: return "tuner_agc";
    case UnavailableReason::ServerForbids: return "server_forbids";
    case UnavailableReason::NoGain: return "no_gain";
  }
  // Reached only for a value outside the enumerators.
  return "no_gain";
}

void InputStatus::publish(std::string gain_label, AutoGainState state) {
  std::lock_guard lock(mutex_);
  gain_label_ = std::move(gain_label);
  auto_state_ = state;
}

std::string InputStatus::gain_label() const {
  std::lock_guard lock(mutex_);
  return gain_label_;
}

AutoGainState InputStatus::auto_state() const {
  std::lock_guard lock(mutex_);
  return auto_state_;
}

InputReport InputStatus::report() const {
  InputReport r;
  r.clipped = clipped.load(std::memory_order_relaxed);
  r.samples = samples.load(std::memory_order_relaxed);
  // The counters were loaded before the lock, so they may be slightly older than the label and
  // state, which match each other.
  std::lock_guard lock(mutex_);
  r.gain = gain_label_;
  r.auto_state = auto_state_;
  return r;
}

void write_json(json::Writer& w, const AutoGainState& s) {
  using K = AutoGainState::Kind;
  // Unavailable alone becomes an object, such as {"unavailable":"tuner_agc"}, because it carries a
  // reason; the others are bare strings.
  switch (s.kind) {
    case K::Manual: w.string("manual"); return;
    case K::AtCeiling: w.string("at_ceiling"); return;
    case K::Lowered: w.string("lowered"); return;
    case K::AtFloorClipping: w.string("at_floor_clipping"); return;
    case K::Unavailable:
      w.begin_object();
      w.key("unavailable");
      w.string(to_string(s.reason));
      w.end_object();
      return;
  }
}

void write_json(json::Writer& w, const InputReport& r) {
  w.begin_object();
  w.key("clipped");
  w.u64(r.clipped);
  w.key("samples");
  w.u64(r.samples);
  w.key("gain");
  write_text(w, r.gain);
  w.key("auto");
  write_json(w, r.auto_state);
  w.end_object();
}

}  // namespace orvek::engine
