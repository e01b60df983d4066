#include "app_core/engine_calls.h"

#include <algorithm>
#include <utility>

namespace orvek::app {

namespace {

using config::AppConfig;
using config::RadioConfig;

class StandInEngineCalls final : public EngineCalls {
 public:
  explicit StandInEngineCalls(std::shared_ptr<const config::PresetList> presets)
      : presets_(presets ? std::move(presets) : std::make_shared<const config::PresetList>()) {}

  std::expected<void, std::vector<config::ConfigError>> apply_config(engine::Engine& engine,
                                                                     AppConfig config) override {
    if (auto checked = config::validate_config(config, presets_->presets); !checked)
      return std::unexpected(std::move(checked.error()));
    // Receivers left out of the new configuration stop; their entries stay, idle.
    for (const RadioConfig& old : current_.radios) {
      const bool kept = std::any_of(config.radios.begin(), config.radios.end(),
                                    [&](const RadioConfig& r) { return r.id == old.id; });
      if (!kept) engine.stop_session(old.id);
    }
    for (const RadioConfig& radio : config.radios) {
      const engine::RadioSession* entry = engine.entry(radio.id);
      if (entry != nullptr && entry->config == radio) continue;
      engine.put_radio(radio);
      engine.stop_session(radio.id);
      engine.start_session(radio.id);
    }
    current_ = std::move(config);
    return {};
  }

  void apply_patch(engine::Engine& engine, std::string_view radio_id, const RadioPatch& patch) override {
    const engine::RadioSession* entry = engine.entry(radio_id);
    if (entry == nullptr) return;
    RadioConfig patched = entry->config;
    apply_radio_patch(patched, patch);
    engine.put_radio(patched);
    for (RadioConfig& r : current_.radios)
      if (r.id == radio_id) apply_radio_patch(r, patch);
    if (!entry->running) return;
    using Command = engine::SessionCommand;
    if (patch.monitored) entry->running->send(Command{Command::SetMonitored{*patch.monitored}});
    if (patch.gain) entry->running->send(Command{Command::SetGain{*patch.gain}});
    if (patch.gain_auto) entry->running->send(Command{Command::SetGainAuto{*patch.gain_auto}});
  }

  AppConfig current_config(const engine::Engine&) const override { return current_; }

  void set_presets(engine::Engine& engine, std::shared_ptr<const config::PresetList> presets) override {
    presets_ = presets ? std::move(presets) : std::make_shared<const config::PresetList>();
    engine.set_presets(presets_);
  }

  std::expected<void, std::string> set_iq_recording(engine::Engine& engine, std::string_view radio_id,
                                                    bool on) override {
    return engine.set_iq_recording(radio_id, on);
  }

  std::expected<void, std::string> cu8_control(engine::Engine& engine, std::string_view radio_id,
                                               const config::Cu8Command& command) override {
    return engine.cu8_control(radio_id, command);
  }

 private:
  std::shared_ptr<const config::PresetList> presets_;
  AppConfig current_;  // the engine's own starting configuration: no receivers, default display and output
};

}  // namespace

void apply_radio_patch(RadioConfig& radio, const RadioPatch& patch) {
  if (patch.monitored) radio.monitored = *patch.monitored;
  if (patch.gain) radio.gain = *patch.gain;
  if (patch.gain_auto) radio.gain_auto = *patch.gain_auto;
}

std::unique_ptr<EngineCalls> standin_engine_calls(std::shared_ptr<const config::PresetList> presets) {
  return std::make_unique<StandInEngineCalls>(std::move(presets));
}

}  // namespace orvek::app
