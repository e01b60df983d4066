#pragma once
// An application state as the program builds it, over a temporary data folder and the shipped presets, with a
// task runtime to await its operations and recordings for its receivers to play.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app_core/app_state.h"
#include "app_core/ops.h"
#include "app_core/state.h"
#include "app_core/tests/temp_folder.h"
#include "base/build_paths.h"
#include "base/testing/scoped_home.h"
#include "base/task.h"
#include "core/tavel/datalink/table_loading.h"

namespace orvek::app::testing {

// The shipped presets folder: its one preset "sample-plan" is centred on 158 MHz with channel "d1" at 158.125 MHz.
inline fs::path shipped_presets() { return fs::path(build_paths::source_dir) / "data" / "presets"; }

// Sessions read the correspondence tables from the process-wide slot: one empty "orv-std" set.
inline void install_tables() {
  static const bool done = [] {
    datalink::DataTables t;
    t.sets["orv-std"] = std::make_shared<const datalink::TableSet>();
    (void)datalink::set_data_tables(std::move(t));
    return true;
  }();
  (void)done;
}

// A bare recording of `samples` IQ pairs: a slow ramp, so the bytes are not all alike.
inline fs::path write_cu8(const fs::path& path, std::size_t samples) {
  std::string bytes(samples * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(127 + (i / 2) % 7);
  put(path, bytes);
  return path;
}

// A receiver playing a recording through the shipped preset.
inline config::RadioConfig cu8_radio(std::string id, const fs::path& file) {
  config::RadioConfig r;
  r.id = std::move(id);
  r.label = "試験 " + r.id;
  r.device.kind = config::DeviceSelector::Cu8{file.string()};
  r.center_hz = 158'000'000;
  r.sample_rate = 1'024'000;
  r.gain.kind = config::GainConfig::None{};
  r.preset = "sample-plan";
  r.monitored = {"d1"};
  return r;
}

struct AppFixture {
  explicit AppFixture(AppSeams seams = {}) {
    install_tables();
    // The engine's default output folder lies under HOME: keep it inside the test's folder.
    home.set(dir.path());
    state = AppState::create(dir / "data", shipped_presets(), std::move(seams));
    auto started = TaskRuntime::start({});
    if (!started) throw std::runtime_error(started.error());
    runtime = std::move(*started);
    app_events = state->subscribe_events();
  }
  ~AppFixture() {
    // Sessions stop before the runtime and the folder go.
    state->engine()->with([](engine::Engine& e, EngineCalls&) { e.stop_all(); });
    runtime->shutdown();
  }

  BlockingPool& pool() { return runtime->blocking(); }

  // Runs an operation's coroutine to its end from the test's thread.
  template <class T>
  Outcome<T> run(Task<T> task) {
    return block_on(*runtime, std::move(task));
  }

  // The application events sent since the last call.
  std::vector<AppEvent> events() {
    std::vector<AppEvent> out;
    for (auto e = app_events.try_recv(); e; e = app_events.try_recv()) out.push_back(**e);
    return out;
  }

  config::AppConfig engine_config() {
    return state->engine()->with([](engine::Engine& e, EngineCalls& c) { return c.current_config(e); });
  }
  config::RadioConfig engine_radio(const std::string& id) {
    return state->engine()->with([&](engine::Engine& e, EngineCalls&) {
      const engine::RadioSession* entry = e.entry(id);
      return entry ? entry->config : config::RadioConfig{};
    });
  }

  TempFolder dir;
  orvek::testing::ScopedHome home;
  std::shared_ptr<AppState> state;
  std::unique_ptr<TaskRuntime> runtime;
  Broadcast<AppEvent>::Receiver app_events;
};

}  // namespace orvek::app::testing
