#pragma once
// The operations that the desktop commands and the web console share: receivers, configurations, sessions, IQ
// recording and playback, device look-ups, the event subscription and the path check. Each returns its result or
// failure as a value and never talks to a window or a socket.
//
// Synchronous operations work on the caller's thread and hold a lock only briefly. Asynchronous ones are awaited
// on the task runtime and run everything that can block as one job on its blocking pool. Engine jobs hold the
// engine lock for their whole length; the configuration operations also hold the configuration-write lock from
// the engine call through the write of "config.json", so the file always ends as the last engine call left it.
//
// An engine job that ends abnormally (it threw) is a broken invariant, not a failure for the user: the awaiting
// operation then throws EngineOpPanic, and the task running it ends as panicked.

#include <expected>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "app_core/app_state.h"
#include "app_core/engine_calls.h"
#include "base/task.h"
#include "config/config.h"
#include "config/config_check.h"
#include "engine/states.h"

namespace orvek::app::ops {

inline constexpr std::string_view kOpsLogTarget = "orvek_app_core::ops";
// What a command answers when the engine job behind it ended abnormally.
inline constexpr std::string_view kEngineOpPanicked = "エンジン操作のタスクが panic した";

class EngineOpPanic : public std::runtime_error {
 public:
  explicit EngineOpPanic(TaskFailure failure);
  const TaskFailure& failure() const { return failure_; }

 private:
  TaskFailure failure_;
};

// Nothing, or the configuration error list the front end shows.
using ConfigResult = std::expected<void, std::vector<config::ConfigErrorEntry>>;

// ---- configuration file and presets (caller's thread) ----

// "config.json" as it is now, read under the preset lock so that loads are serialised with preset changes.
config::AppConfig load_config(AppState& state);

// A copy of the last preset load: the list, or the text of its failure.
PresetSlot get_presets(AppState& state);

// Validates the configuration against the loaded presets (none when their load failed), writes it under the
// configuration-write lock and announces "config_changed". Failures come back as the entry list: the
// validation's errors, or one "save" entry when the write failed; nothing is announced then.
ConfigResult save_config(AppState& state, config::AppConfig config);

// The one "save" entry of a failed configuration write: {"code": "save", "message": "設定の保存に失敗: {error}"}.
std::vector<config::ConfigErrorEntry> config_save_error_json(std::string_view error);

// ---- the engine ----

// Awaits a blocking job; a job that threw ends the awaiting operation with EngineOpPanic.
template <class R>
Task<R> await_engine_job(JoinHandle<R> handle) {
  Task<Outcome<R>> joining = handle.join();
  Outcome<R> outcome = co_await std::move(joining);
  if (!outcome) throw EngineOpPanic(std::move(outcome.error()));
  if constexpr (!std::is_void_v<R>) co_return std::move(*outcome);
}

// The one road to the engine for work that can block: job(engine, calls) runs on the blocking pool with the engine
// lock held for its whole length; jobs never overlap and run in the order they get the lock.
template <class F>
auto run_engine_op(std::shared_ptr<EngineHandle> engine, BlockingPool& pool, F job)
    -> Task<std::invoke_result_t<F&, engine::Engine&, EngineCalls&>> {
  using R = std::invoke_result_t<F&, engine::Engine&, EngineCalls&>;
  JoinHandle<R> handle = spawn_blocking(pool, [engine = std::move(engine), job = std::move(job)]() mutable -> R {
    return engine->with(job);
  });
  Task<R> awaiting = await_engine_job(std::move(handle));
  if constexpr (std::is_void_v<R>) {
    co_await std::move(awaiting);
  } else {
    R value = co_await std::move(awaiting);
    co_return value;
  }
}

// Hands a copy of the configuration to the engine, which checks it against its preset list and, when it accepts
// it, restarts the receivers whose settings changed. Refused: the engine's error list; nothing is written and
// nothing announced. Accepted: the caller's configuration is written to "config.json", then "config_changed" is
// sent (also when the write failed, since the engine runs the new configuration); a failed write is the one
// "save" entry.
Task<ConfigResult> apply_config(std::shared_ptr<AppState> state, BlockingPool& pool, config::AppConfig config);

// Patches one receiver in the engine (an unknown id changes nothing there), then writes "config.json" as it is
// stored with only that receiver's patched fields replaced (a receiver the file does not hold changes nothing in
// it), then sends "config_changed". A failed write is logged and answered with the one "save" entry; the engine
// keeps the patch.
Task<ConfigResult> apply_patch(std::shared_ptr<AppState> state, BlockingPool& pool, std::string radio_id,
                               RadioPatch patch);

// Stops and starts the receiver's session under one hold of the engine lock; a failed start shows in its state.
Task<void> restart_radio(std::shared_ptr<AppState> state, BlockingPool& pool, std::string radio_id);
Task<void> stop_all(std::shared_ptr<AppState> state, BlockingPool& pool);
// The engine's refusal text is the failure.
Task<std::expected<void, std::string>> set_iq_recording(std::shared_ptr<AppState> state, BlockingPool& pool,
                                                        std::string radio_id, bool on);
Task<std::expected<void, std::string>> cu8_control(std::shared_ptr<AppState> state, BlockingPool& pool,
                                                   std::string radio_id, config::Cu8Command command);
// Every receiver's state by id in ascending byte order, as an engine job.
Task<std::vector<engine::RadioStateEntry>> radio_states(std::shared_ptr<AppState> state, BlockingPool& pool);

// The same on the caller's thread, waiting for the engine lock while a job holds it.
std::vector<engine::RadioStateEntry> states(AppState& state);

// Renews the constellation lease: one clock reading and one atomic maximum; no lock, no allocation.
void watch_constellation(AppState& state);

// Receivers of both event channels, taken under the engine lock; each call gets its own pair, starting at the
// current end of each channel.
struct EventReceivers {
  engine::EngineEventSender::Receiver engine;
  Broadcast<AppEvent>::Receiver app;
};
EventReceivers subscribe(AppState& state);

// ---- devices (blocking pool, no lock of the state) ----

// A listing job that ends abnormally answers no devices, with "処理が中断しました: {the runtime's description}" as
// the one error text.
inline constexpr std::string_view kListingAborted = "処理が中断しました: {}";

// ---- paths typed by the user (caller's thread) ----

enum class CheckKind : std::uint8_t { Dir, Cu8 };
// "dir", "cu8".
std::string_view to_string(CheckKind k);

// Nothing when the path can serve as an output folder (Dir) or as a recording to play (Cu8); else the message of
// the first check that fails. A folder that does not exist yet serves when its nearest existing ancestor is a
// writable folder.
std::expected<void, std::string> check_path(std::string_view path, CheckKind kind);

// Proves that a folder accepts new entries by creating and removing a folder ".orvek-check-{pid}-{ns}" in it.
// A failed removal is only a warning.
std::expected<void, std::error_code> probe_writable_dir(const std::filesystem::path& dir);

}  // namespace orvek::app::ops
