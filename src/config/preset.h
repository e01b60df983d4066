#pragma once
// A preset is a channel plan: the channels one receiver can follow, the centre frequency to tune to, and the
// correspondence-table set whose names apply. These records carry it everywhere; the TOML file form is in
// preset_file.h, the checks in preset_validate.h, the loaded list in preset_library.h.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/builder.h"
#include "base/json/read.h"
#include "base/json/value.h"
#include "base/json/write.h"

namespace orvek::config {

enum class Direction : std::uint8_t { Down, Up };
enum class ChannelKind : std::uint8_t { Data, Common, Voice };

std::string_view to_string(Direction d);
std::string_view to_string(ChannelKind k);

struct Channel {
  std::string id;    // unique within its preset; receivers monitor channels by it
  std::string name;  // display name, also the base of recording file names
  std::uint64_t freq_hz = 0;
  Direction direction = Direction::Down;
  ChannelKind kind = ChannelKind::Data;
  std::optional<std::string> pair;  // id of the partner channel in the same preset
  std::string group;
  bool operator==(const Channel&) const = default;
};

struct PresetBody {
  std::string label;
  std::uint64_t center_hz = 0;
  std::string tables;  // id of the correspondence-table set
  std::vector<Channel> channels;
  bool operator==(const PresetBody&) const = default;
};

// An independent copy of every channel, in order; sessions keep one for their whole life.
std::vector<Channel> clone_channels(std::span<const Channel> channels);

// The file-name form of a channel name: the characters " * / : < > ? \ | and the controls U+0000..U+001F and
// U+007F..U+009F removed, every other white-space character turned into "_". May be empty. Per-channel files and
// learned per-channel data are keyed by it.
std::string channel_file_name(std::string_view name);

// JSON form (preset lists and the replies of preset operations): keys in field order, "pair" always written.
void write_json(json::Writer& w, const Channel& c);
void write_json(json::ValueBuilder& w, const Channel& c);
// The members of a body, written into an object the caller has opened (a preset's object also carries its id).
void write_json_members(json::Writer& w, const PresetBody& b);
void write_json_members(json::ValueBuilder& w, const PresetBody& b);
void write_json(json::Writer& w, const PresetBody& b);
void write_json(json::ValueBuilder& w, const PresetBody& b);

// Reads a body sent by the front end. Unknown keys are ignored; a missing "tables" gives the default set; the
// content rules are left to validate_preset.
json::ReadResult<Channel> read_channel(const json::Value& v, const json::ReadContext& ctx = {});
json::ReadResult<PresetBody> read_preset_body(const json::Value& v, const json::ReadContext& ctx = {});

}  // namespace orvek::config
