#include "web/rpc/params.h"

#include <array>
#include <utility>

#include "config/read.h"
#include "config/write.h"
#include "engine/voice_tuning.h"
#include "web/rpc/read_context.h"

namespace orvek::web {

using json::assign;
using json::FieldSpec;
using json::ReadResult;
using json::Value;

namespace {

using Err = std::optional<json::ReadError>;

constexpr std::string_view kBadParams = "引数が合いません: ";

// The record from the body, or the 400 failure carrying the first problem's text.
template <typename R, std::size_t N, typename F>
std::expected<R, RpcError> read_record_params(const Value& body, std::string_view record,
                                              const FieldSpec (&fields)[N], F&& on_field) {
  R r{};
  Err err = json::read_record(body, record, fields, kRpcRead,
                              [&](std::size_t i, const Value& v) -> Err { return on_field(r, i, v); });
  if (err) return std::unexpected(RpcError{400, std::string(kBadParams) + err->message});
  return r;
}

// Null and an absent key both leave an optional field without a value.
template <typename T, typename F>
ReadResult<std::optional<T>> optional_of(const Value& v, F&& read) {
  if (v.is_null()) return std::optional<T>();
  ReadResult<T> r = read(v);
  if (!r) return std::unexpected(std::move(r.error()));
  return std::optional<T>(std::move(*r));
}

ReadResult<std::string> text(const Value& v) { return json::read_string(v, kRpcRead); }
ReadResult<bool> boolean(const Value& v) { return json::read_bool(v, kRpcRead); }
ReadResult<std::uint64_t> u64(const Value& v) { return json::read_u64(v, kRpcRead); }

ReadResult<std::vector<std::string>> texts(const Value& v) {
  return json::read_list<std::string>(v, kRpcRead, [](const Value& e) { return text(e); });
}

constexpr FieldSpec kSerialFields[] = {{"serial", true}};
constexpr FieldSpec kSoapyCapsFields[] = {{"driver", true}, {"serial", true}, {"args", true}};
constexpr FieldSpec kSavePresetFields[] = {{"id", false}, {"body", true}};
constexpr FieldSpec kIdFields[] = {{"id", true}};
constexpr FieldSpec kImportFields[] = {{"fileName", true}, {"text", true}, {"overwrite", true}};
constexpr FieldSpec kConfigFields[] = {{"config", true}};
constexpr FieldSpec kApplyPatchFields[] = {{"radioId", true}, {"monitored", false}, {"gain", false}, {"gainAuto", false}};
constexpr FieldSpec kRadioIdFields[] = {{"radioId", true}};
constexpr FieldSpec kIqFields[] = {{"radioId", true}, {"on", true}};
constexpr FieldSpec kCu8Fields[] = {{"radioId", true}, {"command", true}};
constexpr FieldSpec kVoiceFields[] = {{"params", true}};
constexpr FieldSpec kPreviewParamFields[] = {{"req", true}};
constexpr FieldSpec kCheckPathFields[] = {{"path", true}, {"kind", true}};
constexpr FieldSpec kJsonlFields[] = {{"name", true}, {"offset", true}, {"maxBytes", true}};
constexpr FieldSpec kCallsFields[] = {{"businessDay", true}, {"replay", true}};

// "channel" may be left out of the object form; by position every element must be there.
constexpr FieldSpec kPreviewObjectFields[] = {{"session", true}, {"reset", true}, {"channel", false},
                                              {"pcm", true},     {"bypass", true}, {"last", true}};
constexpr FieldSpec kPreviewArrayFields[] = {{"session", true}, {"reset", true}, {"channel", true},
                                             {"pcm", true},     {"bypass", true}, {"last", true}};

constexpr std::array<std::string_view, 2> kPathKindNames = {"dir", "cu8"};

}  // namespace

std::string_view to_string(PathKind k) {
  switch (k) {
    case PathKind::Dir: return "dir";
    case PathKind::Cu8: return "cu8";
  }
  return "dir";
}

ReadResult<PathKind> read_path_kind(const Value& v, const json::ReadContext& ctx) {
  auto n = json::read_name(v, kPathKindNames, ctx);
  if (!n) return std::unexpected(std::move(n.error()));
  return *n == 0 ? PathKind::Dir : PathKind::Cu8;
}

ReadResult<app::PreviewRequest> read_preview_request(const Value& v, const json::ReadContext& ctx) {
  constexpr std::string_view kRecord = "struct PreviewRequest";
  app::PreviewRequest r;
  auto on_field = [&](std::size_t i, const Value& f) -> Err {
    switch (i) {
      case 0: return assign(r.session, json::read_string(f, ctx));
      case 1: return assign(r.reset, json::read_bool(f, ctx));
      case 2: return assign(r.channel, json::read_optional_string(f, ctx));
      case 3:
        return assign(r.pcm, json::read_list<std::int16_t>(f, ctx, [&](const Value& s) { return json::read_i16(s, ctx); }));
      case 4: return assign(r.bypass, json::read_bool(f, ctx));
      default: return assign(r.last, json::read_bool(f, ctx));
    }
  };
  Err err;
  if (v.is_object())
    err = json::read_fields(json::FieldSource::members(v.as_object()), kPreviewObjectFields, kRecord,
                            json::ExtraElements::fewer_elements, on_field);
  else if (v.is_array())
    err = json::read_fields(json::FieldSource::elements(v.as_array()), kPreviewArrayFields, kRecord,
                            json::ExtraElements::fewer_elements, on_field);
  else
    err = json::invalid_type(v, kRecord, ctx);
  if (err) return std::unexpected(std::move(*err));
  return r;
}

template <>
std::expected<Serial, RpcError> read_params<Serial>(const Value& body) {
  return read_record_params<Serial>(body, "struct Serial", kSerialFields,
                                    [](Serial& r, std::size_t, const Value& v) { return assign(r.serial, text(v)); });
}

template <>
std::expected<SoapyCaps, RpcError> read_params<SoapyCaps>(const Value& body) {
  return read_record_params<SoapyCaps>(body, "struct SoapyCaps", kSoapyCapsFields,
                                       [](SoapyCaps& r, std::size_t i, const Value& v) -> Err {
                                         switch (i) {
                                           case 0: return assign(r.driver, text(v));
                                           case 1: return assign(r.serial, text(v));
                                           // read_soapy_args: the shared string-map reader.
                                           default: return assign(r.args, config::read_string_map(v, kRpcRead));
                                         }
                                       });
}

template <>
std::expected<SavePreset, RpcError> read_params<SavePreset>(const Value& body) {
  return read_record_params<SavePreset>(body, "struct SavePreset", kSavePresetFields,
                                        [](SavePreset& r, std::size_t i, const Value& v) -> Err {
                                          if (i == 0) return assign(r.id, json::read_optional_string(v, kRpcRead));
                                          return assign(r.body, config::read_preset_body(v, kRpcRead));
                                        });
}

template <>
std::expected<Id, RpcError> read_params<Id>(const Value& body) {
  return read_record_params<Id>(body, "struct Id", kIdFields,
                                [](Id& r, std::size_t, const Value& v) { return assign(r.id, text(v)); });
}

template <>
std::expected<ImportPresetText, RpcError> read_params<ImportPresetText>(const Value& body) {
  return read_record_params<ImportPresetText>(body, "struct ImportPresetText", kImportFields,
                                              [](ImportPresetText& r, std::size_t i, const Value& v) -> Err {
                                                switch (i) {
                                                  case 0: return assign(r.file_name, text(v));
                                                  case 1: return assign(r.text, text(v));
                                                  default: return assign(r.overwrite, boolean(v));
                                                }
                                              });
}

template <>
std::expected<Config, RpcError> read_params<Config>(const Value& body) {
  return read_record_params<Config>(body, "struct Config", kConfigFields, [](Config& r, std::size_t, const Value& v) {
    return assign(r.config, config::read_app_config(v, kRpcRead));
  });
}

template <>
std::expected<ApplyPatch, RpcError> read_params<ApplyPatch>(const Value& body) {
  return read_record_params<ApplyPatch>(
      body, "struct ApplyPatch", kApplyPatchFields, [](ApplyPatch& r, std::size_t i, const Value& v) -> Err {
        switch (i) {
          case 0: return assign(r.radio_id, text(v));
          case 1: return assign(r.monitored, optional_of<std::vector<std::string>>(v, texts));
          case 2:
            return assign(r.gain, optional_of<config::GainConfig>(
                                      v, [](const Value& g) { return config::read_gain_config(g, kRpcRead); }));
          default: return assign(r.gain_auto, optional_of<bool>(v, boolean));
        }
      });
}

template <>
std::expected<RadioId, RpcError> read_params<RadioId>(const Value& body) {
  return read_record_params<RadioId>(body, "struct RadioId", kRadioIdFields,
                                     [](RadioId& r, std::size_t, const Value& v) { return assign(r.radio_id, text(v)); });
}

template <>
std::expected<SetIqRecording, RpcError> read_params<SetIqRecording>(const Value& body) {
  return read_record_params<SetIqRecording>(body, "struct SetIqRecording", kIqFields,
                                            [](SetIqRecording& r, std::size_t i, const Value& v) -> Err {
                                              if (i == 0) return assign(r.radio_id, text(v));
                                              return assign(r.on, boolean(v));
                                            });
}

template <>
std::expected<Cu8Control, RpcError> read_params<Cu8Control>(const Value& body) {
  return read_record_params<Cu8Control>(body, "struct Cu8Control", kCu8Fields,
                                        [](Cu8Control& r, std::size_t i, const Value& v) -> Err {
                                          if (i == 0) return assign(r.radio_id, text(v));
                                          return assign(r.command, config::deserialize_cu8_command(v, kRpcRead));
                                        });
}

template <>
std::expected<SetVoiceTuning, RpcError> read_params<SetVoiceTuning>(const Value& body) {
  return read_record_params<SetVoiceTuning>(body, "struct SetVoiceTuning", kVoiceFields,
                                            [](SetVoiceTuning& r, std::size_t, const Value& v) {
                                              return assign(r.params, engine::read_voice_tuning(v, kRpcRead));
                                            });
}

template <>
std::expected<TuningPreview, RpcError> read_params<TuningPreview>(const Value& body) {
  return read_record_params<TuningPreview>(body, "struct TuningPreview", kPreviewParamFields,
                                           [](TuningPreview& r, std::size_t, const Value& v) {
                                             return assign(r.req, read_preview_request(v, kRpcRead));
                                           });
}

template <>
std::expected<CheckPath, RpcError> read_params<CheckPath>(const Value& body) {
  return read_record_params<CheckPath>(body, "struct CheckPath", kCheckPathFields,
                                       [](CheckPath& r, std::size_t i, const Value& v) -> Err {
                                         if (i == 0) return assign(r.path, text(v));
                                         return assign(r.kind, read_path_kind(v, kRpcRead));
                                       });
}

template <>
std::expected<ReadJsonl, RpcError> read_params<ReadJsonl>(const Value& body) {
  return read_record_params<ReadJsonl>(body, "struct ReadJsonl", kJsonlFields,
                                       [](ReadJsonl& r, std::size_t i, const Value& v) -> Err {
                                         switch (i) {
                                           case 0: return assign(r.name, text(v));
                                           case 1: return assign(r.offset, u64(v));
                                           default: return assign(r.max_bytes, u64(v));
                                         }
                                       });
}

template <>
std::expected<ListCalls, RpcError> read_params<ListCalls>(const Value& body) {
  return read_record_params<ListCalls>(body, "struct ListCalls", kCallsFields,
                                       [](ListCalls& r, std::size_t i, const Value& v) -> Err {
                                         if (i == 0) return assign(r.business_day, text(v));
                                         return assign(r.replay, boolean(v));
                                       });
}

// ---- the records as JSON, keys as the request names them ----

namespace {

void optional_text(json::Writer& w, const std::optional<std::string>& s) {
  if (s) w.string(*s);
  else w.null();
}

void text_list(json::Writer& w, const std::vector<std::string>& v) {
  w.begin_array();
  for (const std::string& s : v) w.string(s);
  w.end_array();
}

void write_record(json::Writer& w, const Serial& r) { w.key("serial"), w.string(r.serial); }
void write_record(json::Writer& w, const SoapyCaps& r) {
  w.key("driver"), w.string(r.driver);
  w.key("serial"), w.string(r.serial);
  w.key("args");
  w.begin_object();
  for (const auto& [k, v] : r.args) w.key(k), w.string(v);
  w.end_object();
}
void write_record(json::Writer& w, const SavePreset& r) {
  w.key("id"), optional_text(w, r.id);
  w.key("body"), config::write_json(w, r.body);
}
void write_record(json::Writer& w, const Id& r) { w.key("id"), w.string(r.id); }
void write_record(json::Writer& w, const ImportPresetText& r) {
  w.key("fileName"), w.string(r.file_name);
  w.key("text"), w.string(r.text);
  w.key("overwrite"), w.boolean(r.overwrite);
}
void write_record(json::Writer& w, const Config& r) {
  w.key("config");
  // A configuration read from JSON holds only UTF-8 paths, so the writer cannot refuse it.
  (void)config::write_json(w, r.config);
}
void write_record(json::Writer& w, const ApplyPatch& r) {
  w.key("radioId"), w.string(r.radio_id);
  w.key("monitored");
  if (r.monitored) text_list(w, *r.monitored);
  else w.null();
  w.key("gain");
  if (r.gain) config::write_json(w, *r.gain);
  else w.null();
  w.key("gainAuto");
  if (r.gain_auto) w.boolean(*r.gain_auto);
  else w.null();
}
void write_record(json::Writer& w, const RadioId& r) { w.key("radioId"), w.string(r.radio_id); }
void write_record(json::Writer& w, const SetIqRecording& r) {
  w.key("radioId"), w.string(r.radio_id);
  w.key("on"), w.boolean(r.on);
}
void write_record(json::Writer& w, const Cu8Control& r) {
  w.key("radioId"), w.string(r.radio_id);
  w.key("command"), config::write_json(w, r.command);
}
void write_record(json::Writer& w, const SetVoiceTuning& r) { w.key("params"), engine::write_json(w, r.params); }
void write_record(json::Writer& w, const TuningPreview& r) {
  w.key("req");
  w.begin_object();
  w.key("session"), w.string(r.req.session);
  w.key("reset"), w.boolean(r.req.reset);
  w.key("channel"), optional_text(w, r.req.channel);
  w.key("pcm");
  w.begin_array();
  for (std::int16_t s : r.req.pcm) w.i64(s);
  w.end_array();
  w.key("bypass"), w.boolean(r.req.bypass);
  w.key("last"), w.boolean(r.req.last);
  w.end_object();
}
void write_record(json::Writer& w, const CheckPath& r) {
  w.key("path"), w.string(r.path);
  w.key("kind"), w.string(to_string(r.kind));
}
void write_record(json::Writer& w, const ReadJsonl& r) {
  w.key("name"), w.string(r.name);
  w.key("offset"), w.u64(r.offset);
  w.key("maxBytes"), w.u64(r.max_bytes);
}
void write_record(json::Writer& w, const ListCalls& r) {
  w.key("businessDay"), w.string(r.business_day);
  w.key("replay"), w.boolean(r.replay);
}

template <typename R>
std::expected<std::string, RpcError> as_json(const Value& body) {
  auto r = read_params<R>(body);
  if (!r) return std::unexpected(std::move(r.error()));
  std::string out;
  json::Writer w(out);
  w.begin_object();
  write_record(w, *r);
  w.end_object();
  return out;
}

using AsJson = std::expected<std::string, RpcError> (*)(const Value&);

struct MethodParams {
  std::string_view method;
  AsJson read;
};

constexpr MethodParams kMethods[] = {
    {"rtl_gains", as_json<Serial>},
    {"soapy_caps", as_json<SoapyCaps>},
    {"save_preset", as_json<SavePreset>},
    {"delete_preset", as_json<Id>},
    {"export_preset_text", as_json<Id>},
    {"import_preset_text", as_json<ImportPresetText>},
    {"save_config_cmd", as_json<Config>},
    {"apply_config", as_json<Config>},
    {"apply_patch", as_json<ApplyPatch>},
    {"restart_radio", as_json<RadioId>},
    {"set_iq_recording", as_json<SetIqRecording>},
    {"cu8_control", as_json<Cu8Control>},
    {"set_voice_tuning", as_json<SetVoiceTuning>},
    {"tuning_preview", as_json<TuningPreview>},
    {"check_path", as_json<CheckPath>},
    {"read_jsonl", as_json<ReadJsonl>},
    {"list_calls", as_json<ListCalls>},
};

const MethodParams* find_method(std::string_view method) {
  for (const MethodParams& m : kMethods)
    if (m.method == method) return &m;
  return nullptr;
}

}  // namespace

bool has_params(std::string_view method) { return find_method(method) != nullptr; }

bool takes_no_params(std::string_view method) {
  static constexpr std::string_view kNone[] = {
      "list_devices", "soapy_status", "get_presets",      "load_config_cmd", "stop_all",
      "watch_constellation", "states", "get_voice_tuning", "clear_channel_gains", "app_version",
      "server_info", "list_output_files", "update_check", "update_install"};
  for (std::string_view m : kNone)
    if (m == method) return true;
  return false;
}

std::expected<std::string, RpcError> read_params_as_json(std::string_view method, const Value& body) {
  const MethodParams* m = find_method(method);
  if (!m) return std::unexpected(RpcError{404, "知らないコマンドです: " + std::string(method)});
  return m->read(body);
}

}  // namespace orvek::web
