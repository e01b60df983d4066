#pragma once
// The session's decode thread as it stands until the decoding itself runs there: it takes the reader's blocks and
// markers in order and keeps the session's state and playback figures as the decoder will (Running at start, after
// a seek, after the end and at least once a second; decoded_to_end at the end of a recording; the replay clock's
// position), and ends on Stop or when the reader is gone, reporting Idle unless the session is in error.

#include <chrono>

#include "engine/session.h"

namespace orvek::engine {

// How long the thread waits for a block before it looks at its commands again.
inline constexpr std::chrono::milliseconds kDecodeCommandPoll{50};

void drain_decode_thread(DecodeThreadSetup setup);

}  // namespace orvek::engine
