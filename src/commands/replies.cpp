/*
 * Turns the outcome of a finished operation into a `Reply`: a status and a compact JSON body. The
 * reply functions choose between success and refusal, then pass a lambda to `make_reply`, which
 * reserves the body, lets the lambda write one JSON value into it and returns the reply. The
 * `write_json` overloads lay out single records, and the generic helpers pick among them by type.
 * Nothing is shared between calls, so a reply depends on its arguments alone.
 */
#include "commands/replies.h"

#include <algorithm>
#include <type_traits>
#include <variant>

#include "config/config_check.h"
#include "config/write.h"
#include "engine/voice_tuning.h"
#include "sdr/device.h"

namespace orvek::commands {

namespace {

constexpr int kOk = 200;
constexpr int kRefused = 422;

// One reply whose body `write` fills through a compact writer. A writer that knows its body's size up front
// (a JSON-lines chunk of up to 16 MiB) grows the buffer once instead of doubling it from 128 bytes.
template <typename F>
Reply make_reply(int status, F&& write, std::size_t size_hint = 0) {
  Reply r;
  r.status = status;
  // The hint can raise the first reservation but not lower it: 0 leaves 128 bytes, 5000 reserves
  // 5000.
  r.body.reserve(std::max(kReplyReserve, size_hint));
  json::Writer w(r.body);
  write(w);
  return r;
}

// The text goes through the writer's string form, so the body is a quoted JSON string, not bare
// text. The view has to live only until this returns, because the body holds its own copy.
Reply message_reply(std::string_view message) {
  return make_reply(kRefused, [&](json::Writer& w) { w.string(message); });
}

// 200 with the result written by write_json, or 422 with the message.
template <typename T>
Reply result_or_message(const std::expected<T, std::string>& outcome) {
  // The refusal has to be handled first: dereferencing an `expected` that holds an error is
  // undefined behaviour.
  if (!outcome) return message_reply(outcome.error());
  return make_reply(kOk, [&](json::Writer& w) { write_json(w, *outcome); });
}

void optional_string(json::Writer& w, const std::optional<std::string>& s) {
  if (s) w.string(*s);
  else w.null();
}

// `write_json` is looked up by the item's type, and most record types live in other namespaces, so
// an overload in this namespace must be declared above the template, as the header does. An empty
// span gives `[]`.
template <typename T>
void array_of(json::Writer& w, std::span<const T> items) {
  w.begin_array();
  for (const T& item : items) write_json(w, item);
  w.end_array();
}

void string_array(json::Writer& w, std::span<const std::string> items) {
  w.begin_array();
  for (const std::string& s : items) w.string(s);
  w.end_array();
}

}  // namespace

void write_json(json::Writer& w, const sdr::ListedDevice& d) { sdr::write_listed_device(w, d); }
void write_json(json::Writer& w, const sdr::DeviceListing& l) { sdr::write_device_listing(w, l); }
void write_json(json::Writer& w, const sdr::SoapyDeviceCaps& c) { sdr::write_soapy_caps(w, c); }

// The value of "state" decides which keys follow: three for "loaded", "message" for "error", none
// for "not_found". The last branch takes whatever is neither of the first two, so a new
// alternative in the variant would compile and be reported as "not_found".
void write_json(json::Writer& w, const app::SoapyStatus& s) {
  w.begin_object();
  w.key("state");
  if (const auto* l = std::get_if<app::SoapyStatus::Loaded>(&s.kind)) {
    w.string("loaded");
    w.key("lib_version");
    w.string(l->lib_version);
    w.key("abi_version");
    w.string(l->abi_version);
    w.key("path");
    w.string(l->path);
  } else if (const auto* e = std::get_if<app::SoapyStatus::Error>(&s.kind)) {
    w.string("error");
    w.key("message");
    w.string(e->message);
  } else {
    w.string("not_found");
  }
  w.end_object();
}

void write_json(json::Writer& w, const app::SavedPreset& p) {
  w.begin_object();
  w.key("id");
  w.string(p.id);
  // Adds the list's members to the object already open here, so they sit beside "id" rather than
  // in a nested object.
  config::write_json_members(w, p.list);
  w.end_object();
}

void write_json(json::Writer& w, const app::ImportError& e) {
  w.begin_object();
  w.key("code");
  if (const auto* x = std::get_if<app::ImportError::Exists>(&e.kind)) {
    w.string("exists");
    w.key("id");
    w.string(x->id);
  } else {
    w.string("invalid");
    w.key("message");
    // `std::get` throws `std::bad_variant_access` if the variant holds neither `Exists` nor
    // `Invalid`, so a new kind of refusal needs its own branch.
    w.string(std::get<app::ImportError::Invalid>(e.kind).message);
  }
  w.end_object();
}

void write_json(json::Writer& w, const app::ExportedPreset& p) {
  w.begin_object();
  w.key("fileName");
  w.string(p.file_name);
  w.key("text");
  w.string(p.text);
  w.end_object();
}

void write_json(json::Writer& w, const app::PreviewResult& r) {
  w.begin_object();
  w.key("pcm");
  w.begin_array();
  // Samples go out as decimal numbers, so -1 and 300 become `[-1,300]`. One sample takes up to
  // seven bytes with its comma, as in `-32768,`.
  for (std::int16_t s : r.pcm) w.i64(s);
  w.end_array();
  w.key("inputDb");
  w.f32(r.input_db);
  w.key("gainDb");
  w.f32(r.gain_db);
  w.key("outputDb");
  w.f32(r.output_db);
  w.end_object();
}

// Key spelling differs between records (`business_day` here, `fileName` in the exported preset),
// and the page reads the keys as written.
void write_json(json::Writer& w, const app::OutputFile& f) {
  w.begin_object();
  w.key("name");
  w.string(f.name);
  w.key("kind");
  w.string(app::to_string(f.kind));
  w.key("business_day");
  w.string(f.business_day);
  w.key("channel");
  optional_string(w, f.channel);
  w.key("size");
  w.u64(f.size);
  w.key("modified");
  w.i64(f.modified);
  w.key("replay");
  w.boolean(f.replay);
  w.end_object();
}

void write_json(json::Writer& w, const app::JsonlChunk& c) {
  w.begin_object();
  w.key("lines");
  string_array(w, c.lines);
  w.key("next_offset");
  // Tests whether an offset is present, not its value: an offset of 0 is written as 0, not null.
  if (c.next_offset) w.u64(*c.next_offset);
  else w.null();
  w.end_object();
}

void write_json(json::Writer& w, const app::CallRecord& c) {
  w.begin_object();
  w.key("name");
  w.string(c.name);
  w.key("channel");
  w.string(c.channel);
  w.key("started_at");
  w.string(c.started_at);
  w.key("duration_sec");
  w.f64(c.duration_sec);
  w.key("train_nos");
  string_array(w, c.train_nos);
  w.end_object();
}

void write_json(json::Writer& w, const engine::RadioStateEntry& e) {
  w.begin_object();
  w.key("radio_id");
  w.string(e.radio_id);
  w.key("state");
  engine::write_json(w, e.state);
  w.end_object();
}

void write_json(json::Writer& w, const ServerInfo& info) {
  w.begin_object();
  w.key("version");
  w.string(info.version);
  w.key("mode");
  w.string(info.mode);
  w.key("selfUpdate");
  w.boolean(info.self_update);
  w.end_object();
}

Reply reply_null() {
  return make_reply(kOk, [](json::Writer& w) { w.null(); });
}

Reply reply_text(std::string_view text, int status) {
  return make_reply(status, [&](json::Writer& w) { w.string(text); });
}

Reply reply_unit_or_message(const std::expected<void, std::string>& outcome) {
  // `result_or_message` cannot serve here, as an `expected<void>` has no value to write.
  if (!outcome) return message_reply(outcome.error());
  return reply_null();
}

Reply reply_device_list(const sdr::DeviceListing& listing) {
  return make_reply(kOk, [&](json::Writer& w) { write_json(w, listing); });
}

// An empty gain list is still a success and answers `[]`.
Reply reply_rtl_gains(const std::expected<std::vector<float>, std::string>& outcome) {
  if (!outcome) return message_reply(outcome.error());
  return make_reply(kOk, [&](json::Writer& w) {
    w.begin_array();
    for (float g : *outcome) w.f32(g);
    w.end_array();
  });
}

Reply reply_soapy_status(const app::SoapyStatus& status) {
  return make_reply(kOk, [&](json::Writer& w) { write_json(w, status); });
}

Reply reply_soapy_caps(const std::expected<sdr::SoapyDeviceCaps, std::string>& outcome) {
  return result_or_message(outcome);
}

Reply reply_presets(const std::expected<config::PresetList, std::string>& outcome) {
  if (!outcome) return message_reply(outcome.error());
  return make_reply(kOk, [&](json::Writer& w) { config::write_json(w, *outcome); });
}

Reply reply_save_preset(const std::expected<app::SavedPreset, std::vector<config::PresetError>>& outcome) {
  // The refusal is an array even when it holds a single error.
  if (!outcome)
    return make_reply(kRefused, [&](json::Writer& w) {
      config::write_json(w, std::span<const config::PresetError>(outcome.error()));
    });
  return make_reply(kOk, [&](json::Writer& w) { write_json(w, *outcome); });
}

Reply reply_import_preset(const std::expected<app::SavedPreset, app::ImportError>& outcome) {
  if (!outcome) return make_reply(kRefused, [&](json::Writer& w) { write_json(w, outcome.error()); });
  return make_reply(kOk, [&](json::Writer& w) { write_json(w, *outcome); });
}

Reply reply_export_preset_text(const std::expected<app::ExportedPreset, std::string>& outcome) {
  return result_or_message(outcome);
}

Reply reply_config(const config::AppConfig& config) {
  // Starts out as success and is overwritten by the lambda, which `make_reply` runs before it
  // returns, so the check below sees the real result. On failure the 200 reply is dropped and a
  // new one is built.
  std::expected<void, config::WriteError> written;
  Reply r = make_reply(kOk, [&](json::Writer& w) { written = config::write_json(w, config); });
  // The configuration writer writes nothing when it refuses a path.
  if (!written) return make_reply(500, [&](json::Writer& w) { w.string(written.error().message); });
  return r;
}

Reply reply_config_result(const std::expected<void, std::vector<config::ConfigErrorEntry>>& outcome) {
  if (outcome) return reply_null();
  return make_reply(kRefused, [&](json::Writer& w) { config::write_json(w, outcome.error()); });
}

Reply reply_states(std::span<const engine::RadioStateEntry> states) {
  return make_reply(kOk, [&](json::Writer& w) { array_of(w, states); });
}

Reply reply_voice_tuning(const audio_dsp::Params& params) {
  // The qualifier matters: the parameters belong to `audio_dsp`, so lookup by argument type would
  // not search `engine`.
  return make_reply(kOk, [&](json::Writer& w) { engine::write_json(w, params); });
}

Reply reply_tuning_preview(const std::expected<app::PreviewResult, std::string>& outcome) {
  return result_or_message(outcome);
}

Reply reply_output_files(std::span<const app::OutputFile> files) {
  return make_reply(kOk, [&](json::Writer& w) { array_of(w, files); });
}

Reply reply_jsonl_chunk(const std::expected<app::JsonlChunk, std::string>& outcome) {
  if (!outcome) return message_reply(outcome.error());
  // {"lines":[...],"next_offset":...}: the texts, a comma each, and at most 48 bytes around them.
  std::size_t size = 48;
  // The hint affects only allocation, not the body. The fixed part is at most 47 bytes: 10 through
  // the opening bracket, 16 from the closing bracket through the second key's colon, 20 digits for
  // the largest unsigned 64-bit offset and 1 closing brace.
  for (const std::string& line : outcome->lines) size += json::escaped_size(line) + 1;
  return make_reply(kOk, [&](json::Writer& w) { write_json(w, *outcome); }, size);
}

Reply reply_calls(std::span<const app::CallRecord> calls) {
  return make_reply(kOk, [&](json::Writer& w) { array_of(w, calls); });
}

Reply reply_server_info(const ServerInfo& info) {
  return make_reply(kOk, [&](json::Writer& w) { write_json(w, info); });
}

}  // namespace orvek::commands
