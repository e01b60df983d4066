#pragma once
// Reading the speech a track plays: a RIFF WAVE file of 16-bit PCM, one channel, 8000 samples per second.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace orvek::audio_play {

std::expected<std::vector<std::int16_t>, std::string> read_speech_wav(const std::filesystem::path& path);

}  // namespace orvek::audio_play
