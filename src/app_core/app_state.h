#pragma once
// The one application object every operation works on. This is its core: the configuration file's path, the
// preset list under its lock, the lock that orders configuration writes, and the application event channel.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/broadcast.h"
#include "config/preset_library.h"

namespace orvek::app {

// The result of the last preset load: the list, or the text of the load's failure.
using PresetSlot = std::expected<config::PresetList, std::string>;

// Application notifications the windows and browsers hear about.
enum class AppEvent : std::uint8_t { ConfigChanged, PresetsChanged };
// The wire names: "config_changed", "presets_changed".
std::string_view to_string(AppEvent e);

// Unread application events a receiver may fall behind by before it loses the oldest.
inline constexpr std::size_t kAppEventSlots = 64;

class AppState {
 public:
  AppState(std::filesystem::path config_path, PresetSlot presets);

  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // "config.json" in the application data folder, fixed for the run.
  const std::filesystem::path& config_path() const { return config_path_; }

  // Runs f(PresetSlot&) under the preset-list lock. Every load of "config.json" runs inside it, so loads are
  // serialised with changes of the list.
  template <typename F>
  decltype(auto) with_presets(F&& f) {
    std::lock_guard lock(presets_mutex_);
    return std::forward<F>(f)(presets_);
  }

  // Held from the start of a configuration write to its end (and, for apply, from the engine call on), so
  // writes reach the disk in the order they were decided.
  std::mutex& config_write_mutex() { return config_write_mutex_; }

  // A receiver of the application events sent from now on.
  Broadcast<AppEvent>::Receiver subscribe_events() const { return events_.subscribe(); }
  // Never fails for the sender: with no receiver the event is dropped.
  void send_event(AppEvent e);

 private:
  const std::filesystem::path config_path_;
  std::mutex presets_mutex_;
  PresetSlot presets_;  // guarded by presets_mutex_
  std::mutex config_write_mutex_;
  Broadcast<AppEvent> events_{kAppEventSlots};
};

}  // namespace orvek::app
