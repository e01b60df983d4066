#include <algorithm>
#include <utility>

#include "engine/engine.h"
#include "engine/engine_config.h"

namespace orvek::engine {

void Engine::set_gain(std::string_view radio_id, std::optional<config::GainConfig> gain,
                      std::optional<bool> gain_auto) {
  auto it = sessions_.find(std::string(radio_id));
  if (it == sessions_.end()) return;
  RadioSession& entry = it->second;
  // The reader changes gain values on the open device, but another gain kind or a switched bias tee or direct
  // sampling takes a reopened one: sent as a command it would leave the device as it was while the settings
  // show the new gain, and the next apply would find nothing to change.
  const bool reopen = entry.running && gain && !same_gain_switches(entry.config.gain, *gain);
  const bool send = entry.running && !reopen;
  if (gain) {
    entry.config.gain = *gain;
    if (send) entry.running->send(SessionCommand{SessionCommand::SetGain{std::move(*gain)}});
  }
  if (gain_auto) {
    entry.config.gain_auto = *gain_auto;
    if (send) entry.running->send(SessionCommand{SessionCommand::SetGainAuto{*gain_auto}});
  }
  auto radio = std::find_if(config_.radios.begin(), config_.radios.end(),
                            [&](const config::RadioConfig& r) { return r.id == radio_id; });
  if (radio != config_.radios.end()) {
    radio->gain = entry.config.gain;
    radio->gain_auto = entry.config.gain_auto;
  }
  if (reopen) {
    stop_session(radio_id);
    start_session(radio_id);
  }
}

}  // namespace orvek::engine
