/*
 * Builds the preset list from the standard folder and then the user's. load_preset_folder turns
 * each file into a preset or a reason, without judging how serious a failure is; load_presets
 * decides that, ending the load for a standard file and recording a skip for a user one. A usable
 * user preset replaces the standard one with the same id. The emit templates produce the JSON for
 * both kinds of writer, so the two forms cannot drift apart.
 */
#include "config/preset_library.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "base/json/parse.h"
#include "base/read_file.h"
#include "config/preset_file.h"
#include "config/preset_validate.h"

namespace orvek::config {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSuffix = ".toml";

template <typename W>
void emit(W& w, const Preset& p) {
  w.begin_object();
  w.key("id");
  w.string(p.id);
  w.key("origin");
  w.string(to_string(p.origin));
  // body() returns a copy, channels included, which lives until this call ends.
  write_json_members(w, p.body());
  w.end_object();
}

template <typename W>
void emit_members(W& w, const PresetList& l) {
  w.key("presets");
  w.begin_array();
  for (const Preset& p : l.presets) emit(w, p);
  w.end_array();
  w.key("skipped");
  w.begin_array();
  for (const SkippedPreset& s : l.skipped) {
    w.begin_object();
    w.key("file");
    w.string(s.file);
    w.key("reason");
    w.string(s.reason);
    w.end_object();
  }
  w.end_array();
}

template <typename W>
void emit(W& w, const PresetList& l) {
  w.begin_object();
  emit_members(w, l);
  w.end_object();
}

}  // namespace

std::string_view to_string(PresetOrigin o) {
  switch (o) {
    case PresetOrigin::Standard: return "standard";
    case PresetOrigin::User: return "user";
  }
  return "standard";
}

std::expected<std::vector<PresetFolderEntry>, std::string> load_preset_folder(const fs::path& folder,
                                                                              PresetOrigin origin) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::unexpected(fmt::format("{}: {}", folder.string(), ec.message()));

  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(fmt::format("{}: {}", folder.string(), ec.message()));
    std::error_code sec;
    // Uses its own error code, so an entry whose status cannot be read, such as a broken link, is
    // passed over without failing the listing.
    const auto st = fs::status(it->path(), sec);  // follows links
    if (sec || !fs::is_regular_file(st)) continue;
    std::string name = it->path().filename().native();
    // Entries that fail this test leave no trace in the result, not even a reason. The suffix
    // match is case-sensitive, so "a.TOML" is passed over.
    if (!json::valid_utf8(name) || !name.ends_with(kSuffix)) continue;
    names.push_back(std::move(name));
  }
  // A failed increment makes the iterator equal to end, which leaves the loop before the test
  // inside it runs; the error is caught here.
  if (ec) return std::unexpected(fmt::format("{}: {}", folder.string(), ec.message()));
  // Directory order is unspecified; sorting also fixes which bad standard file load_presets
  // reports first.
  std::sort(names.begin(), names.end());  // char_traits<char> compares as unsigned bytes

  std::vector<PresetFolderEntry> entries;
  entries.reserve(names.size());
  for (std::string& name : names) {
    // Taken before `name` is moved into the entry. "vhf-a.toml" gives "vhf-a", and a file named
    // just ".toml" gives an empty id, which is_valid_id refuses.
    const std::string id = name.substr(0, name.size() - kSuffix.size());
    PresetFolderEntry e{std::move(name), std::string()};
    if (!is_valid_id(id)) {
      e.result = std::string(kBadPresetId);
    } else if (auto text = read_text_file(folder / e.file); !text) {
      e.result = std::move(text.error());
    } else if (auto body = parse_preset_file(*text); !body) {
      e.result = std::move(body.error());
    } else {
      e.result = Preset{id, origin, std::move(body->label), body->center_hz, std::move(body->tables),
                        std::move(body->channels)};
    }
    entries.push_back(std::move(e));
  }
  return entries;
}

std::expected<PresetList, std::string> load_presets(const fs::path& standard_folder, const fs::path& user_folder) {
  auto standard = load_preset_folder(standard_folder, PresetOrigin::Standard);
  if (!standard) return std::unexpected(std::move(standard.error()));

  PresetList list;
  for (PresetFolderEntry& e : *standard) {
    if (auto* reason = std::get_if<std::string>(&e.result))
      return std::unexpected(fmt::format("{}: {}", (standard_folder / e.file).string(), *reason));
    list.presets.push_back(std::move(std::get<Preset>(e.result)));
  }
  // Checked before the user's folder is read, so user presets cannot make up for an empty standard
  // folder.
  if (list.presets.empty()) return std::unexpected(fmt::format("{}: プリセットがありません", standard_folder.string()));

  std::error_code ec;
  // A user folder that does not exist or is not a directory simply means no user presets; nothing
  // is added to `skipped`.
  if (fs::is_directory(fs::status(user_folder, ec)) && !ec) {
    auto user = load_preset_folder(user_folder, PresetOrigin::User);
    if (!user) {
      list.skipped.push_back({user_folder.string(), std::move(user.error())});
    } else {
      for (PresetFolderEntry& e : *user) {
        if (auto* reason = std::get_if<std::string>(&e.result)) {
          // Since the loop goes on before the replacement below, a broken user file leaves the
          // standard preset of the same id in place.
          list.skipped.push_back({std::move(e.file), std::move(*reason)});
          continue;
        }
        Preset& p = std::get<Preset>(e.result);
        std::erase_if(list.presets, [&](const Preset& q) { return q.id == p.id; });
        list.presets.push_back(std::move(p));
      }
    }
  }

  // Replacements were appended at the end. Standard a and c with user b and c end up as standard
  // a, user b, user c.
  std::stable_sort(list.presets.begin(), list.presets.end(), [](const Preset& a, const Preset& b) {
    if (a.origin != b.origin) return a.origin < b.origin;
    return a.id < b.id;
  });
  return list;
}

void write_json(json::Writer& w, const Preset& p) { emit(w, p); }
void write_json(json::ValueBuilder& w, const Preset& p) { emit(w, p); }
void write_json_members(json::Writer& w, const PresetList& l) { emit_members(w, l); }
void write_json_members(json::ValueBuilder& w, const PresetList& l) { emit_members(w, l); }
void write_json(json::Writer& w, const PresetList& l) { emit(w, l); }
void write_json(json::ValueBuilder& w, const PresetList& l) { emit(w, l); }

}  // namespace orvek::config
