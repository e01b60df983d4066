#pragma once
// What a recorded-file session shares about its playback: the file player's control record (which the engine's
// playback commands change and the source obeys), whether the decoder has consumed the end of the recording, the
// recording's rate and start time, and the replay clock.

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "engine/events.h"
#include "engine/replay_clock.h"
#include "sdr/cu8.h"

namespace orvek::engine {

struct PlaybackLink {
  std::optional<std::string> started_utc;  // the recording's start time as its side file gives it
  std::shared_ptr<sdr::Cu8Playback> control = std::make_shared<sdr::Cu8Playback>();
  // Set by the decode thread when it consumes the end marker, cleared when it consumes a seek.
  std::shared_ptr<std::atomic<bool>> decoded_to_end = std::make_shared<std::atomic<bool>>(false);
  double sample_rate = 0.0;  // samples per second of the recording
  std::shared_ptr<ReplayClock> clock;  // absent when the side file gives no start time
};

// The playback part of a radio_status event: the control's figures, "ended" only once the file player reached
// the end and the decoder has consumed the end marker. Holds the control's lock only to copy.
PlaybackStatus playback_status(const PlaybackLink& link);

// A playback command on the control's fields (the caller holds its lock): pause, resume (from the start after
// the end), seek (clamped to the total, clearing the end) or a new speed, which the caller has checked.
void apply_cu8_command(sdr::PlaybackState& p, const config::Cu8Command& command);

}  // namespace orvek::engine
