#include "engine/playback_link.h"

#include <algorithm>

namespace orvek::engine {

PlaybackStatus playback_status(const PlaybackLink& link) {
  PlaybackStatus p;
  if (link.control) {
    const sdr::PlaybackState s = link.control->snapshot();
    p.pos = s.position;
    p.total = s.total;
    p.speed = s.speed;
    p.paused = s.paused;
    p.ended = s.ended && link.decoded_to_end->load();
  }
  p.sample_rate = link.sample_rate;
  p.started_utc = link.started_utc;
  return p;
}

void apply_cu8_command(sdr::PlaybackState& p, const config::Cu8Command& command) {
  using C = config::Cu8Command;
  if (std::holds_alternative<C::Pause>(command.kind)) {
    p.paused = true;
  } else if (std::holds_alternative<C::Resume>(command.kind)) {
    p.paused = false;
    // After the end, resuming plays again from the start; the source clears `ended` when it seeks.
    if (p.ended) {
      p.pending_seek = 0;
      p.position = 0;
    }
  } else if (const auto* seek = std::get_if<C::Seek>(&command.kind)) {
    const std::uint64_t target = std::min(seek->samples, p.total);
    p.position = target;
    p.ended = false;
    p.pending_seek = target;
  } else {
    p.speed = std::get<C::Speed>(command.kind).speed;
  }
}

}  // namespace orvek::engine
