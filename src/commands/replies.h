#pragma once
// The replies of the page's commands, on both faces: a status, Content-Type "application/json" and one compact
// JSON value written straight from the outcome record of the operation that ran. A success is 200 with the
// command's result; a failure the user can act on is 422 with one of four shapes the page tells apart: a JSON
// string (a message), an array of coded configuration errors, an array of preset errors {"channel", "message"},
// or an import refusal {"code": "exists" | "invalid", ...}. Every key of a record is written, an absent value as null;
// floats by the kit's shortest form of their own width, null when not finite; text maps in byte order.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app_core/files.h"
#include "app_core/preset_results.h"
#include "app_core/soapy_status.h"
#include "app_core/tuning_preview.h"
#include "audio_dsp/denoise.h"
#include "base/json/value.h"
#include "base/json/write.h"
#include "config/config_check.h"
#include "config/config.h"
#include "config/preset_library.h"
#include "config/preset_validate.h"
#include "engine/states.h"
#include "sdr/device_listing.h"
#include "sdr/soapy_caps.h"
#include "commands/server_info.h"

namespace orvek::commands {

inline constexpr std::string_view kJsonContentType = "application/json";
// The body buffer's first reservation; it grows as needed, nothing streams.
inline constexpr std::size_t kReplyReserve = 128;

// The desktop resolves a 200 with the body and rejects with it otherwise; the console sends it as it is.
struct Reply {
  int status = 200;
  std::string_view content_type = kJsonContentType;
  std::string body;
  bool operator==(const Reply&) const = default;
};

// 200 null: apply_patch, restart_radio, stop_all, watch_constellation.
Reply reply_null();
// The text as one JSON string with the caller's status: app_version (200), the update refusals (422).
Reply reply_text(std::string_view text, int status);
// 200 null, or 422 with the message: the receiver controls, the voice tuning's changes, the path check.
Reply reply_unit_or_message(const std::expected<void, std::string>& outcome);
Reply reply_device_list(const sdr::DeviceListing& listing);
// The tuner's gains in dB as 32-bit floats (0 dB is 0.0), or 422 with the message.
Reply reply_rtl_gains(const std::expected<std::vector<float>, std::string>& outcome);
Reply reply_soapy_status(const app::SoapyStatus& status);
Reply reply_soapy_caps(const std::expected<sdr::SoapyDeviceCaps, std::string>& outcome);
// get_presets, delete_preset.
Reply reply_presets(const std::expected<config::PresetList, std::string>& outcome);
Reply reply_save_preset(const std::expected<app::SavedPreset, std::vector<config::PresetError>>& outcome);
Reply reply_import_preset(const std::expected<app::SavedPreset, app::ImportError>& outcome);
Reply reply_export_preset_text(const std::expected<app::ExportedPreset, std::string>& outcome);
// load_config_cmd. A configuration whose paths are not valid UTF-8 cannot be written as JSON at all: that one
// case answers 500 with the reason as a JSON string.
Reply reply_config(const config::AppConfig& config);
// save_config_cmd, apply_config: 200 null, or 422 with the configuration error entries as
// `config::config_errors_to_json` makes them and `config::write_json` writes them (detail keys in ascending
// byte order, then "message").
Reply reply_config_result(const std::expected<void, std::vector<config::ConfigErrorEntry>>& outcome);
// Sorted by radio id as the engine gives them.
Reply reply_states(std::span<const engine::RadioStateEntry> states);
Reply reply_voice_tuning(const audio_dsp::Params& params);
Reply reply_tuning_preview(const std::expected<app::PreviewResult, std::string>& outcome);
Reply reply_output_files(std::span<const app::OutputFile> files);
Reply reply_jsonl_chunk(const std::expected<app::JsonlChunk, std::string>& outcome);
Reply reply_calls(std::span<const app::CallRecord> calls);
Reply reply_server_info(const ServerInfo& info);

// The records' JSON forms on their own, for other writers of the same records.
void write_json(json::Writer& w, const sdr::ListedDevice& d);
void write_json(json::Writer& w, const sdr::DeviceListing& l);
void write_json(json::Writer& w, const sdr::SoapyDeviceCaps& c);
void write_json(json::Writer& w, const app::SoapyStatus& s);
void write_json(json::Writer& w, const app::SavedPreset& p);
void write_json(json::Writer& w, const app::ImportError& e);
void write_json(json::Writer& w, const app::ExportedPreset& p);
void write_json(json::Writer& w, const app::PreviewResult& r);
void write_json(json::Writer& w, const app::OutputFile& f);
void write_json(json::Writer& w, const app::JsonlChunk& c);
void write_json(json::Writer& w, const app::CallRecord& c);
void write_json(json::Writer& w, const engine::RadioStateEntry& e);
void write_json(json::Writer& w, const ServerInfo& info);

}  // namespace orvek::commands
