#pragma once
// The audio output layer on ALSA. Endpoints are the PCM hints (NAME as identifier, the first DESC line as
// friendly name, IOID absent or "Output" for output); the host is "alsa", so ids read "alsa:NAME". Every device
// is opened non-blocking, so a busy one answers at once instead of holding the caller.

#include <memory>

#include "audio_out/audio_host.h"

namespace orvek::audio_out {

std::unique_ptr<AudioHost> make_alsa_host();

}  // namespace orvek::audio_out
