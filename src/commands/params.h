#pragma once
// The parameter records of the page's commands, each with one field list: the key, the JSON form, the member,
// its reader and its writer, in one entry. Both roads read with it (the console: members in ascending key
// order, the first bad value ends the read, then the first required field not given, in list order; the
// desktop: the keys in list order, each missing or bad one with its own text), and the record is written back
// with it, so moving or adding a field changes every use at once.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "app_core/tuning_preview.h"
#include "audio_dsp/denoise.h"
#include "base/json/read.h"
#include "base/json/value.h"
#include "base/json/write.h"
#include "config/config.h"
#include "config/preset.h"

namespace orvek::commands {

// The JSON forms an argument may take.
enum class ArgType : std::uint8_t {
  text,
  text_or_null,
  boolean,
  integer,  // non-negative, 64-bit
  number,
  text_list_or_null,
  bool_or_null,
  record,
  record_or_null,
  integer_list,  // an array of integers, each in the body's range
  event_channel,
};
std::string_view to_string(ArgType t);
// The null-taking forms: a missing key reads as null, as a null does.
constexpr bool is_nullable(ArgType t) {
  return t == ArgType::text_or_null || t == ArgType::text_list_or_null || t == ArgType::bool_or_null ||
         t == ArgType::record_or_null;
}

struct Key {
  std::string_view key;
  ArgType type;
  std::string_view record = {};  // the record's name for record types
};

// How a null is named in the readers' texts: "null" on the console's road, "unit value" on the desktop's.
inline constexpr json::ReadContext kConsoleRead{json::NullName::null};
inline constexpr json::ReadContext kDesktopRead{};

// "command {name} missing required key {key}"
std::string missing_key_text(std::string_view command, std::string_view key);
// "invalid args `{key}` for command `{name}`: {reader's text}"
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view error);

// What "check_path" tests a path as: a folder, or a recorded IQ file.
enum class PathKind { Dir, Cu8 };
std::string_view to_string(PathKind k);

// ---- the JSON forms of the fields ----

template <class T>
struct Form {
  ArgType type;
  json::ReadResult<T> (*read)(const json::Value&, const json::ReadContext&);
  void (*write)(json::Writer&, const T&);
  std::string_view record = {};
};

namespace forms {
json::ReadResult<std::string> read_text(const json::Value& v, const json::ReadContext& ctx);
json::ReadResult<std::optional<std::string>> read_optional_text(const json::Value& v, const json::ReadContext& ctx);
json::ReadResult<bool> read_boolean(const json::Value& v, const json::ReadContext& ctx);
json::ReadResult<std::uint64_t> read_integer(const json::Value& v, const json::ReadContext& ctx);
json::ReadResult<std::optional<std::vector<std::string>>> read_optional_texts(const json::Value& v,
                                                                              const json::ReadContext& ctx);
json::ReadResult<std::optional<bool>> read_optional_boolean(const json::Value& v, const json::ReadContext& ctx);
json::ReadResult<std::map<std::string, std::string>> read_text_map(const json::Value& v, const json::ReadContext& ctx);
json::ReadResult<config::PresetBody> read_preset_body(const json::Value& v, const json::ReadContext& ctx);
json::ReadResult<config::AppConfig> read_app_config(const json::Value& v, const json::ReadContext& ctx);
json::ReadResult<std::optional<config::GainConfig>> read_optional_gain(const json::Value& v,
                                                                       const json::ReadContext& ctx);
json::ReadResult<config::Cu8Command> read_cu8_command(const json::Value& v, const json::ReadContext& ctx);
json::ReadResult<audio_dsp::Params> read_voice_tuning(const json::Value& v, const json::ReadContext& ctx);
json::ReadResult<app::PreviewRequest> read_preview_request(const json::Value& v, const json::ReadContext& ctx);
json::ReadResult<PathKind> read_path_kind(const json::Value& v, const json::ReadContext& ctx);

void write_text(json::Writer& w, const std::string& v);
void write_optional_text(json::Writer& w, const std::optional<std::string>& v);
void write_boolean(json::Writer& w, const bool& v);
void write_integer(json::Writer& w, const std::uint64_t& v);
void write_optional_texts(json::Writer& w, const std::optional<std::vector<std::string>>& v);
void write_optional_boolean(json::Writer& w, const std::optional<bool>& v);
void write_text_map(json::Writer& w, const std::map<std::string, std::string>& v);
void write_preset_body(json::Writer& w, const config::PresetBody& v);
void write_app_config(json::Writer& w, const config::AppConfig& v);
void write_optional_gain(json::Writer& w, const std::optional<config::GainConfig>& v);
void write_cu8_command(json::Writer& w, const config::Cu8Command& v);
void write_voice_tuning(json::Writer& w, const audio_dsp::Params& v);
void write_preview_request(json::Writer& w, const app::PreviewRequest& v);
void write_path_kind(json::Writer& w, const PathKind& v);
}  // namespace forms

inline constexpr Form<std::string> kText{ArgType::text, forms::read_text, forms::write_text};
inline constexpr Form<std::optional<std::string>> kTextOrNull{ArgType::text_or_null, forms::read_optional_text,
                                                              forms::write_optional_text};
inline constexpr Form<bool> kBool{ArgType::boolean, forms::read_boolean, forms::write_boolean};
inline constexpr Form<std::uint64_t> kInteger{ArgType::integer, forms::read_integer, forms::write_integer};
inline constexpr Form<std::optional<std::vector<std::string>>> kTextListOrNull{
    ArgType::text_list_or_null, forms::read_optional_texts, forms::write_optional_texts};
inline constexpr Form<std::optional<bool>> kBoolOrNull{ArgType::bool_or_null, forms::read_optional_boolean,
                                                       forms::write_optional_boolean};
inline constexpr Form<std::map<std::string, std::string>> kTextMap{ArgType::record, forms::read_text_map,
                                                                   forms::write_text_map, "map"};
inline constexpr Form<config::PresetBody> kPresetBody{ArgType::record, forms::read_preset_body,
                                                      forms::write_preset_body, "PresetBody"};
inline constexpr Form<config::AppConfig> kAppConfig{ArgType::record, forms::read_app_config, forms::write_app_config,
                                                    "AppConfig"};
inline constexpr Form<std::optional<config::GainConfig>> kGainOrNull{
    ArgType::record_or_null, forms::read_optional_gain, forms::write_optional_gain, "GainConfig"};
inline constexpr Form<config::Cu8Command> kCu8Command{ArgType::record, forms::read_cu8_command,
                                                      forms::write_cu8_command, "Cu8Command"};
inline constexpr Form<audio_dsp::Params> kVoiceTuning{ArgType::record, forms::read_voice_tuning,
                                                      forms::write_voice_tuning, "VoiceTuning"};
inline constexpr Form<app::PreviewRequest> kPreviewRequest{ArgType::record, forms::read_preview_request,
                                                           forms::write_preview_request, "PreviewRequest"};
// The console's check_path only; the desktop has no such command.
inline constexpr Form<PathKind> kPathKind{ArgType::text, forms::read_path_kind, forms::write_path_kind};

template <class R, class T>
struct Field {
  std::string_view key;
  T R::*member;
  Form<T> form;
};

template <class R, class T>
constexpr Field<R, T> field(std::string_view key, T R::*member, Form<T> form) {
  return {key, member, form};
}

template <class... F>
struct Fields {
  std::string_view record;  // as the console's texts name it: "struct Serial"
  std::tuple<F...> list;
};

template <class... F>
constexpr Fields<F...> fields(std::string_view record, F... f) {
  return {record, std::tuple<F...>(f...)};
}

// ---- the records ----

template <class R>
inline constexpr auto kFields = nullptr;  // each record below sets its own

struct Serial {  // rtl_gains
  std::string serial;
};
template <>
inline constexpr auto kFields<Serial> = fields("struct Serial", field("serial", &Serial::serial, kText));

struct SoapyCaps {  // soapy_caps
  std::string driver;
  std::string serial;
  std::map<std::string, std::string> args;
};
template <>
inline constexpr auto kFields<SoapyCaps> =
    fields("struct SoapyCaps", field("driver", &SoapyCaps::driver, kText), field("serial", &SoapyCaps::serial, kText),
           field("args", &SoapyCaps::args, kTextMap));

struct SavePreset {                 // save_preset
  std::optional<std::string> id;  // none: a new preset
  config::PresetBody body;
};
template <>
inline constexpr auto kFields<SavePreset> = fields("struct SavePreset", field("id", &SavePreset::id, kTextOrNull),
                                                   field("body", &SavePreset::body, kPresetBody));

struct Id {  // delete_preset, export_preset_text, export_preset
  std::string id;
};
template <>
inline constexpr auto kFields<Id> = fields("struct Id", field("id", &Id::id, kText));

struct ImportPresetText {  // import_preset_text
  std::string file_name;
  std::string text;
  bool overwrite = false;
};
template <>
inline constexpr auto kFields<ImportPresetText> =
    fields("struct ImportPresetText", field("fileName", &ImportPresetText::file_name, kText),
           field("text", &ImportPresetText::text, kText), field("overwrite", &ImportPresetText::overwrite, kBool));

struct Config {  // save_config_cmd, apply_config
  config::AppConfig config;
};
template <>
inline constexpr auto kFields<Config> = fields("struct Config", field("config", &Config::config, kAppConfig));

struct ApplyPatch {  // apply_patch; a field not given leaves that part of the receiver as it is
  std::string radio_id;
  std::optional<std::vector<std::string>> monitored;
  std::optional<config::GainConfig> gain;
  std::optional<bool> gain_auto;
};
template <>
inline constexpr auto kFields<ApplyPatch> =
    fields("struct ApplyPatch", field("radioId", &ApplyPatch::radio_id, kText),
           field("monitored", &ApplyPatch::monitored, kTextListOrNull), field("gain", &ApplyPatch::gain, kGainOrNull),
           field("gainAuto", &ApplyPatch::gain_auto, kBoolOrNull));

struct RadioId {  // restart_radio
  std::string radio_id;
};
template <>
inline constexpr auto kFields<RadioId> = fields("struct RadioId", field("radioId", &RadioId::radio_id, kText));

struct SetIqRecording {  // set_iq_recording
  std::string radio_id;
  bool on = false;
};
template <>
inline constexpr auto kFields<SetIqRecording> = fields(
    "struct SetIqRecording", field("radioId", &SetIqRecording::radio_id, kText), field("on", &SetIqRecording::on, kBool));

struct Cu8Control {  // cu8_control
  std::string radio_id;
  config::Cu8Command command;
};
template <>
inline constexpr auto kFields<Cu8Control> = fields("struct Cu8Control", field("radioId", &Cu8Control::radio_id, kText),
                                                   field("command", &Cu8Control::command, kCu8Command));

struct SetVoiceTuning {  // set_voice_tuning
  audio_dsp::Params params;
};
template <>
inline constexpr auto kFields<SetVoiceTuning> =
    fields("struct SetVoiceTuning", field("params", &SetVoiceTuning::params, kVoiceTuning));

struct TuningPreview {  // tuning_preview
  app::PreviewRequest req;
};
template <>
inline constexpr auto kFields<TuningPreview> =
    fields("struct TuningPreview", field("req", &TuningPreview::req, kPreviewRequest));

struct CheckPath {  // check_path
  std::string path;
  PathKind kind = PathKind::Dir;
};
template <>
inline constexpr auto kFields<CheckPath> = fields("struct CheckPath", field("path", &CheckPath::path, kText),
                                                  field("kind", &CheckPath::kind, kPathKind));

struct ReadJsonl {  // read_jsonl
  std::string name;
  std::uint64_t offset = 0;
  std::uint64_t max_bytes = 0;
};
template <>
inline constexpr auto kFields<ReadJsonl> =
    fields("struct ReadJsonl", field("name", &ReadJsonl::name, kText), field("offset", &ReadJsonl::offset, kInteger),
           field("maxBytes", &ReadJsonl::max_bytes, kInteger));

struct ListCalls {  // list_calls
  std::string business_day;
  bool replay = false;
};
template <>
inline constexpr auto kFields<ListCalls> = fields(
    "struct ListCalls", field("businessDay", &ListCalls::business_day, kText), field("replay", &ListCalls::replay, kBool));

// ---- reading and writing by the field list ----

template <class R>
inline constexpr std::size_t kFieldCount = std::tuple_size_v<decltype(kFields<R>.list)>;

// The record's keys with their forms, in list order.
template <class R>
inline constexpr std::array<Key, kFieldCount<R>> kKeys = std::apply(
    [](const auto&... f) { return std::array<Key, kFieldCount<R>>{Key{f.key, f.form.type, f.form.record}...}; },
    kFields<R>.list);

template <class R>
inline constexpr std::array<json::FieldSpec, kFieldCount<R>> kFieldSpecs = std::apply(
    [](const auto&... f) {
      return std::array<json::FieldSpec, kFieldCount<R>>{json::FieldSpec{f.key, !is_nullable(f.form.type)}...};
    },
    kFields<R>.list);

// Reads field `i` of the list into the record.
template <class R>
std::optional<json::ReadError> read_field(R& r, std::size_t i, const json::Value& v, const json::ReadContext& ctx) {
  std::optional<json::ReadError> err;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)((i == I ? (err = json::assign(r.*std::get<I>(kFields<R>.list).member,
                                         std::get<I>(kFields<R>.list).form.read(v, ctx)),
                      true)
                   : false) ||
           ...);
  }(std::make_index_sequence<kFieldCount<R>>());
  return err;
}

// The console's road: an object's members in ascending key order (or an array's elements in list order).
template <class R>
json::ReadResult<R> read_record(const json::Value& body, const json::ReadContext& ctx) {
  R r{};
  std::optional<json::ReadError> err =
      json::read_record(body, kFields<R>.record, kFieldSpecs<R>, ctx,
                        [&](std::size_t i, const json::Value& v) { return read_field(r, i, v, ctx); });
  if (err) return std::unexpected(std::move(*err));
  return r;
}

// The desktop's road for one key: read(value) -> json::ReadResult<T>. A missing key reads as null when its form
// takes null and is refused with the missing-key text otherwise; a failed read is refused with the invalid-args
// text.
template <class F>
auto read_key(const json::Value& args, const Key& k, std::string_view command, F&& read)
    -> std::expected<typename std::invoke_result_t<F&, const json::Value&>::value_type, std::string> {
  static const json::Value kNull;
  const json::Value* v = args.find(k.key);
  if (!v) {
    if (!is_nullable(k.type)) return std::unexpected(missing_key_text(command, k.key));
    v = &kNull;
  }
  auto r = read(*v);
  if (!r) return std::unexpected(invalid_args_text(k.key, command, r.error().message));
  return std::move(*r);
}

// The desktop's road: the keys in list order; the failure is the whole rejection text.
template <class R>
std::expected<R, std::string> read_keys(const json::Value& args, std::string_view command) {
  R r{};
  std::optional<std::string> refused;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)([&] {
      const auto& f = std::get<I>(kFields<R>.list);
      auto v = read_key(args, kKeys<R>[I], command, [&](const json::Value& j) { return f.form.read(j, kDesktopRead); });
      if (!v) {
        refused = std::move(v.error());
        return false;
      }
      r.*f.member = std::move(*v);
      return true;
    }() && ...);
  }(std::make_index_sequence<kFieldCount<R>>());
  if (refused) return std::unexpected(std::move(*refused));
  return r;
}

// The members in list order, keys as the request names them.
template <class R>
void write_fields(json::Writer& w, const R& r) {
  std::apply([&](const auto&... f) { ((w.key(f.key), f.form.write(w, r.*f.member)), ...); }, kFields<R>.list);
}

}  // namespace orvek::commands
