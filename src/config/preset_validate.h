#pragma once
// Whether a preset's contents may be accepted. Every problem is reported, in a fixed order, with the value as
// written; nothing is changed.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/builder.h"
#include "base/json/write.h"
#include "config/preset.h"

namespace orvek::config {

struct PresetError {
  std::optional<std::size_t> channel;  // index into channels; absent for the preset as a whole
  std::string message;
  bool operator==(const PresetError&) const = default;
};

// The identifier rule of table sets, channel ids and preset ids: one or more bytes of a-z, 0-9, "-", "_".
bool is_valid_id(std::string_view s);

// Highest centre and channel frequency a preset may hold, inclusive.
inline constexpr std::uint64_t kMaxPresetHz = 100'000'000'000ULL;

std::vector<PresetError> validate_preset(const PresetBody& body);

// [{"channel": index or null, "message": text}, ...]
void write_json(json::Writer& w, std::span<const PresetError> errors);
void write_json(json::ValueBuilder& w, std::span<const PresetError> errors);

}  // namespace orvek::config
