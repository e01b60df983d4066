/*
 * Turns JSON values into typed command arguments and back, with a reader and a writer for each
 * form. The header's Form constants pair them by function pointer, and its field lists call them
 * through those pairs. Readers return a ReadError instead of throwing, and the ReadContext is
 * passed down because it decides how a null is named in the error text. Records that belong to the
 * configuration or the voice tuning are handed to those modules; the preview request is read and
 * written field by field here.
 */
#include "commands/params.h"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "config/read.h"
#include "config/write.h"
#include "engine/voice_tuning.h"

namespace orvek::commands {

using json::ReadContext;
using json::ReadResult;
using json::Value;

// There is no default case, so a compiler can warn when a new form has no name here; the last
// return only serves values outside the enumeration.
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

// read_key uses this for an absent key whose form does not take null, for example "command
// restart_radio missing required key radioId".
std::string missing_key_text(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

// The key comes before the command here, the reverse of missing_key_text. All the parameters are
// string views, so swapped arguments would still compile.
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view error) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, error);
}

// write_path_kind writes these names and read_path_kind accepts those in kPathKindNames, so the
// two must stay alike.
std::string_view to_string(PathKind k) {
  switch (k) {
    case PathKind::Dir: return "dir";
    case PathKind::Cu8: return "cu8";
  }
  return "dir";
}

namespace {

using Err = std::optional<json::ReadError>;

// The position matters: read_path_kind takes index 0 as Dir.
constexpr std::array<std::string_view, 2> kPathKindNames = {"dir", "cu8"};

// "channel" may be left out of the object form; by position every element must be there.
constexpr json::FieldSpec kPreviewObjectFields[] = {{"session", true}, {"reset", true}, {"channel", false},
                                                    {"pcm", true},     {"bypass", true}, {"last", true}};
// The order must match the object list above, because read_preview_request picks the member by
// index for both. Only the flag of "channel" differs.
constexpr json::FieldSpec kPreviewArrayFields[] = {{"session", true}, {"reset", true}, {"channel", true},
                                                   {"pcm", true},     {"bypass", true}, {"last", true}};

// Null and an absent key both leave an optional field without a value.
template <typename T, typename F>
ReadResult<std::optional<T>> optional_of(const Value& v, F&& read) {
  // Null is settled before `read` is called, so the inner reader handles just the plain form and
  // its error passes through unchanged.
  if (v.is_null()) return std::optional<T>();
  ReadResult<T> r = read(v);
  if (!r) return std::unexpected(std::move(r.error()));
  return std::optional<T>(std::move(*r));
}

}  // namespace

namespace forms {

ReadResult<std::string> read_text(const Value& v, const ReadContext& ctx) { return json::read_string(v, ctx); }
ReadResult<std::optional<std::string>> read_optional_text(const Value& v, const ReadContext& ctx) {
  return json::read_optional_string(v, ctx);
}
ReadResult<bool> read_boolean(const Value& v, const ReadContext& ctx) { return json::read_bool(v, ctx); }
ReadResult<std::uint64_t> read_integer(const Value& v, const ReadContext& ctx) { return json::read_u64(v, ctx); }
ReadResult<std::optional<std::vector<std::string>>> read_optional_texts(const Value& v, const ReadContext& ctx) {
  // Null stands for the whole list only; the elements go through the plain text reader.
  return optional_of<std::vector<std::string>>(v, [&](const Value& l) {
    return json::read_list<std::string>(l, ctx, [&](const Value& e) { return json::read_string(e, ctx); });
  });
}
// Three outcomes stay apart: true, false, and no value for null. A command such as apply_patch
// needs the third to leave a setting alone.
ReadResult<std::optional<bool>> read_optional_boolean(const Value& v, const ReadContext& ctx) {
  return optional_of<bool>(v, [&](const Value& b) { return json::read_bool(b, ctx); });
}
// This and the record readers below only forward, so a field changed in the config or engine
// reader changes what the commands accept.
ReadResult<std::map<std::string, std::string>> read_text_map(const Value& v, const ReadContext& ctx) {
  return config::read_string_map(v, ctx);
}
ReadResult<config::PresetBody> read_preset_body(const Value& v, const ReadContext& ctx) {
  return config::read_preset_body(v, ctx);
}
ReadResult<config::AppConfig> read_app_config(const Value& v, const ReadContext& ctx) {
  return config::read_app_config(v, ctx);
}
ReadResult<std::optional<config::GainConfig>> read_optional_gain(const Value& v, const ReadContext& ctx) {
  return optional_of<config::GainConfig>(v, [&](const Value& g) { return config::read_gain_config(g, ctx); });
}
ReadResult<config::Cu8Command> read_cu8_command(const Value& v, const ReadContext& ctx) {
  return config::read_cu8_command(v, ctx);
}
ReadResult<audio_dsp::Params> read_voice_tuning(const Value& v, const ReadContext& ctx) {
  return engine::read_voice_tuning(v, ctx);
}

// "cu8" is found at index 1 and gives Cu8. Every index but 0 does, so a third name would need its
// own case here.
ReadResult<PathKind> read_path_kind(const Value& v, const ReadContext& ctx) {
  auto n = json::read_name(v, kPathKindNames, ctx);
  if (!n) return std::unexpected(std::move(n.error()));
  return *n == 0 ? PathKind::Dir : PathKind::Cu8;
}

// Accepts an object with named members or an array with the values by position; both forms fill
// the same record through on_field.
ReadResult<app::PreviewRequest> read_preview_request(const Value& v, const ReadContext& ctx) {
  constexpr std::string_view kRecord = "struct PreviewRequest";
  app::PreviewRequest r;
  // `i` is the position in the field lists, not in the input, so the case numbers must follow the
  // order of those lists.
  auto on_field = [&](std::size_t i, const Value& f) -> Err {
    switch (i) {
      case 0: return json::assign(r.session, json::read_string(f, ctx));
      case 1: return json::assign(r.reset, json::read_bool(f, ctx));
      case 2: return json::assign(r.channel, json::read_optional_string(f, ctx));
      case 3:
        // Each sample is read as a 16-bit integer, the element type of `pcm`.
        return json::assign(
            r.pcm, json::read_list<std::int16_t>(f, ctx, [&](const Value& s) { return json::read_i16(s, ctx); }));
      case 4: return json::assign(r.bypass, json::read_bool(f, ctx));
      // Index 5, "last", lands here. A seventh field would land here too unless it gets a case of
      // its own.
      default: return json::assign(r.last, json::read_bool(f, ctx));
    }
  };
  // Stays empty on success. Any JSON kind other than object or array is refused below with a type
  // error that names the record.
  Err err;
  if (v.is_object())
    err = json::read_fields(json::FieldSource::members(v.as_object()), kPreviewObjectFields, kRecord,
                            json::ExtraElements::fewer_elements, on_field);
  else if (v.is_array())
    err = json::read_fields(json::FieldSource::elements(v.as_array()), kPreviewArrayFields, kRecord,
                            json::ExtraElements::fewer_elements, on_field);
  else
    err = json::invalid_type(v, kRecord, ctx);
  // A partly filled record is dropped with the error, so callers never see one.
  if (err) return std::unexpected(std::move(*err));
  return r;
}

void write_text(json::Writer& w, const std::string& v) { w.string(v); }
void write_optional_text(json::Writer& w, const std::optional<std::string>& v) {
  if (v) w.string(*v);
  else w.null();
}
// Takes the bool by reference because Form's write pointer has the type void(Writer&, const T&); a
// by-value parameter would not match it.
void write_boolean(json::Writer& w, const bool& v) { w.boolean(v); }
void write_integer(json::Writer& w, const std::uint64_t& v) { w.u64(v); }
void write_optional_texts(json::Writer& w, const std::optional<std::vector<std::string>>& v) {
  // No list is written as null and an empty list as an empty array, so the difference survives the
  // round trip.
  if (!v) {
    w.null();
    return;
  }
  w.begin_array();
  for (const std::string& s : *v) w.string(s);
  w.end_array();
}
void write_optional_boolean(json::Writer& w, const std::optional<bool>& v) {
  if (v) w.boolean(*v);
  else w.null();
}
void write_text_map(json::Writer& w, const std::map<std::string, std::string>& v) {
  w.begin_object();
  // The map yields its keys in ascending order, so equal maps give the same text. Each key has to
  // be written right before its value.
  for (const auto& [k, s] : v) w.key(k), w.string(s);
  w.end_object();
}
void write_preset_body(json::Writer& w, const config::PresetBody& v) { config::write_json(w, v); }
void write_app_config(json::Writer& w, const config::AppConfig& v) {
  // A configuration read from JSON holds only UTF-8 paths, so the writer cannot refuse it.
  (void)config::write_json(w, v);
}
void write_optional_gain(json::Writer& w, const std::optional<config::GainConfig>& v) {
  if (v) config::write_json(w, *v);
  else w.null();
}
void write_cu8_command(json::Writer& w, const config::Cu8Command& v) { config::write_json(w, v); }
void write_voice_tuning(json::Writer& w, const audio_dsp::Params& v) { engine::write_json(w, v); }
// Writes the object form only. The keys must match kPreviewObjectFields, or the reader above could
// not take the record back.
void write_preview_request(json::Writer& w, const app::PreviewRequest& v) {
  w.begin_object();
  w.key("session"), w.string(v.session);
  w.key("reset"), w.boolean(v.reset);
  // Written even without a value, as null, although the object form may leave the key out.
  w.key("channel"), write_optional_text(w, v.channel);
  w.key("pcm");
  w.begin_array();
  // Samples are widened to 64 bits for the writer, which keeps their value and sign.
  for (std::int16_t s : v.pcm) w.i64(s);
  w.end_array();
  w.key("bypass"), w.boolean(v.bypass);
  w.key("last"), w.boolean(v.last);
  w.end_object();
}
void write_path_kind(json::Writer& w, const PathKind& v) { w.string(to_string(v)); }

}  // namespace forms

}  // namespace orvek::commands
