#pragma once
// The file-name form of a channel's name: what the recorders name per-channel files with, and the key under
// which a channel's learned voice gain is kept. Defined with the preset records, whose checks need it too.

#include "config/preset.h"

namespace orvek::engine {

using config::channel_file_name;

// The name the recorders know it by.
inline std::string file_name_safe(std::string_view text) { return channel_file_name(text); }

}  // namespace orvek::engine
