#pragma once
// The outcome of one voice-tuning preview call: the samples to play and the chain's three meters.

#include <cstdint>
#include <vector>

namespace orvek::app {

struct PreviewResult {
  std::vector<std::int16_t> pcm;
  float input_db = 0;   // JSON key "inputDb"
  float gain_db = 0;    // "gainDb"
  float output_db = 0;  // "outputDb"
  bool operator==(const PreviewResult&) const = default;
};

}  // namespace orvek::app
