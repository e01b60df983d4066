#pragma once
// Every channel plan the program knows, from two "presets" folders: the standard one shipped with the program
// (any problem there fails the load) and the user's (a file that cannot be used is skipped with its reason).
// Each file <id>.toml is one preset. Nothing is cached: every load reads both folders again.

#include <expected>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "base/json/builder.h"
#include "base/json/write.h"
#include "config/preset.h"

namespace orvek::config {

// Declaration order is the list's first sort key.
enum class PresetOrigin : std::uint8_t { Standard, User };
std::string_view to_string(PresetOrigin o);

struct Preset {
  std::string id;  // file name without ".toml"
  PresetOrigin origin = PresetOrigin::Standard;
  std::string label;
  std::uint64_t center_hz = 0;
  std::string tables;
  std::vector<Channel> channels;
  bool operator==(const Preset&) const = default;

  PresetBody body() const { return {label, center_hz, tables, channels}; }
};

struct SkippedPreset {
  std::string file;  // file name, or the folder path when the user's folder could not be listed
  std::string reason;
  bool operator==(const SkippedPreset&) const = default;
};

struct PresetList {
  std::vector<Preset> presets;  // standard before user, then by id byte-wise
  std::vector<SkippedPreset> skipped;
  bool operator==(const PresetList&) const = default;
};

// One preset file of a folder: its name and the preset, or why it could not be used.
struct PresetFolderEntry {
  std::string file;
  std::variant<Preset, std::string> result;
};

// The preset files of one folder in byte-wise name order; fails only when the folder cannot be listed.
std::expected<std::vector<PresetFolderEntry>, std::string> load_preset_folder(const std::filesystem::path& folder,
                                                                              PresetOrigin origin);

std::expected<PresetList, std::string> load_presets(const std::filesystem::path& standard_folder,
                                                    const std::filesystem::path& user_folder);

// The message of the preset id rule, shared with the save operation.
inline constexpr std::string_view kBadPresetId = "ID（ファイル名）は小文字の英数字、-、_ で指定してください";

// JSON forms: {"presets": [...], "skipped": [...]}; a preset is "id", "origin", then the body's keys.
void write_json(json::Writer& w, const Preset& p);
void write_json(json::ValueBuilder& w, const Preset& p);
// The two members "presets" and "skipped", into an object the caller has opened (a preset change puts its "id"
// before them).
void write_json_members(json::Writer& w, const PresetList& l);
void write_json_members(json::ValueBuilder& w, const PresetList& l);
void write_json(json::Writer& w, const PresetList& l);
void write_json(json::ValueBuilder& w, const PresetList& l);

}  // namespace orvek::config
