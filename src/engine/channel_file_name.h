#pragma once
// The file-name form of a channel's name: what the recorders name per-channel files with, and the key under
// which a channel's learned voice gain is kept.

#include <string>
#include <string_view>

namespace orvek::engine {

// Drops " * / : < > ? \ | and the control characters (U+0000-U+001F, U+007F-U+009F); turns every Unicode white
// space into "_"; keeps everything else in order. Bytes that are not valid UTF-8 are kept as they are.
std::string channel_file_name(std::string_view name);

}  // namespace orvek::engine
