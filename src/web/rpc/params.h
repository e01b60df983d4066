#pragma once
// The parameter records of the remote-call methods and their reader `read_params`: the request body's members in
// ascending key order, a member naming a field read at once (the first bad value ends the read), other members
// passed over unread, then the first required field that was not given, in record order. A failure is status 400
// with "引数が合いません: " and the reader's English detail; nothing has run yet. Null and an absent key both
// leave an optional field without a value. Every value is read on the web road (a null is named "null").

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_core/tuning_preview.h"
#include "audio_dsp/denoise.h"
#include "base/json/read.h"
#include "base/json/value.h"
#include "base/json/write.h"
#include "config/config.h"
#include "config/preset.h"
#include "web/rpc/rpc_error.h"

namespace orvek::web {

// What "check_path" tests a path as: a folder, or a recorded IQ file.
enum class PathKind { Dir, Cu8 };
std::string_view to_string(PathKind k);

struct Serial {  // rtl_gains
  std::string serial;
};
struct SoapyCaps {  // soapy_caps
  std::string driver;
  std::string serial;
  std::map<std::string, std::string> args;
};
struct SavePreset {  // save_preset
  std::optional<std::string> id;  // none: a new preset
  config::PresetBody body;
};
struct Id {  // delete_preset, export_preset_text
  std::string id;
};
struct ImportPresetText {  // import_preset_text
  std::string file_name;  // "fileName"
  std::string text;
  bool overwrite = false;
};
struct Config {  // save_config_cmd, apply_config
  config::AppConfig config;
};
struct ApplyPatch {  // apply_patch; a field not given leaves that part of the receiver as it is
  std::string radio_id;  // "radioId"
  std::optional<std::vector<std::string>> monitored;
  std::optional<config::GainConfig> gain;
  std::optional<bool> gain_auto;  // "gainAuto"
};
struct RadioId {  // restart_radio
  std::string radio_id;
};
struct SetIqRecording {  // set_iq_recording
  std::string radio_id;
  bool on = false;
};
struct Cu8Control {  // cu8_control
  std::string radio_id;
  config::Cu8Command command;
};
struct SetVoiceTuning {  // set_voice_tuning
  audio_dsp::Params params;
};
struct TuningPreview {  // tuning_preview
  app::PreviewRequest req;
};
struct CheckPath {  // check_path
  std::string path;
  PathKind kind = PathKind::Dir;
};
struct ReadJsonl {  // read_jsonl
  std::string name;
  std::uint64_t offset = 0;
  std::uint64_t max_bytes = 0;  // "maxBytes"
};
struct ListCalls {  // list_calls
  std::string business_day;  // "businessDay"
  bool replay = false;
};

// One instance per record above; `body` is the request's JSON object.
template <typename R>
std::expected<R, RpcError> read_params(const json::Value& body);

// The nested readers of this road that no configuration record owns.
json::ReadResult<PathKind> read_path_kind(const json::Value& v, const json::ReadContext& ctx);
json::ReadResult<app::PreviewRequest> read_preview_request(const json::Value& v, const json::ReadContext& ctx);

// The methods whose body is read into one of the records, and the record as read, written as compact JSON (keys
// as in the request); for the command-line tool and for tests. Nothing for a method that takes no parameter
// record.
bool has_params(std::string_view method);
// The methods whose body is the empty object and is not read.
bool takes_no_params(std::string_view method);
std::expected<std::string, RpcError> read_params_as_json(std::string_view method, const json::Value& body);

}  // namespace orvek::web
