#pragma once
// The one application object every operation works on: the receiving engine behind its lock, the configuration
// file's path, the two preset folders and the preset list under its lock, the lock that orders configuration
// writes, the constellation lease, the application event channel, the voice-tuning store and the tuning preview
// chains.
//
// Lock order: configuration writes → presets → engine, and preview sessions → the voice-tuning store's lock.
// No lock is held across an await.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "app_core/config_cache.h"
#include "app_core/device_calls.h"
#include "app_core/engine_calls.h"
#include "audio_dsp/denoise.h"
#include "base/broadcast.h"
#include "base/clock.h"
#include "config/preset_library.h"
#include "engine/constellation_watch.h"
#include "engine/cpu_usage.h"
#include "engine/engine.h"
#include "engine/events.h"
#include "engine/voice_tuning.h"

namespace orvek::app {

// Application notifications the windows and browsers hear about.
enum class AppEvent : std::uint8_t { ConfigChanged, PresetsChanged };
// The wire names: "config_changed", "presets_changed".
std::string_view to_string(AppEvent e);

// Unread application events a receiver may fall behind by before it loses the oldest.
inline constexpr std::size_t kAppEventSlots = 64;

// Where the records of building the state go.
inline constexpr std::string_view kStateLogTarget = "orvek_app_core::state";

// The engine behind the engine lock, with the calls made on it that it does not offer itself and the sending side
// of its event channel (receivers are taken under the lock).
class EngineHandle {
 public:
  EngineHandle(std::unique_ptr<engine::Engine> engine, engine::EngineEventSender events,
               std::unique_ptr<EngineCalls> calls)
      : engine_(std::move(engine)), events_(std::move(events)), calls_(std::move(calls)) {}
  EngineHandle(const EngineHandle&) = delete;
  EngineHandle& operator=(const EngineHandle&) = delete;

  // Runs f(engine, calls) with the engine lock held for the whole call.
  template <typename F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(*engine_, *calls_);
  }

  // A receiver of the engine events sent from now on; the caller holds the lock (inside `with`).
  engine::EngineEventSender::Receiver subscribe_locked() const { return events_.subscribe(); }

 private:
  std::mutex mutex_;
  std::unique_ptr<engine::Engine> engine_;  // guarded by mutex_
  engine::EngineEventSender events_;
  std::unique_ptr<EngineCalls> calls_;  // guarded by mutex_
};

// Tuning preview chains by session name, and the names in the order the chains were made (the oldest goes first
// when there are too many).
struct PreviewSessions {
  std::map<std::string, audio_dsp::VoiceProcessor> chains;
  std::deque<std::string> order;
};

// What the state is built with besides its folders; every member has the program's default.
struct AppSeams {
  engine::EngineSeams engine;
  DeviceCalls devices = default_device_calls();
  // Makes the engine calls from the preset list the engine starts with; empty: `standin_engine_calls`.
  std::function<std::unique_ptr<EngineCalls>(std::shared_ptr<const config::PresetList>)> engine_calls;
  // The constellation lease's clock; empty: the real monotonic clock.
  MonotonicClock* watch_clock = nullptr;
  // The CPU sampler's clock, CPU time and thread; empty: the system's.
  engine::CpuSamplerSeams cpu;
  // How recent a change of "config.json" makes the cache read it again at every load (ConfigFileCache).
  std::chrono::nanoseconds config_settle = std::chrono::seconds(2);
};

// The parts of a state, as `AppState::create` assembles them from the folders (and tests from what they need).
struct AppStateParts {
  std::filesystem::path config_path;
  std::filesystem::path builtin_presets_dir;
  std::filesystem::path user_presets_dir;
  PresetSlot presets;
  std::shared_ptr<engine::VoiceTuningStore> voice_tuning;  // empty: defaults, kept in memory only
  AppSeams seams;
};

class AppState {
 public:
  // Builds the state from the data folder (kept only for the paths below it) and the shipped presets folder:
  // loads the presets (a failure is logged and kept as the list's value; the engine then gets an empty list),
  // creates the engine with them, loads "voice_tuning.json" and shares the store with the engine. Never fails.
  static std::shared_ptr<AppState> create(std::filesystem::path data_dir, std::filesystem::path builtin_presets_dir,
                                          AppSeams seams = {});

  explicit AppState(AppStateParts parts);
  // A state over a configuration file and an already loaded preset slot, without preset folders.
  AppState(std::filesystem::path config_path, PresetSlot presets);

  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // "config.json" in the application data folder, fixed for the run.
  const std::filesystem::path& config_path() const { return config_path_; }
  const std::filesystem::path& builtin_presets_dir() const { return builtin_presets_dir_; }
  const std::filesystem::path& user_presets_dir() const { return user_presets_dir_; }

  // Runs f(PresetSlot&) under the preset-list lock. Every load of "config.json" runs inside it, so loads are
  // serialised with changes of the list.
  template <typename F>
  decltype(auto) with_presets(F&& f) {
    std::lock_guard lock(presets_mutex_);
    return std::forward<F>(f)(presets_);
  }

  // The last reading of "config.json", guarded by the preset lock: use it only inside with_presets (its
  // output_dir_from_cache() excepted).
  ConfigFileCache& config_cache() { return config_cache_; }

  // Held from the start of a configuration write to its end (and, for apply and patch, from the engine call on),
  // so writes reach the disk in the order their engine calls ran. Taken before the presets and the engine lock.
  std::mutex& config_write_mutex() { return config_write_mutex_; }

  // The engine, shared with the jobs that run on it.
  const std::shared_ptr<EngineHandle>& engine() const { return engine_; }

  // The lease the engine's decoders read, and the clock its stamps are taken on.
  const std::shared_ptr<engine::ConstellationWatch>& constellation_watch() const { return constellation_watch_; }
  MonotonicClock& watch_clock() const { return *watch_clock_; }

  const std::shared_ptr<engine::VoiceTuningStore>& voice_tuning() const { return voice_tuning_; }

  // Runs f(PreviewSessions&) under the preview sessions lock.
  template <typename F>
  decltype(auto) with_preview_sessions(F&& f) {
    std::lock_guard lock(preview_mutex_);
    return std::forward<F>(f)(preview_sessions_);
  }

  const DeviceCalls& devices() const { return devices_; }

  // A receiver of the application events sent from now on.
  Broadcast<AppEvent>::Receiver subscribe_events() const { return events_.subscribe(); }
  // Never fails for the sender: with no receiver the event is dropped.
  void send_event(AppEvent e);

 private:
  const std::filesystem::path config_path_;
  const std::filesystem::path builtin_presets_dir_;
  const std::filesystem::path user_presets_dir_;
  std::mutex config_write_mutex_;
  std::mutex presets_mutex_;
  PresetSlot presets_;  // guarded by presets_mutex_
  ConfigFileCache config_cache_;  // guarded by presets_mutex_
  MonotonicClock* watch_clock_;
  std::shared_ptr<engine::ConstellationWatch> constellation_watch_;
  std::shared_ptr<engine::VoiceTuningStore> voice_tuning_;
  std::shared_ptr<EngineHandle> engine_;
  std::mutex preview_mutex_;
  PreviewSessions preview_sessions_;  // guarded by preview_mutex_
  DeviceCalls devices_;
  Broadcast<AppEvent> events_{kAppEventSlots};
  // Publishes the process's CPU load on the engine's channel for the state's whole life; stopped first.
  engine::CpuSampler cpu_sampler_;
};

}  // namespace orvek::app
