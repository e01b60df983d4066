/*
 * Runs operations on the engine and the stored configuration. The coroutines pack their engine
 * work into a job for the blocking pool and await it, while the plain functions run on the calling
 * thread. Each path that writes the configuration file holds the config write mutex and sends
 * ConfigChanged after the write, which keeps file and listeners in step. Failures to validate,
 * apply or write a configuration come back as config error entries.
 */
#include "app_core/ops.h"

#include <algorithm>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "app_core/state.h"
#include "base/log.h"

namespace orvek::app::ops {

using config::AppConfig;

// what() reads as the kEngineOpPanicked text, a colon and the failure's description. The base
// class is initialised before failure_, so the description is read before failure is moved from.
EngineOpPanic::EngineOpPanic(TaskFailure failure)
    : std::runtime_error(fmt::format("{}: {}", kEngineOpPanicked, failure.description())),
      failure_(std::move(failure)) {}

config::AppConfig load_config(AppState& state) {
  return state.with_presets(
      [&](const PresetSlot& presets) { return state.config_cache().load(state.config_path(), presets); });
}

PresetSlot get_presets(AppState& state) {
  return state.with_presets([](const PresetSlot& presets) { return presets; });
}

// Wraps the text as a single Save error, so a failed write reaches the caller in the same form as
// validation errors.
std::vector<config::ConfigErrorEntry> config_save_error_json(std::string_view error) {
  const config::ConfigError e{config::ConfigError::Save{std::string(error)}};
  return config::config_errors_to_json({&e, 1});
}

ConfigResult save_config(AppState& state, AppConfig config) {
  // The list is copied so that neither validation nor the write holds the preset lock.
  const config::PresetList presets = state.with_presets(
      [](const PresetSlot& slot) { return slot ? *slot : config::PresetList{}; });
  // Checked before the mutex is taken: a rejected configuration touches neither the file nor the
  // listeners. An empty preset slot counts as an empty list here.
  if (auto checked = config::validate_config(config, presets.presets); !checked)
    return std::unexpected(config::config_errors_to_json(checked.error()));

  std::lock_guard lock(state.config_write_mutex());
  if (auto written = write_config_file(state.config_path(), config); !written)
    return std::unexpected(config_save_error_json(written.error()));
  // After the rename, so a listener that reloads on the event reads the new file.
  state.send_event(AppEvent::ConfigChanged);
  return {};
}

Task<ConfigResult> apply_config(std::shared_ptr<AppState> state, BlockingPool& pool, AppConfig config) {
  auto job = [state, config = std::move(config)]() -> ConfigResult {
    // Held through the write, so two applies (or an apply and a patch) write in the order the engine took them.
    std::lock_guard write_lock(state->config_write_mutex());
    auto applied = state->engine()->with(
        [&](engine::Engine& engine, EngineCalls& calls) { return calls.apply_config(engine, config); });
    // When the engine refuses the configuration the job ends here, so the file keeps its old
    // content and no event goes out.
    if (!applied) return std::unexpected(config::config_errors_to_json(applied.error()));
    // The outcome is kept, not returned at once, because the event is due even when the write
    // fails; the caller then gets the write error although the engine has already changed.
    auto written = write_config_file(state->config_path(), config);
    // The engine runs the new configuration either way; a window reloading now reads the written file.
    state->send_event(AppEvent::ConfigChanged);
    if (!written) return std::unexpected(config_save_error_json(written.error()));
    return {};
  };
  // Named, not temporaries around the co_await (GCC 12 may destroy those twice).
  Task<ConfigResult> awaiting = await_engine_job(spawn_blocking(pool, std::move(job)));
  ConfigResult result = co_await std::move(awaiting);
  co_return result;
}

Task<ConfigResult> apply_patch(std::shared_ptr<AppState> state, BlockingPool& pool, std::string radio_id,
                               RadioPatch patch) {
  auto job = [state, radio_id = std::move(radio_id), patch = std::move(patch)]() -> ConfigResult {
    // Same order as in apply_config: write mutex first, then the engine. It also spans the load
    // below, so neither save_config nor apply_config can write between reading the stored file and
    // writing it back.
    std::lock_guard write_lock(state->config_write_mutex());
    state->engine()->with(
        [&](engine::Engine& engine, EngineCalls& calls) { calls.apply_patch(engine, radio_id, patch); });
    // The stored file, not the engine's configuration: before the first apply the engine holds no receivers, and
    // writing its configuration would wipe the user's.
    AppConfig stored = load_config(*state);
    // With stored ids r1 and r2, a patch for r2 changes that entry alone; a patch for r9 changes
    // none, yet the file is still written and the event sent.
    for (config::RadioConfig& r : stored.radios)
      if (r.id == radio_id) apply_radio_patch(r, patch);
    auto written = write_config_file(state->config_path(), stored);
    if (!written) log::error(kOpsLogTarget, "設定の保存に失敗: {}", written.error());
    state->send_event(AppEvent::ConfigChanged);
    if (!written) return std::unexpected(config_save_error_json(written.error()));
    return {};
  };
  // Named, not temporaries around the co_await (GCC 12 may destroy those twice).
  Task<ConfigResult> awaiting = await_engine_job(spawn_blocking(pool, std::move(job)));
  ConfigResult result = co_await std::move(awaiting);
  co_return result;
}

Task<void> restart_radio(std::shared_ptr<AppState> state, BlockingPool& pool, std::string radio_id) {
  // Stop and start share one engine job, in that order, so the restart is awaited as a whole.
  Task<void> run = run_engine_op(state->engine(), pool, [radio_id = std::move(radio_id)](engine::Engine& e, EngineCalls&) {
    e.stop_session(radio_id);
    e.start_session(radio_id);
  });
  co_await std::move(run);
}

Task<void> stop_all(std::shared_ptr<AppState> state, BlockingPool& pool) {
  Task<void> run = run_engine_op(state->engine(), pool, [](engine::Engine& e, EngineCalls&) { e.stop_all(); });
  co_await std::move(run);
}

Task<std::expected<void, std::string>> set_iq_recording(std::shared_ptr<AppState> state, BlockingPool& pool,
                                                        std::string radio_id, bool on) {
  Task<std::expected<void, std::string>> run = run_engine_op(
      state->engine(), pool,
      [radio_id = std::move(radio_id), on](engine::Engine& e, EngineCalls& c) {
        return c.set_iq_recording(e, radio_id, on);
      });
  auto result = co_await std::move(run);
  co_return result;
}

Task<std::expected<void, std::string>> cu8_control(std::shared_ptr<AppState> state, BlockingPool& pool,
                                                   std::string radio_id, config::Cu8Command command) {
  Task<std::expected<void, std::string>> run = run_engine_op(
      state->engine(), pool,
      [radio_id = std::move(radio_id), command = std::move(command)](engine::Engine& e, EngineCalls& c) {
        return c.cu8_control(e, radio_id, command);
      });
  auto result = co_await std::move(run);
  co_return result;
}

Task<std::vector<engine::RadioStateEntry>> radio_states(std::shared_ptr<AppState> state, BlockingPool& pool) {
  Task<std::vector<engine::RadioStateEntry>> run =
      run_engine_op(state->engine(), pool, [](engine::Engine& e, EngineCalls&) { return e.states(); });
  auto result = co_await std::move(run);
  co_return result;
}

// Enters the engine on the calling thread, without the pool that radio_states uses for the same
// query, so the caller waits for it.
std::vector<engine::RadioStateEntry> states(AppState& state) {
  return state.engine()->with([](engine::Engine& e, EngineCalls&) { return e.states(); });
}

void watch_constellation(AppState& state) { state.constellation_watch()->renew(state.watch_clock().now()); }

EventReceivers subscribe(AppState& state) {
  const std::shared_ptr<EngineHandle>& engine = state.engine();
  // Both receivers are made within one engine callback, the engine's first, since a braced list is
  // evaluated from left to right.
  return engine->with([&](engine::Engine&, EngineCalls&) {
    return EventReceivers{engine->subscribe_locked(), state.subscribe_events()};
  });
}

}  // namespace orvek::app::ops
