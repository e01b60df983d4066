/*
 * Turns a command name and its JSON arguments into work that a desktop face or a web console can
 * run, with one constant table as the list of commands. A lookup picks the row, the row's prepare
 * function reads the arguments by the rules of the calling road, and the result is either a job on
 * the application state or a coroutine that also gets the blocking pool. Preparing runs no
 * operation: bad arguments come back as an error text before any work exists. When the work does
 * run, a writer named in the row turns the operation's result into the reply. Rows without a
 * prepare function describe a command whose body lives with the face that offers it.
 */
#include "commands/registry.h"

#include <array>
#include <cstring>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app_core/app_state.h"
#include "app_core/files.h"
#include "app_core/ops.h"
#include "app_core/state.h"
#include "app_core/tuning.h"
#include "base/version.h"
#include "engine/voice_tuning.h"
#include "sdr/soapy/ffi.h"
#include "sdr/soapy_caps.h"

namespace orvek::commands {

namespace {

using app::AppState;

// ---- reading a row's record ----

template <class P>
std::expected<P, std::string> read_args(const Command& row, const json::Value& args, Road road) {
  // The two roads differ in how a record is read and in the error text: the desktop reader is
  // given the command's name, while the console reader follows kConsoleRead and passes on just the
  // message of its error.
  if (road == Road::desktop) return read_keys<P>(args, row.name);
  json::ReadResult<P> r = read_record<P>(args, kConsoleRead);
  if (!r) return std::unexpected(std::move(r.error().message));
  return std::move(*r);
}

// Reads the arguments by the console's rules and writes the resulting record back out as one JSON
// object. The output is therefore built from the parsed fields and not copied from the input text;
// arguments that fail to parse give the reader's message instead.
template <class P>
std::expected<std::string, std::string> record_json(const json::Value& args) {
  json::ReadResult<P> r = read_record<P>(args, kConsoleRead);
  if (!r) return std::unexpected(std::move(r.error().message));
  std::string out;
  json::Writer w(out);
  w.begin_object();
  write_fields(w, *r);
  w.end_object();
  return out;
}

// The operation, or the stand-in set under the row's name.
template <class Sig, class Op>
std::function<Sig> operation(const Command& row, const StandIns& stand_ins, Op op) {
  if (const std::function<Sig>* f = stand_ins.find<Sig>(row.name)) return *f;
  return std::function<Sig>(op);
}

// ---- the kinds of rows ----

// An operation on the state with the parameter record, answered by its writer.
template <class P, auto Op, auto Write>
std::expected<Work, std::string> job_with(const Command& row, const json::Value& args, Road road,
                                          const StandIns& stand_ins) {
  // Arguments are read while preparing, not when the job runs, so a caller learns of a bad record
  // without having started anything.
  std::expected<P, std::string> p = read_args<P>(row, args, road);
  if (!p) return std::unexpected(std::move(p.error()));
  using R = std::invoke_result_t<decltype(Op), AppState&, P>;
  auto op = operation<R(AppState&, P)>(row, stand_ins, Op);
  // The closure owns both the function and the record, so nothing refers back to the JSON or the
  // row. The lambda is not mutable, so p is const inside it and op receives a copy; an operation
  // may move out of its parameter without emptying the job's record. The state pointer is
  // dereferenced unchecked and must not be null.
  return Work{Job{[op = std::move(op), p = std::move(*p)](AppState* s) { return Reply(Write(op(*s, p))); }}};
}

// An operation on the state without parameters.
template <auto Op, auto Write>
std::expected<Work, std::string> job(const Command& row, const json::Value&, Road, const StandIns& stand_ins) {
  using R = std::invoke_result_t<decltype(Op), AppState&>;
  auto op = operation<R(AppState&)>(row, stand_ins, Op);
  // Dereferences the state like the variant with a record, so a row built on this must keep
  // needs_state true.
  return Work{Job{[op = std::move(op)](AppState* s) { return Reply(Write(op(*s))); }}};
}

// An operation that needs no state.
template <auto Op, auto Write>
std::expected<Work, std::string> stateless(const Command& row, const json::Value&, Road, const StandIns& stand_ins) {
  using R = std::invoke_result_t<decltype(Op)>;
  auto op = operation<R()>(row, stand_ins, Op);
  // The state pointer is ignored here, so null is acceptable. This is what allows a row built on
  // it to carry needs_state = false.
  return Work{Job{[op = std::move(op)](AppState*) { return Reply(Write(op())); }}};
}

// A device look-up: a job that broke off is answered as the look-up's own failure, with the description.
template <class P, auto Op, auto Write, auto Failed>
std::expected<Work, std::string> device_with(const Command& row, const json::Value& args, Road road,
                                             const StandIns& stand_ins) {
  // A failure to read the arguments passes through untouched; the broke_off handler is attached
  // just to work that was really prepared.
  std::expected<Work, std::string> work = job_with<P, Op, Write>(row, args, road, stand_ins);
  // std::get relies on job_with producing the Job alternative and would throw for EngineWork. The
  // handler sends the text through Failed and then the same Write as a normal result, so the
  // client gets the reply shape it already knows: for rtl_gains, a failed expected written by
  // reply_rtl_gains.
  if (work) std::get<Job>(*work).broke_off = [](std::string text) { return Reply(Write(Failed(std::move(text)))); };
  return work;
}

// The same wrapping for a look-up without parameters, built on job instead of job_with.
template <auto Op, auto Write, auto Failed>
std::expected<Work, std::string> device(const Command& row, const json::Value& args, Road road,
                                        const StandIns& stand_ins) {
  std::expected<Work, std::string> work = job<Op, Write>(row, args, road, stand_ins);
  if (work) std::get<Job>(*work).broke_off = [](std::string text) { return Reply(Write(Failed(std::move(text)))); };
  return work;
}

template <class P, auto Op>
std::expected<Work, std::string> engine_with(const Command& row, const json::Value& args, Road road,
                                             const StandIns&) {
  std::expected<P, std::string> p = read_args<P>(row, args, road);
  if (!p) return std::unexpected(std::move(p.error()));
  // This lambda is a plain function that returns Op's task, not a coroutine. Op takes the state
  // and the record by value, so they live in its own coroutine frame and the task stays valid
  // after the lambda and its captures are gone. The pool is passed by reference and has to outlive
  // the task.
  return Work{EngineWork{[p = std::move(*p)](std::shared_ptr<AppState> s, BlockingPool& pool) {
    return Op(std::move(s), pool, p);
  }}};
}

// Reads neither the row nor the arguments, so preparing cannot fail and whatever arguments are
// sent are ignored.
template <auto Op>
std::expected<Work, std::string> engine(const Command&, const json::Value&, Road, const StandIns&) {
  return Work{EngineWork{[](std::shared_ptr<AppState> s, BlockingPool& pool) { return Op(std::move(s), pool); }}};
}

// The writer for operations that already return a finished Reply, such as watch_constellation and
// app_version.
Reply as_is(Reply r) { return r; }

// ---- the operations ----

// Named locals throughout the coroutines: g++ 12 destroys some temporaries of a co_await expression twice.

sdr::DeviceListing list_devices(AppState& s) { return s.devices().enumerate_devices(); }
sdr::DeviceListing listing_broke_off(std::string text) {
  // No devices, and why, where the per-family failures stand.
  sdr::DeviceListing failed;
  // fmt::runtime moves the check of the format string to run time, so a placeholder in
  // kListingAborted that does not fit one text argument would throw here instead of failing the
  // build.
  failed.errors.push_back(fmt::format(fmt::runtime(app::ops::kListingAborted), text));
  return failed;
}
std::expected<std::vector<float>, std::string> rtl_gains(AppState& s, Serial p) {
  return s.devices().rtl_gains(p.serial);
}
// R is a std::expected whose error is a string. std::unexpect builds it directly in the error
// state, so a look-up that broke off looks to the writer like one that returned an error.
template <class R>
R broke_off_text(std::string text) {
  return R(std::unexpect, std::move(text));
}
// The one loading attempt is made by whoever asks first; later calls read what it left.
app::SoapyStatus soapy_status() {
  // Three outcomes: a loaded library reports its versions and path, a Failed error carries its
  // message, and whichever other kind of error there is counts as not found. A new error kind
  // would therefore show as NotFound until it gets a branch here.
  auto lib = sdr::soapy_library();
  if (lib) return {app::SoapyStatus::Loaded{(*lib)->lib_version, (*lib)->abi_version, (*lib)->path}};
  if (const auto* failed = std::get_if<sdr::SoapyLoadError::Failed>(&lib.error().kind))
    return {app::SoapyStatus::Error{failed->message}};
  return {app::SoapyStatus::NotFound{}};
}
std::expected<sdr::SoapyDeviceCaps, std::string> soapy_caps(AppState& s, SoapyCaps p) {
  return s.devices().soapy_caps(p.driver, p.serial, p.args);
}

app::PresetSlot get_presets(AppState& s) { return app::ops::get_presets(s); }
std::expected<app::SavedPreset, std::vector<config::PresetError>> save_preset(AppState& s, SavePreset p) {
  return app::state::save_preset(s, p.id, p.body);
}
std::expected<config::PresetList, std::string> delete_preset(AppState& s, Id p) {
  return app::state::delete_preset(s, p.id);
}
std::expected<app::SavedPreset, app::ImportError> import_preset_text(AppState& s, ImportPresetText p) {
  return app::state::import_preset_text(s, p.file_name, p.text, p.overwrite);
}
std::expected<app::ExportedPreset, std::string> export_preset_text(AppState& s, Id p) {
  return app::state::export_preset_text(s, p.id);
}

config::AppConfig load_config(AppState& s) { return app::ops::load_config(s); }
// Moving the configuration out is harmless to the prepared job, since p is this call's own copy.
app::ops::ConfigResult save_config(AppState& s, Config p) { return app::ops::save_config(s, std::move(p.config)); }

Task<Reply> apply_config(std::shared_ptr<AppState> s, BlockingPool& pool, Config p) {
  // The state pointer is handed over to the inner task, so s is empty in this frame from here on
  // and must not be used after the await.
  Task<app::ops::ConfigResult> op = app::ops::apply_config(std::move(s), pool, std::move(p.config));
  app::ops::ConfigResult result = co_await std::move(op);
  co_return reply_config_result(result);
}
Task<Reply> apply_patch(std::shared_ptr<AppState> s, BlockingPool& pool, ApplyPatch p) {
  // Filled by position, so the order must follow RadioPatch's members. The radio id stays in p and
  // is moved separately on the next line.
  app::RadioPatch patch{std::move(p.monitored), std::move(p.gain), p.gain_auto};
  Task<app::ops::ConfigResult> op = app::ops::apply_patch(std::move(s), pool, std::move(p.radio_id), std::move(patch));
  app::ops::ConfigResult result = co_await std::move(op);
  // The save list when the file could not be written; the engine keeps the patch.
  co_return reply_config_result(result);
}
// Stop and start under one hold of the engine lock; a start that fails shows only in the receiver's state.
Task<Reply> restart_radio(std::shared_ptr<AppState> s, BlockingPool& pool, RadioId p) {
  // The inner task yields no value, so there is no result to turn into an error and the reply is
  // null whenever the await returns normally.
  Task<void> op = app::ops::restart_radio(std::move(s), pool, std::move(p.radio_id));
  co_await std::move(op);
  co_return reply_null();
}
Task<Reply> stop_all(std::shared_ptr<AppState> s, BlockingPool& pool) {
  Task<void> op = app::ops::stop_all(std::move(s), pool);
  co_await std::move(op);
  co_return reply_null();
}
Task<Reply> set_iq_recording(std::shared_ptr<AppState> s, BlockingPool& pool, SetIqRecording p) {
  Task<std::expected<void, std::string>> op = app::ops::set_iq_recording(std::move(s), pool, std::move(p.radio_id), p.on);
  // The operation's error is a plain message: reply_unit_or_message answers either success without
  // a value or that text. cu8_control follows the same pattern.
  std::expected<void, std::string> result = co_await std::move(op);
  co_return reply_unit_or_message(result);
}
Task<Reply> cu8_control(std::shared_ptr<AppState> s, BlockingPool& pool, Cu8Control p) {
  Task<std::expected<void, std::string>> op =
      app::ops::cu8_control(std::move(s), pool, std::move(p.radio_id), std::move(p.command));
  std::expected<void, std::string> result = co_await std::move(op);
  co_return reply_unit_or_message(result);
}

Reply watch_constellation(AppState& s) {
  app::ops::watch_constellation(s);
  return reply_null();
}
std::vector<engine::RadioStateEntry> states(AppState& s) { return app::ops::states(s); }

// A copy of the current (always sanitised) settings, taken under the store's lock; the learned gains stay out.
audio_dsp::Params get_voice_tuning(AppState& s) {
  engine::VoiceTuningStore& store = *s.voice_tuning();
  // The return value is copied before the guard is destroyed, so the copy is made entirely under
  // the lock. Returning a reference instead would let the caller read the settings unlocked.
  std::lock_guard lock(store.lock);
  return store.params;
}
std::expected<void, std::string> set_voice_tuning(AppState& s, SetVoiceTuning p) {
  return app::tuning::set_voice_tuning(*s.voice_tuning(), p.params);
}
std::expected<void, std::string> clear_channel_gains(AppState& s) {
  return app::tuning::clear_channel_gains(*s.voice_tuning());
}
std::expected<app::PreviewResult, std::string> tuning_preview(AppState& s, TuningPreview p) {
  return app::tuning::preview(s, std::move(p.req));
}

Reply app_version() { return reply_text(kProgramVersion, 200); }

// Reads nothing of the state: the check looks at the file system only.
std::expected<void, std::string> check_path(AppState&, CheckPath p) {
  // Cu8 maps to Cu8 and any other kind is checked as a directory, so a new PathKind needs its own
  // branch. The state parameter is there for job_with, which calls its operation with one; the row
  // accordingly keeps needs_state true.
  return app::ops::check_path(p.path, p.kind == PathKind::Cu8 ? app::ops::CheckKind::Cu8 : app::ops::CheckKind::Dir);
}
std::vector<app::OutputFile> list_output_files(AppState& s) { return app::files::list_output_files(s); }
std::expected<app::JsonlChunk, std::string> read_jsonl(AppState& s, ReadJsonl p) {
  return app::files::read_jsonl(s, p.name, p.offset, p.max_bytes);
}
std::vector<app::CallRecord> list_calls(AppState& s, ListCalls p) {
  return app::files::list_calls(s, p.business_day, p.replay);
}

// ---- the desktop's own commands' keys ----

using T = ArgType;

// These arrays have static storage because a row keeps just a span over them. Where there is a
// third entry, it is a text naming the shape of the record expected under that key.
constexpr Key kUpdateMode[] = {{"mode", T::record, "UpdateMode"}};
constexpr Key kUpdateInstall[] = {{"mode", T::record, "UpdateMode"}, {"onEvent", T::event_channel}};
// The key accepts null as well as text, unlike the plain text keys below.
constexpr Key kOutputSelect[] = {{"id", T::text_or_null}};
constexpr Key kSetWebConsole[] = {{"enabled", T::boolean},
                                  {"port", T::integer},
                                  {"hosts", T::text_list_or_null},
                                  {"auth", T::record_or_null, "AuthChange"}};
constexpr Key kImportPreset[] = {{"path", T::text}, {"overwrite", T::boolean}};
constexpr Key kOnEvent[] = {{"onEvent", T::event_channel}};
constexpr Key kName[] = {{"name", T::text}};
constexpr Key kOn[] = {{"on", T::boolean}};
constexpr Key kGains[] = {{"master", T::number}, {"tracks", T::record, "map of TrackMix"}};
constexpr Key kPush[] = {{"track", T::text}, {"pcm", T::integer_list}};
constexpr Key kTrack[] = {{"track", T::text}};
constexpr Key kBeta[] = {{"beta", T::boolean}};

// Short names for the table's Runs column. The templates above use P for their record type; one
// added below this point with a parameter called P would hide the constant.
constexpr Runs I = Runs::inline_call;
constexpr Runs K = Runs::task;
constexpr Runs P = Runs::task_pool;
constexpr Offered kBoth = Offered::both;
constexpr Offered kDesktop = Offered::desktop;
constexpr Offered kWeb = Offered::web;

// What a row may say beyond its defaults: it runs without the application state; the console answers it without
// a job.
struct Flags {
  // A false value fits a row whose work never touches the state pointer, or one with no shared
  // work at all. Setting it on a row built from job or job_with would promise something those
  // closures do not keep, as they dereference the pointer.
  bool needs_state = true;
  bool web_in_place = false;
};
constexpr Flags kStateless{.needs_state = false};
constexpr Flags kInPlace{.web_in_place = true};
constexpr Flags kStatelessInPlace{.needs_state = false, .web_in_place = true};

// A row whose work both faces share, with its parameter record.
template <class Rec>
constexpr Command with(std::string_view name, Runs runs, Offered offered, Prepare prepare) {
  // Keys, parser and record_json all come from Rec, but prepare is passed separately: the record
  // named in with<...> has to be repeated in job_with, device_with or engine_with, and nothing
  // here compares the two. No flags are accepted, so needs_state and web_in_place stay at
  // Command's defaults. Designated initialisers must follow the order in which Command declares
  // its members.
  return Command{.name = name,
                 .keys = kKeys<Rec>,
                 .runs = runs,
                 .offered = offered,
                 .prepare = prepare,
                 .record_json = record_json<Rec>};
}
// For shared work without parameters: the key list is empty and record_json is left at Command's
// default, since there is no record to write back.
constexpr Command without(std::string_view name, Runs runs, Offered offered, Prepare prepare, Flags flags = {}) {
  return Command{.name = name,
                 .keys = {},
                 .runs = runs,
                 .offered = offered,
                 .needs_state = flags.needs_state,
                 .web_in_place = flags.web_in_place,
                 .prepare = prepare};
}
// A row whose body each face that offers it has on its own.
constexpr Command own(std::string_view name, std::span<const Key> keys, Runs runs, Offered offered, Flags flags = {}) {
  // Neither prepare nor record_json is set, so code that dispatches rows must tell these apart
  // before calling prepare.
  return Command{.name = name,
                 .keys = keys,
                 .runs = runs,
                 .offered = offered,
                 .needs_state = flags.needs_state,
                 .web_in_place = flags.web_in_place};
}

// To add a command, choose with, without or own by whether the work is shared and takes a record.
// Names must be unique, because the lookup returns the earlier of two equal rows. A row's position
// is also its row_index, so inserting one shifts the index of those after it; code should not
// store the numbers as fixed values.
constexpr Command kTable[] = {
    // Devices.
    without("list_devices", K, kBoth, device<list_devices, reply_device_list, listing_broke_off>),
    with<Serial>("rtl_gains", P, kBoth,
                 device_with<Serial, rtl_gains, reply_rtl_gains,
                             broke_off_text<std::expected<std::vector<float>, std::string>>>),
    without("soapy_status", I, kBoth, stateless<soapy_status, reply_soapy_status>, kStateless),
    with<SoapyCaps>("soapy_caps", P, kBoth,
                    device_with<SoapyCaps, soapy_caps, reply_soapy_caps,
                                broke_off_text<std::expected<sdr::SoapyDeviceCaps, std::string>>>),
    // Presets.
    without("get_presets", I, kBoth, job<get_presets, reply_presets>),
    with<SavePreset>("save_preset", K, kBoth, job_with<SavePreset, save_preset, reply_save_preset>),
    with<Id>("delete_preset", K, kBoth, job_with<Id, delete_preset, reply_presets>),
    with<ImportPresetText>("import_preset_text", K, kBoth,
                           job_with<ImportPresetText, import_preset_text, reply_import_preset>),
    with<Id>("export_preset_text", K, kWeb, job_with<Id, export_preset_text, reply_export_preset_text>),
    // The configuration and the receivers.
    without("load_config_cmd", I, kBoth, job<load_config, reply_config>),
    with<Config>("save_config_cmd", I, kBoth, job_with<Config, save_config, reply_config_result>),
    with<Config>("apply_config", P, kBoth, engine_with<Config, apply_config>),
    with<ApplyPatch>("apply_patch", P, kBoth, engine_with<ApplyPatch, apply_patch>),
    with<RadioId>("restart_radio", P, kBoth, engine_with<RadioId, restart_radio>),
    without("stop_all", P, kBoth, engine<stop_all>),
    with<SetIqRecording>("set_iq_recording", P, kBoth, engine_with<SetIqRecording, set_iq_recording>),
    with<Cu8Control>("cu8_control", P, kBoth, engine_with<Cu8Control, cu8_control>),
    without("watch_constellation", I, kBoth, job<watch_constellation, as_is>, kInPlace),
    without("states", I, kBoth, job<states, reply_states>),
    // Voice tuning.
    without("get_voice_tuning", I, kBoth, job<get_voice_tuning, reply_voice_tuning>),
    with<SetVoiceTuning>("set_voice_tuning", P, kBoth, job_with<SetVoiceTuning, set_voice_tuning, reply_unit_or_message>),
    without("clear_channel_gains", P, kBoth, job<clear_channel_gains, reply_unit_or_message>),
    with<TuningPreview>("tuning_preview", I, kBoth, job_with<TuningPreview, tuning_preview, reply_tuning_preview>),
    // The program.
    without("app_version", I, kBoth, stateless<app_version, as_is>, kStatelessInPlace),
    own("server_info", {}, I, kWeb, kStatelessInPlace),
    // The console refuses the updater's commands in place.
    own("update_check", kUpdateMode, K, kBoth, kStatelessInPlace),
    own("update_install", kUpdateInstall, K, kBoth, kStatelessInPlace),
    // Paths and output files.
    with<CheckPath>("check_path", K, kWeb, job_with<CheckPath, check_path, reply_unit_or_message>),
    without("list_output_files", P, kBoth, job<list_output_files, reply_output_files>),
    with<ReadJsonl>("read_jsonl", P, kBoth, job_with<ReadJsonl, read_jsonl, reply_jsonl_chunk>),
    with<ListCalls>("list_calls", P, kBoth, job_with<ListCalls, list_calls, reply_calls>),
    // The desktop's windows, dialogs, audio feed, web console settings, diagnostics and updater.
    own("audio_output_select", kOutputSelect, P, kDesktop),
    own("set_web_console", kSetWebConsole, P, kDesktop),
    own("web_console", {}, K, kDesktop),
    own("diagnostic_report_copy", {}, K, kDesktop),
    own("diagnostic_report_save", {}, K, kDesktop),
    own("export_preset", kKeys<Id>, K, kDesktop),
    own("import_preset", kImportPreset, K, kDesktop),
    own("pick_cu8_file", {}, K, kDesktop),
    own("pick_output_dir", {}, K, kDesktop),
    own("close_settings", {}, K, kDesktop),
    own("open_settings", {}, K, kDesktop),
    own("subscribe", kOnEvent, K, kDesktop),
    own("read_wav", kName, P, kDesktop),
    own("request_storage_access", {}, I, kDesktop),
    own("audio_outputs", {}, P, kDesktop),
    own("audio_priority", kOn, I, kDesktop),
    own("audio_output_clear", {}, I, kDesktop),
    own("audio_output_gains", kGains, I, kDesktop),
    own("audio_output_push", kPush, I, kDesktop),
    own("audio_output_clear_track", kTrack, I, kDesktop),
    own("set_update_beta", kBeta, I, kDesktop),
    own("update_settings", {}, I, kDesktop),
    own("updater_configured", {}, I, kDesktop),
    own("pick_preset_file", {}, K, kDesktop),
    own("storage_access", {}, I, kDesktop),
};

// Evaluated at compile time. The lookup refuses names outside these bounds, and a name longer than
// kLongestName would index past the end of the buckets, so such a row stops the build instead.
consteval bool lengths_in_range() {
  for (const Command& c : kTable)
    if (c.name.size() < kShortestName || c.name.size() > kLongestName) return false;
  return true;
}
static_assert(lengths_in_range());

// The rows by name length, built once.
using Buckets = std::array<std::vector<const Command*>, kLongestName + 1>;

// The first call builds the index; initialisation of a function's static is thread-safe, and the
// index is constant afterwards, so concurrent lookups need no lock.
const Buckets& buckets() {
  static const Buckets b = [] {
    Buckets out;
    // The length is the index itself, which is why the array has kLongestName + 1 entries. Table
    // order is kept within a bucket: bucket 8 holds stop_all and then read_wav. The pointers stay
    // valid because kTable has static storage.
    for (const Command& c : kTable) out[c.name.size()].push_back(&c);
    return out;
  }();
  return b;
}

}  // namespace

std::string_view to_string(Runs r) {
  // There is no default case, so compilers that check enum switches can point out a missing
  // enumerator. The return after the switch covers a value outside the enumerators.
  switch (r) {
    case Runs::inline_call: return "inline";
    case Runs::task: return "task";
    case Runs::task_pool: return "task + pool";
  }
  return "inline";
}

// Offered is tested as a set of bits, so a row marked both passes this test and on_web as long as
// Offered::both contains the two bits.
bool on_desktop(Offered o) { return (static_cast<std::uint8_t>(o) & static_cast<std::uint8_t>(Offered::desktop)) != 0; }
bool on_web(Offered o) { return (static_cast<std::uint8_t>(o) & static_cast<std::uint8_t>(Offered::web)) != 0; }

// The span refers to the constant table itself, so its elements are the rows that row_index
// accepts.
std::span<const Command> command_table() { return kTable; }

const Command* find_command(std::string_view name) {
  // Must come before the bucket access, as the name's length is used as an index without further
  // checks.
  if (name.size() < kShortestName || name.size() > kLongestName) return nullptr;
  // Names in one bucket have the same length as the one sought, so comparing that many bytes is a
  // full comparison and needs no terminating zero. Asking for "stop_all" compares against two
  // rows; a name of eight other letters gives nullptr. The match is case-sensitive.
  for (const Command* c : buckets()[name.size()])
    if (std::memcmp(c->name.data(), name.data(), name.size()) == 0) return c;
  return nullptr;
}

// The row must be a reference into kTable, as obtained from find_command or command_table.
// Subtracting the address of a copied Command is undefined. For example, list_devices gives 0 and
// rtl_gains gives 1.
std::size_t row_index(const Command& row) { return static_cast<std::size_t>(&row - kTable); }

}  // namespace orvek::commands
