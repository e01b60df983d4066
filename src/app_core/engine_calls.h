#pragma once
// The engine calls the operations make that the engine itself does not offer yet: applying a whole
// configuration, patching one receiver, reading the configuration in effect, replacing the preset list it checks
// against, the manual IQ-recording switch and the playback commands. Every call is made with the engine lock held
// (inside an engine job), so an implementation may keep state of its own under that lock.
//
// `standin_engine_calls` forwards every call to the engine, which carries them all now.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "config/config_check.h"
#include "config/preset_library.h"
#include "engine/engine.h"

namespace orvek::app {

// What a patch changes of one receiver; a field left empty keeps that part as it is.
struct RadioPatch {
  std::optional<std::vector<std::string>> monitored;
  std::optional<config::GainConfig> gain;
  std::optional<bool> gain_auto;
  bool operator==(const RadioPatch&) const = default;
};

// Sets the patch's fields on the receiver.
void apply_radio_patch(config::RadioConfig& radio, const RadioPatch& patch);

class EngineCalls {
 public:
  virtual ~EngineCalls() = default;

  // Checks the configuration against the engine's preset list; on errors changes nothing. Otherwise it becomes
  // the configuration in effect and the receivers whose settings changed (or that are new) are restarted.
  virtual std::expected<void, std::vector<config::ConfigError>> apply_config(engine::Engine& engine,
                                                                             config::AppConfig config) = 0;
  // Stores the patch in the receiver's entry and the configuration in effect, and passes it to a running session;
  // an id without an entry changes nothing.
  virtual void apply_patch(engine::Engine& engine, std::string_view radio_id, const RadioPatch& patch) = 0;
  // The configuration in effect.
  virtual config::AppConfig current_config(const engine::Engine& engine) const = 0;
  // The list configurations are checked against and sessions start from.
  virtual void set_presets(engine::Engine& engine, std::shared_ptr<const config::PresetList> presets) = 0;
  // The receiver's manual IQ-recording switch.
  virtual std::expected<void, std::string> set_iq_recording(engine::Engine& engine, std::string_view radio_id,
                                                            bool on) = 0;
  // A command to the receiver's playback of a recorded IQ file.
  virtual std::expected<void, std::string> cu8_control(engine::Engine& engine, std::string_view radio_id,
                                                       const config::Cu8Command& command) = 0;
};

// The calls built from the engine's present interface. `presets` is the list the engine was created with.
std::unique_ptr<EngineCalls> standin_engine_calls(std::shared_ptr<const config::PresetList> presets);

}  // namespace orvek::app
