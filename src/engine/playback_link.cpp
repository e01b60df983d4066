#include "engine/playback_link.h"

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

}  // namespace orvek::engine
