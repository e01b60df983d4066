#pragma once
// One voice-tuning preview call: the samples the page sends through a named clean-up chain, and the outcome, the
// samples to play and the chain's three meters.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvek::app {

struct PreviewRequest {
  std::string session;  // the chain's name
  bool reset = false;   // start a fresh chain
  std::optional<std::string> channel;  // whose learned gain a fresh chain starts from
  std::vector<std::int16_t> pcm;
  bool bypass = false;  // return the samples unchanged (the chain still runs)
  bool last = false;    // flush the chain's delay and reset it
  bool operator==(const PreviewRequest&) const = default;
};

struct PreviewResult {
  std::vector<std::int16_t> pcm;
  float input_db = 0;   // JSON key "inputDb"
  float gain_db = 0;    // "gainDb"
  float output_db = 0;  // "outputDb"
  bool operator==(const PreviewResult&) const = default;
};

}  // namespace orvek::app
