#pragma once
// The state a receiving session's reader thread, decode thread, source callbacks and the engine share, and the one
// road by which each of them reports the session's RadioState: `set_radio_state`, which applies the transition
// rules, logs a real change and publishes a radio_status event.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "engine/events.h"
#include "engine/input_status.h"
#include "engine/playback_link.h"
#include "engine/states.h"

namespace orvek::engine {

// The session's RadioState behind its own mutex; a session starts Opening.
struct RadioStateCell {
  mutable std::mutex mutex;
  RadioState state{RadioState::Opening{}};
};

struct SessionShared {
  std::string radio_id;
  std::optional<PlaybackLink> playback;  // only for a recorded-file source
  // Sending touches only the channel, which is safe from any thread; mutable so a report through a const share
  // can publish.
  mutable EngineEventSender events;
  std::shared_ptr<RadioStateCell> state = std::make_shared<RadioStateCell>();
  // IQ blocks the reader dropped because the block queue was full.
  std::shared_ptr<std::atomic<std::uint64_t>> dropped = std::make_shared<std::atomic<std::uint64_t>>(0);
  // The source's own loss count as the reader last read it.
  std::shared_ptr<std::atomic<std::uint64_t>> overflow = std::make_shared<std::atomic<std::uint64_t>>(0);
  // Set by the reconnect callback while the source reconnects.
  std::shared_ptr<std::atomic<bool>> reconnecting = std::make_shared<std::atomic<bool>>(false);
  // Fill of the block queue (0 to 1), written by the decode thread.
  std::shared_ptr<std::atomic<float>> queue_fill = std::make_shared<std::atomic<float>>(0.0f);
  std::shared_ptr<InputStatus> input = std::make_shared<InputStatus>();

  // A new session's shared state: Opening, counters 0, input "—" / "manual" / NaN dB.
  SessionShared(std::string radio_id, EngineEventSender events, std::optional<PlaybackLink> playback = std::nullopt);

  // Copies the texts and plain values, shares every other member (the event sender is cloned).
  SessionShared clone() const { return *this; }
};

// Applies the transition rules and publishes:
// - an Error is replaced only by another Error;
// - only_if_active: nothing happens unless the session is Opening, Running or Reconnecting;
// - a Running report while reconnecting (flag set, state Reconnecting, only_if_active false) keeps Reconnecting
//   with its message;
// - a real change writes one log line; every report that passes the rules publishes a radio_status event.
// The event is published while the state lock is still held, so events leave in the order the states were
// stored and the last event always shows the stored state. The send never blocks.
void set_radio_state(const SessionShared& shared, RadioState next, float queue_fill, bool only_if_active);

// A copy of the current state.
RadioState read_radio_state(const RadioStateCell& cell);

// Builds and publishes one radio_status event with `state` and the session's current counters (and playback).
// Takes no state lock: the playback control calls it while holding that lock.
void emit_radio_status(const SessionShared& shared, const RadioState& state, float queue_fill);

}  // namespace orvek::engine
