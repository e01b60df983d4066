/*
 * Assembles the application state and wires its parts together. create turns the two folders into
 * an AppStateParts, which the main constructor consumes; the shorter constructor takes the same
 * path with empty folders and default seams. Order matters in the main constructor: presets,
 * constellation lease and voice tuning come first, then the engine that is given them, then the
 * CPU sampler, and last the handle that takes over the engine, the event sender and the calls.
 */
#include "app_core/app_state.h"

#include "base/log.h"

namespace orvek::app {

namespace fs = std::filesystem;

std::string_view to_string(AppEvent e) {
  switch (e) {
    case AppEvent::ConfigChanged: return "config_changed";
    case AppEvent::PresetsChanged: return "presets_changed";
  }
  // Reached only by a value outside the enum, such as one made by a cast.
  return "config_changed";
}

std::shared_ptr<AppState> AppState::create(fs::path data_dir, fs::path builtin_presets_dir, AppSeams seams) {
  AppStateParts parts;
  parts.user_presets_dir = data_dir / "presets";
  parts.presets = config::load_presets(builtin_presets_dir, parts.user_presets_dir);
  if (!parts.presets) log::error(kStateLogTarget, "プリセットの読み込みに失敗: {}", parts.presets.error());
  // Moved only now, because load_presets above still reads this path.
  parts.builtin_presets_dir = std::move(builtin_presets_dir);
  parts.voice_tuning = engine::load_voice_tuning(data_dir / "voice_tuning.json");
  parts.config_path = data_dir / "config.json";
  parts.seams = std::move(seams);
  return std::make_shared<AppState>(std::move(parts));
}

// Members initialise in the header's declaration order, so watch_clock_ must stay declared before
// constellation_watch_, which is built with a time read from it.
AppState::AppState(AppStateParts parts)
    : config_path_(std::move(parts.config_path)),
      builtin_presets_dir_(std::move(parts.builtin_presets_dir)),
      user_presets_dir_(std::move(parts.user_presets_dir)),
      presets_(std::move(parts.presets)),
      config_cache_(parts.seams.config_settle),
      watch_clock_(parts.seams.watch_clock ? parts.seams.watch_clock : &real_monotonic_clock()),
      constellation_watch_(std::make_shared<engine::ConstellationWatch>(watch_clock_->now())),
      voice_tuning_(parts.voice_tuning ? std::move(parts.voice_tuning) : engine::load_voice_tuning(std::nullopt)),
      devices_(std::move(parts.seams.devices)) {
  // The engine checks against its own copy; a failed load leaves it with no presets at all.
  auto engine_presets = std::make_shared<const config::PresetList>(presets_ ? *presets_ : config::PresetList{});
  // Nobody listens yet: events sent before the first subscription are dropped.
  engine::EngineEventSender events(engine::kEngineEventCapacity);
  auto engine = std::make_unique<engine::Engine>(events, engine_presets, voice_tuning_, constellation_watch_,
                                                 std::move(parts.seams.engine));
  // A sampler that cannot start leaves the program without CPU figures, nothing more.
  cpu_sampler_ = engine::CpuSampler::start(events, engine::logical_cores(), std::move(parts.seams.cpu));
  auto calls = parts.seams.engine_calls ? parts.seams.engine_calls(engine_presets) : standin_engine_calls(engine_presets);
  // The sender is moved away last, as the engine and the sampler are given it above.
  engine_ = std::make_shared<EngineHandle>(std::move(engine), std::move(events), std::move(calls));
}

AppState::AppState(fs::path config_path, PresetSlot presets)
    : AppState(AppStateParts{std::move(config_path), {}, {}, std::move(presets), nullptr, AppSeams{}}) {}

void AppState::send_event(AppEvent e) { (void)events_.send(e); }

}  // namespace orvek::app
