#include <algorithm>
#include <utility>

#include "engine/engine.h"

namespace orvek::engine {

void Engine::set_gain(std::string_view radio_id, std::optional<config::GainConfig> gain,
                      std::optional<bool> gain_auto) {
  auto it = sessions_.find(std::string(radio_id));
  if (it == sessions_.end()) return;
  RadioSession& entry = it->second;
  if (gain) {
    entry.config.gain = *gain;
    if (entry.running) entry.running->send(SessionCommand{SessionCommand::SetGain{std::move(*gain)}});
  }
  if (gain_auto) {
    entry.config.gain_auto = *gain_auto;
    if (entry.running) entry.running->send(SessionCommand{SessionCommand::SetGainAuto{*gain_auto}});
  }
  auto radio = std::find_if(config_.radios.begin(), config_.radios.end(),
                            [&](const config::RadioConfig& r) { return r.id == radio_id; });
  if (radio != config_.radios.end()) {
    radio->gain = entry.config.gain;
    radio->gain_auto = entry.config.gain_auto;
  }
}

}  // namespace orvek::engine
