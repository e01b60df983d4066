/*
 * Holds the desktop's commands as a compile-time table of name, argument keys and way of running,
 * and finds rows by name. A lookup picks a bucket by the name's length and then compares bytes;
 * the buckets are built from the table on first use. A compile-time check ties the table to the
 * length bounds that the bucket array and the lookup rely on. The table is static, so the pointers
 * and spans handed out stay valid for the whole run.
 */
#include "desktop/commands/command_table.h"

#include <array>
#include <cstring>
#include <vector>

namespace orvek::desktop::commands {

namespace {

using T = ArgType;

// Key lists for the table's rows. Some serve several rows, such as kConfig for save_config_cmd and
// apply_config or kId for delete_preset and export_preset, so a change to one changes every
// command that uses it. The third member names the record's type and is given only for record
// keys.
constexpr CommandKey kSerial[] = {{"serial", T::text}};
constexpr CommandKey kSoapyCaps[] = {{"driver", T::text}, {"serial", T::text}, {"args", T::record, "map"}};
constexpr CommandKey kSavePreset[] = {{"id", T::text_or_null}, {"body", T::record, "PresetBody"}};
constexpr CommandKey kId[] = {{"id", T::text}};
constexpr CommandKey kImportText[] = {{"fileName", T::text}, {"text", T::text}, {"overwrite", T::boolean}};
constexpr CommandKey kConfig[] = {{"config", T::record, "AppConfig"}};
// Only radioId has to carry a value; the other three keys are of types that take null.
constexpr CommandKey kApplyPatch[] = {{"radioId", T::text},
                                      {"monitored", T::text_list_or_null},
                                      {"gain", T::record_or_null, "GainConfig"},
                                      {"gainAuto", T::bool_or_null}};
constexpr CommandKey kRadioId[] = {{"radioId", T::text}};
constexpr CommandKey kIqRecording[] = {{"radioId", T::text}, {"on", T::boolean}};
constexpr CommandKey kCu8Control[] = {{"radioId", T::text}, {"command", T::record, "Cu8Command"}};
constexpr CommandKey kVoiceTuning[] = {{"params", T::record, "VoiceTuning"}};
constexpr CommandKey kPreview[] = {{"req", T::record, "PreviewRequest"}};
constexpr CommandKey kReadJsonl[] = {{"name", T::text}, {"offset", T::integer}, {"maxBytes", T::integer}};
constexpr CommandKey kListCalls[] = {{"businessDay", T::text}, {"replay", T::boolean}};
constexpr CommandKey kUpdateMode[] = {{"mode", T::record, "UpdateMode"}};
constexpr CommandKey kUpdateInstall[] = {{"mode", T::record, "UpdateMode"}, {"onEvent", T::event_channel}};
constexpr CommandKey kOutputSelect[] = {{"id", T::text_or_null}};
// The port is typed only as an integer; the table sets no range for it.
constexpr CommandKey kSetWebConsole[] = {{"enabled", T::boolean},
                                         {"port", T::integer},
                                         {"hosts", T::text_list_or_null},
                                         {"auth", T::record_or_null, "AuthChange"}};
constexpr CommandKey kImportPreset[] = {{"path", T::text}, {"overwrite", T::boolean}};
constexpr CommandKey kOnEvent[] = {{"onEvent", T::event_channel}};
constexpr CommandKey kName[] = {{"name", T::text}};
constexpr CommandKey kOn[] = {{"on", T::boolean}};
constexpr CommandKey kGains[] = {{"master", T::number}, {"tracks", T::record, "map of TrackMix"}};
constexpr CommandKey kPush[] = {{"track", T::text}, {"pcm", T::integer_list}};
constexpr CommandKey kTrack[] = {{"track", T::text}};
constexpr CommandKey kBeta[] = {{"beta", T::boolean}};

// Short names for the three ways of running, to keep each row below on one line.
constexpr Runs I = Runs::inline_call;
constexpr Runs K = Runs::task;
constexpr Runs P = Runs::task_pool;

// Names have to be unique: find_command returns the first match, so a second row with the same
// name would never be reached. The order of the rows matters only to callers that walk
// command_table().
constexpr CommandSpec kTable[] = {
    {"list_devices", {}, K},
    {"rtl_gains", kSerial, P},
    {"soapy_status", {}, I},
    {"soapy_caps", kSoapyCaps, P},
    {"get_presets", {}, I},
    {"save_preset", kSavePreset, K},
    {"delete_preset", kId, K},
    {"import_preset_text", kImportText, K},
    {"load_config_cmd", {}, I},
    {"save_config_cmd", kConfig, I},
    {"apply_config", kConfig, P},
    {"apply_patch", kApplyPatch, P},
    {"restart_radio", kRadioId, P},
    {"stop_all", {}, P},
    {"set_iq_recording", kIqRecording, P},
    {"cu8_control", kCu8Control, P},
    {"watch_constellation", {}, I},
    {"states", {}, I},
    {"get_voice_tuning", {}, I},
    {"set_voice_tuning", kVoiceTuning, P},
    {"clear_channel_gains", {}, P},
    {"tuning_preview", kPreview, I},
    {"app_version", {}, I},
    {"list_output_files", {}, P},
    {"read_jsonl", kReadJsonl, P},
    {"list_calls", kListCalls, P},
    {"update_check", kUpdateMode, K},
    {"update_install", kUpdateInstall, K},
    {"audio_output_select", kOutputSelect, P},
    {"set_web_console", kSetWebConsole, P},
    {"web_console", {}, K},
    {"diagnostic_report_copy", {}, K},
    {"diagnostic_report_save", {}, K},
    {"export_preset", kId, K},
    {"import_preset", kImportPreset, K},
    {"pick_cu8_file", {}, K},
    {"pick_output_dir", {}, K},
    {"close_settings", {}, K},
    {"open_settings", {}, K},
    {"subscribe", kOnEvent, K},
    {"read_wav", kName, P},
    {"request_storage_access", {}, I},
    {"audio_outputs", {}, P},
    {"audio_priority", kOn, I},
    {"audio_output_clear", {}, I},
    {"audio_output_gains", kGains, I},
    {"audio_output_push", kPush, I},
    {"audio_output_clear_track", kTrack, I},
    {"set_update_beta", kBeta, I},
    {"update_settings", {}, I},
    {"updater_configured", {}, I},
    {"pick_preset_file", {}, K},
    {"storage_access", {}, I},
};

// A name longer than kLongestName would index past the bucket array, and one shorter than
// kShortestName could never be found because find_command turns it away. Checking here makes such
// a row fail the build; the remedy is to move the bound along with the new name.
consteval bool lengths_in_range() {
  for (const CommandSpec& c : kTable)
    if (c.name.size() < kShortestName || c.name.size() > kLongestName) return false;
  return true;
}
static_assert(lengths_in_range());

// The rows by name length, built once.
using Buckets = std::array<std::vector<const CommandSpec*>, kLongestName + 1>;

// A function-local static, so it is built once, on the first lookup, even when several threads
// arrive together. The array has one place more than kLongestName so that a length can be the
// index directly: "stop_all" and "read_wav", 8 characters each, share bucket 8.
const Buckets& buckets() {
  static const Buckets b = [] {
    Buckets out;
    // The loop variable has to be a reference: its address is kept, and it must be that of the row
    // in kTable, not of a copy that ends with the pass.
    for (const CommandSpec& c : kTable) out[c.name.size()].push_back(&c);
    return out;
  }();
  return b;
}

}  // namespace

// There is no default case, so a compiler can warn when a new enumerator is left out. The return
// after the switch only serves values outside the enumerators.
std::string_view to_string(Runs r) {
  switch (r) {
    case Runs::inline_call: return "inline";
    case Runs::task: return "task";
    case Runs::task_pool: return "task + pool";
  }
  return "inline";
}

// The texts are literals, so the views stay valid without an owner. A value outside the
// enumerators reads as "text".
std::string_view to_string(ArgType t) {
  switch (t) {
    case ArgType::text: return "text";
    case ArgType::text_or_null: return "text or null";
    case ArgType::boolean: return "bool";
    case ArgType::integer: return "integer";
    case ArgType::number: return "number";
    case ArgType::text_list_or_null: return "list of text or null";
    case ArgType::bool_or_null: return "bool or null";
    case ArgType::record: return "record";
    case ArgType::record_or_null: return "record or null";
    case ArgType::integer_list: return "array of integers";
    case ArgType::event_channel: return "event channel";
  }
  return "text";
}

// Tells whether a key of this type may be null: true for "monitored" of apply_patch, false for its
// "radioId". The types that refuse null are listed as well, so that a new one has to be placed on
// one side deliberately; an unlisted value counts as refusing null.
bool is_nullable(ArgType t) {
  switch (t) {
    case ArgType::text_or_null:
    case ArgType::text_list_or_null:
    case ArgType::bool_or_null:
    case ArgType::record_or_null: return true;
    case ArgType::text:
    case ArgType::boolean:
    case ArgType::integer:
    case ArgType::number:
    case ArgType::record:
    case ArgType::integer_list:
    case ArgType::event_channel: return false;
  }
  return false;
}

// A view of the static array, with nothing copied, in the order the rows are written.
std::span<const CommandSpec> command_table() { return kTable; }

// The length test has to come before the bucket is picked, since the length is used as an
// unchecked index.
const CommandSpec* find_command(std::string_view name) {
  if (name.size() < kShortestName || name.size() > kLongestName) return nullptr;
  // All names in a bucket have the length asked for, so comparing that many bytes decides equality
  // and reads past neither name; no terminating zero is needed. Looking up "read_wav" goes to
  // bucket 8, passes over "stop_all" and matches the next entry.
  for (const CommandSpec* c : buckets()[name.size()])
    if (std::memcmp(c->name.data(), name.data(), name.size()) == 0) return c;
  return nullptr;
}

}  // namespace orvek::desktop::commands
