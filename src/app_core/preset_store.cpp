// The preset store's operations (declared in state.h): saving, deleting, importing and reading the preset files,
// each followed by a reload of both folders and, once that worked, "presets_changed".

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "app_core/state.h"
#include "base/atomic_file.h"
#include "base/os_error.h"
#include "base/read_file.h"
#include "base/unicode.h"
#include "config/preset_file.h"

namespace orvek::app::state {

namespace fs = std::filesystem;
using config::PresetBody;
using config::PresetError;
using config::PresetList;
using config::PresetOrigin;

namespace {

// Gives a pointer into the list itself, or null for an unknown id. It is usable only while that
// list stays in place: a reload replaces the slot's content, so no caller may use the pointer
// after one.
const config::Preset* find_preset(const PresetList& list, std::string_view id) {
  auto it = std::find_if(list.presets.begin(), list.presets.end(), [&](const config::Preset& p) { return p.id == id; });
  return it == list.presets.end() ? nullptr : &*it;
}

// fmt::runtime puts off the check of the format text to run time, so a malformed kPresetNotFound
// would throw here instead of stopping the build.
std::string not_found(std::string_view id) { return fmt::format(fmt::runtime(kPresetNotFound), id); }

// The extension is appended as text, not swapped in, so an id with a dot keeps it: "a.b" gives
// "a.b.toml". The id is not checked here.
fs::path preset_path(const fs::path& folder, std::string_view id) { return folder / (std::string(id) + ".toml"); }

std::string path_error(const fs::path& path, std::string_view why) { return fmt::format("{}: {}", path.string(), why); }

// The user folder with its parents, then the file through a temporary file and a rename.
std::expected<void, std::string> write_user_preset(const fs::path& folder, const fs::path& path, std::string_view text) {
  // Folders that already exist are no error. A failure to create them is reported against the
  // preset file's path, not the folder's.
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(path_error(path, os_error_text(ec.value())));
  if (auto written = write_file_atomic(path, text); !written) return std::unexpected(path_error(path, written.error()));
  return {};
}

// The bytes come back as stored, with no check that they are text; export_preset_text makes that
// check itself.
std::expected<std::string, std::string> read_bytes(const fs::path& path) {
  auto bytes = read_file_bytes(path);
  if (!bytes) return std::unexpected(path_error(path, read_error_os_text(bytes.error())));
  return std::move(*bytes);
}

// Where the text stops being UTF-8, told as a decoder tells it: the length of the broken sequence (its bytes that
// could still start one well-formed sequence) or that the text ends inside one. Nothing when it is well-formed.
std::optional<std::string> utf8_error(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (auto cp = decode_utf8(s, i)) {
      i += cp->length;
      continue;
    }
    // Only a broken sequence gets here. The lead byte sets how many bytes were due; one that can
    // start nothing, such as 0xFF, keeps want at 1 and is reported as a sequence of 1 byte.
    const auto lead = static_cast<unsigned char>(s[i]);
    std::size_t want = 1;
    unsigned char lo = 0x80, hi = 0xBF;  // the second byte's range
    if (lead >= 0xC2 && lead <= 0xDF) {
      want = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      want = 3;
      // The narrowed second-byte ranges exclude overlong forms (after E0 and F0), surrogates
      // (after ED) and values above U+10FFFF (after F4). E0 80 therefore breaks at its second byte
      // and counts as 1 byte.
      if (lead == 0xE0) lo = 0xA0;
      if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      want = 4;
      if (lead == 0xF0) lo = 0x90;
      if (lead == 0xF4) hi = 0x8F;
    }
    // Counts the bytes that still fit. At index 0, E3 81 at the end of the text is "incomplete",
    // while E3 81 41 stops at 41 with n = 2 and is "invalid utf-8 sequence of 2 bytes from index
    // 0".
    std::size_t n = 1;
    for (; n < want; ++n) {
      if (i + n == s.size()) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
      const auto b = static_cast<unsigned char>(s[i + n]);
      if (b < (n == 1 ? lo : 0x80) || b > (n == 1 ? hi : 0xBF)) break;
    }
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", n, i);
  }
  return std::nullopt;
}

// Sends the event only after the reload worked; the lock is still held, so a listener that reads the list waits
// for this operation to end.
template <class E>
std::expected<PresetList, E> reload_and_announce(AppState& state, PresetSlot& slot, E (*fail)(std::string)) {
  // By now the file on disk has already changed. When the reload fails that change stays, the slot
  // holds the failure, and no event is sent.
  auto list = reload_presets(state, slot);
  if (!list) return std::unexpected(fail(std::move(list.error())));
  state.send_event(AppEvent::PresetsChanged);
  return std::move(*list);
}

// These three turn a reload's failure text into the error type of the calling operation. They are
// passed to reload_and_announce as function pointers, which is why even the unchanged text needs a
// function.
std::vector<PresetError> store_error(std::string text) { return {PresetError{std::nullopt, std::move(text)}}; }
std::string plain_error(std::string text) { return text; }
ImportError invalid(std::string text) { return ImportError{ImportError::Invalid{std::move(text)}}; }

// Expects the caller to hold the preset lock. The id must be in the loaded list, and its origin
// there decides which of the two folders is read.
std::expected<std::string, std::string> read_locked(AppState& state, const PresetSlot& slot, std::string_view id) {
  if (!slot) return std::unexpected(slot.error());
  const config::Preset* p = find_preset(*slot, id);
  if (p == nullptr) return std::unexpected(not_found(id));
  const fs::path& folder = p->origin == PresetOrigin::Standard ? state.builtin_presets_dir() : state.user_presets_dir();
  return read_bytes(preset_path(folder, id));
}

}  // namespace

// Builds an id from the label's ASCII letters and digits, lowercased, then numbers it until it is
// free. "Air Band 2" gives "user-airband2", or "user-airband2-2" when that is taken; a label with
// no such characters gives "user-preset".
std::string new_preset_id(std::string_view label, const PresetList& list) {
  std::string kept;
  for (char c : label) {
    if (c >= 'A' && c <= 'Z') kept += static_cast<char>(c - 'A' + 'a');
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) kept += c;
  }
  const std::string first = kept.empty() ? std::string("user-preset") : "user-" + kept;

  std::set<std::string, std::less<>> taken;
  for (const config::Preset& p : list.presets) taken.insert(p.id);
  // Files the load skipped are in no preset entry but still occupy their names. Without them a new
  // preset could be given the id of such a file and replace it.
  for (const config::SkippedPreset& s : list.skipped) {
    std::string_view name = s.file;
    if (name.ends_with(".toml")) name.remove_suffix(5);
    taken.emplace(name);
  }
  std::string candidate = first;
  for (unsigned n = 2; taken.contains(candidate); ++n) candidate = fmt::format("{}-{}", first, n);
  return candidate;
}

// Derives the id from the uploaded file's name: "dir\My Set.v2.toml" has the stem "My Set.v2" and
// becomes "mysetv2". Unlike new_preset_id it never numbers the id, so a clash with a user preset
// is left for the import to settle.
std::string import_preset_id(std::string_view file_name, const PresetList& list) {
  // The last component, "/" and "\\" both separating; trailing separators and "." components do not count.
  std::string_view component;
  std::size_t end = file_name.size();
  // Walks backwards one component at a time. For "a/b.toml/./" it passes the empty part and ".",
  // then stops at "b.toml". A name made only of separators leaves the component empty.
  while (end > 0) {
    const std::size_t sep = file_name.find_last_of("/\\", end - 1);
    const std::size_t begin = sep == std::string_view::npos ? 0 : sep + 1;
    const std::string_view part = file_name.substr(begin, end - begin);
    if (!part.empty() && part != ".") {
      component = part;
      break;
    }
    if (sep == std::string_view::npos) break;
    end = sep;
  }
  // The stem: before the last ".", unless nothing comes before it (".toml" is its own stem, as is "..").
  std::string_view stem = component;
  if (const std::size_t dot = component.rfind('.'); dot != std::string_view::npos && dot > 0 && component != "..")
    stem = component.substr(0, dot);

  std::string id;
  // Replacement characters for broken UTF-8 are not ASCII, so the filter drops them with
  // everything else outside letters, digits, "-" and "_".
  for (char c : utf8_lossy(stem)) {
    if (c >= 'A' && c <= 'Z') id += static_cast<char>(c - 'A' + 'a');
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_') id += c;
  }
  if (id.empty()) id = "user-preset";
  // A standard preset's id is never reused for an import; the file gets a "user-" name beside it.
  // A user preset's id is kept, so that importing again can overwrite it.
  if (const config::Preset* p = find_preset(list, id); p != nullptr && p->origin == PresetOrigin::Standard)
    id = "user-" + id;
  return id;
}

// Replaces the slot even on failure, so later operations see the error text instead of an outdated
// list. The engine is then not told and keeps the list it had.
std::expected<PresetList, std::string> reload_presets(AppState& state, PresetSlot& slot) {
  slot = config::load_presets(state.builtin_presets_dir(), state.user_presets_dir());
  if (!slot) return std::unexpected(slot.error());
  // The engine gets its own immutable copy, so later changes to the slot cannot reach it. The
  // callers here already hold the preset lock, so the order is preset lock first, engine lock
  // second.
  auto shared = std::make_shared<const PresetList>(*slot);
  state.engine()->with([&](engine::Engine& e, EngineCalls& calls) { calls.set_presets(e, std::move(shared)); });
  return *slot;
}

// With an id it rewrites that existing user preset; without one it creates a preset named after
// the label. Every check and the rendering come before the write, so a refused preset leaves the
// files untouched.
std::expected<SavedPreset, std::vector<PresetError>> save_preset(AppState& state, const std::optional<std::string>& id,
                                                                  const PresetBody& body) {
  return state.with_presets([&](PresetSlot& slot) -> std::expected<SavedPreset, std::vector<PresetError>> {
    if (!slot) return std::unexpected(store_error(slot.error()));
    std::string chosen;
    if (id) {
      const config::Preset* p = find_preset(*slot, *id);
      if (p == nullptr) return std::unexpected(store_error(not_found(*id)));
      if (p->origin == PresetOrigin::Standard) return std::unexpected(store_error(std::string(kStandardPresetReadOnly)));
      chosen = *id;
    } else {
      chosen = new_preset_id(body.label, *slot);
    }
    if (!config::is_valid_id(chosen)) return std::unexpected(store_error(std::string(config::kBadPresetId)));
    if (auto problems = config::validate_preset(body); !problems.empty()) return std::unexpected(std::move(problems));
    auto text = config::render_preset_file(body);
    if (!text) return std::unexpected(store_error(fmt::format("TOML にできません: {}", text.error())));
    const fs::path& folder = state.user_presets_dir();
    if (auto written = write_user_preset(folder, preset_path(folder, chosen), *text); !written)
      return std::unexpected(store_error(std::move(written.error())));
    auto list = reload_and_announce(state, slot, &store_error);
    if (!list) return std::unexpected(std::move(list.error()));
    return SavedPreset{std::move(chosen), std::move(*list)};
  });
}

std::expected<PresetList, std::string> delete_preset(AppState& state, std::string_view id) {
  return state.with_presets([&](PresetSlot& slot) -> std::expected<PresetList, std::string> {
    if (!slot) return std::unexpected(slot.error());
    const config::Preset* p = find_preset(*slot, id);
    if (p == nullptr) return std::unexpected(not_found(id));
    if (p->origin == PresetOrigin::Standard) return std::unexpected(std::string(kStandardPresetReadOnly));

    // Only the saved file counts: a running receiver that differs from it is not asked.
    const config::AppConfig saved = load_config_file(state.config_path(), slot);
    // Each name once, in byte order, so the message does not depend on the order of the file.
    std::set<std::string> names;
    for (const config::RadioConfig& r : saved.radios)
      if (r.preset == id) names.insert(r.label.empty() ? r.id : r.label);
    if (!names.empty())
      return std::unexpected(fmt::format("無線機「{}」が使っているので削除できません", fmt::join(names, "、")));

    // The id is about to become a file name, so its form is checked before anything is unlinked.
    if (!config::is_valid_id(id)) return std::unexpected(std::string(config::kBadPresetId));
    const fs::path path = preset_path(state.user_presets_dir(), id);
    if (::unlink(path.c_str()) != 0) return std::unexpected(path_error(path, os_error_text(errno)));
    return reload_and_announce(state, slot, &plain_error);
  });
}

std::expected<SavedPreset, ImportError> import_preset_text(AppState& state, std::string_view file_name,
                                                           std::string_view text, bool overwrite) {
  return state.with_presets([&](PresetSlot& slot) -> std::expected<SavedPreset, ImportError> {
    if (!slot) return std::unexpected(invalid(slot.error()));
    // Only a check: the file written is the given text, comments and layout included.
    if (auto parsed = config::parse_preset_file(text); !parsed) return std::unexpected(invalid(std::move(parsed.error())));
    std::string id = import_preset_id(file_name, *slot);
    const fs::path& folder = state.user_presets_dir();
    const fs::path path = preset_path(folder, id);
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link also counts as existing. So does a
    // path that cannot be examined: only a certain "not found" lets the import go on without
    // overwrite.
    if (!overwrite && fs::symlink_status(path, ec).type() != fs::file_type::not_found)
      return std::unexpected(ImportError{ImportError::Exists{std::move(id)}});
    if (auto written = write_user_preset(folder, path, text); !written)
      return std::unexpected(invalid(std::move(written.error())));
    auto list = reload_and_announce(state, slot, &invalid);
    if (!list) return std::unexpected(std::move(list.error()));
    return SavedPreset{std::move(id), std::move(*list)};
  });
}

std::expected<std::string, std::string> read_preset_file(AppState& state, std::string_view id) {
  return state.with_presets([&](PresetSlot& slot) { return read_locked(state, slot, id); });
}

// The preset lock is held only for the read; the UTF-8 check works on the copy afterwards. Text
// that is not well-formed is refused with the position of the break rather than repaired.
std::expected<ExportedPreset, std::string> export_preset_text(AppState& state, std::string_view id) {
  auto bytes = read_preset_file(state, id);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (auto bad = utf8_error(*bytes)) return std::unexpected(fmt::format("{}.toml: {}", id, *bad));
  return ExportedPreset{std::string(id) + ".toml", std::move(*bytes)};
}

}  // namespace orvek::app::state
