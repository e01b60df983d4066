/*
 * Forwards each operation to the engine passed with the call and keeps no state between calls, so
 * ordering rests on the engine lock the caller holds. Only a patch, repacked into the engine's own
 * type, and a null preset list change form on the way. A separate function applies the same patch
 * fields to a plain receiver entry, with no engine involved.
 */
#include "app_core/engine_calls.h"

#include <algorithm>
#include <utility>

namespace orvek::app {

namespace {

using config::AppConfig;
using config::RadioConfig;

class StandInEngineCalls final : public EngineCalls {
 public:
  StandInEngineCalls() = default;

  std::expected<void, std::vector<config::ConfigError>> apply_config(engine::Engine& engine,
                                                                     AppConfig config) override {
    return engine.apply_config(std::move(config));
  }

  void apply_patch(engine::Engine& engine, std::string_view radio_id, const RadioPatch& patch) override {
    // Empty optionals stay empty here, so the engine can still tell "not given" from a value.
    engine.apply_patch(radio_id, engine::ApplyPatch{patch.monitored, patch.gain, patch.gain_auto});
  }

  AppConfig current_config(const engine::Engine& engine) const override { return engine.config(); }

  void set_presets(engine::Engine& engine, std::shared_ptr<const config::PresetList> presets) override {
    // A null list is replaced by an empty one, so the engine is never handed a null pointer from
    // here.
    engine.set_presets(presets ? std::move(presets) : std::make_shared<const config::PresetList>());
  }

  std::expected<void, std::string> set_iq_recording(engine::Engine& engine, std::string_view radio_id,
                                                    bool on) override {
    return engine.set_iq_recording(radio_id, on);
  }

  std::expected<void, std::string> cu8_control(engine::Engine& engine, std::string_view radio_id,
                                               const config::Cu8Command& command) override {
    return engine.cu8_control(radio_id, command);
  }

};

}  // namespace

void apply_radio_patch(RadioConfig& radio, const RadioPatch& patch) {
  // Presence is tested, not the value: a present but empty list clears `monitored`, and a present
  // false turns `gain_auto` off.
  if (patch.monitored) radio.monitored = *patch.monitored;
  if (patch.gain) radio.gain = *patch.gain;
  if (patch.gain_auto) radio.gain_auto = *patch.gain_auto;
}

std::unique_ptr<EngineCalls> standin_engine_calls(std::shared_ptr<const config::PresetList>) {
  // The engine checks against the list it was created with.
  return std::make_unique<StandInEngineCalls>();
}

}  // namespace orvek::app
