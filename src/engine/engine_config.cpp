/*
 * Compares an old and a new configuration field by field and carries out the result on the
 * engine's sessions. apply_config validates first, then sorts the radios into removed, restarted,
 * new and kept ones, stops the first two groups, stores the new configuration and only then starts
 * sessions or sends commands. The comparison functions have no side effects and decide which group
 * a radio falls into. apply_patch is the narrow path for a single radio, where the monitored list
 * is handled here and the gain part goes to set_gain.
 */
#include "engine/engine_config.h"

#include <algorithm>
#include <utility>

#include "engine/engine.h"
#include "engine/session_shared.h"

namespace orvek::engine {

namespace {

using config::DeviceSelector;
using config::GainConfig;
using config::RadioConfig;

// The components that name something: "" (a doubled or trailing separator) and "." name nothing.
std::vector<std::filesystem::path> named_components(const std::filesystem::path& p) {
  std::vector<std::filesystem::path> out;
  for (const std::filesystem::path& c : p)
    if (!c.empty() && c != ".") out.push_back(c);
  return out;
}

// A session that still receives: opening, running or reconnecting.
bool still_receiving(const RunningSession& session) {
  // The state is read once into a local, so both tests below look at the same value even if the
  // session changes it meanwhile.
  const RadioState state = read_radio_state(*session.shared().state);
  return !std::holds_alternative<RadioState::Idle>(state.kind) && !std::holds_alternative<RadioState::Error>(state.kind);
}

// Returns a pointer into the given list, valid only as long as that list lives. A missing list, a
// missing id and an id that is not listed all give null.
const config::Preset* find_preset(const config::PresetList* presets, const std::optional<std::string>& id) {
  if (!presets || !id) return nullptr;
  for (const config::Preset& p : presets->presets)
    if (p.id == *id) return &p;
  return nullptr;
}

}  // namespace

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  // A leading separator is a component of its own ("/"), so "/a" and "a" stay apart.
  return named_components(a) == named_components(b);
}

bool same_device(const DeviceSelector& a, const DeviceSelector& b) {
  // Equal kinds are a precondition for the std::get below, which throws when the variant holds
  // another alternative.
  if (a.kind.index() != b.kind.index()) return false;
  // The serial kinds, SoapySDR (driver, serial, arguments) and the two servers (every field) compare whole; a
  // recording compares as a path.
  if (const auto* x = std::get_if<DeviceSelector::Cu8>(&a.kind))
    return same_path(x->path, std::get<DeviceSelector::Cu8>(b.kind).path);
  return a == b;
}

bool same_gain_switches(const GainConfig& a, const GainConfig& b) {
  // A change of gain kind counts as a switch change, and the std::get calls below rely on both
  // sides holding the same kind. For example, two RtlSdr gains that differ only in their gain
  // value compare as the same here, so the change can go out as a SetGain command.
  if (a.kind.index() != b.kind.index()) return false;
  if (const auto* x = std::get_if<GainConfig::RtlSdr>(&a.kind)) {
    const auto& y = std::get<GainConfig::RtlSdr>(b.kind);
    return x->bias_t == y.bias_t && x->direct_sampling == y.direct_sampling;
  }
  if (const auto* x = std::get_if<GainConfig::HackRf>(&a.kind)) return x->bias_t == std::get<GainConfig::HackRf>(b.kind).bias_t;
  if (const auto* x = std::get_if<GainConfig::Airspy>(&a.kind)) return x->bias_t == std::get<GainConfig::Airspy>(b.kind).bias_t;
  if (const auto* x = std::get_if<GainConfig::Soapy>(&a.kind)) return x->bias_t == std::get<GainConfig::Soapy>(b.kind).bias_t;
  return true;  // SpyServer and none have no switches
}

bool receiving_settings_differ(const RadioConfig& old, const RadioConfig& next) {
  if (!same_device(old.device, next.device)) return true;
  if (old.preset != next.preset) return true;
  if (old.center_hz != next.center_hz) return true;
  if (old.sample_rate != next.sample_rate) return true;
  // Written as a negated equality because NaN == NaN is false: a NaN ppm therefore forces a
  // restart each time a configuration is applied, even an unchanged one.
  if (!(old.ppm == next.ppm)) return true;  // a NaN on either side differs
  return !same_gain_switches(old.gain, next.gain);
}

bool preset_contents_differ(std::span<const config::Channel> started_channels, std::string_view started_tables,
                            const RadioConfig& next, const config::PresetList* presets) {
  const config::Preset* preset = find_preset(presets, next.preset);
  // A preset that cannot be found counts as changed, which puts the radio on the restart list.
  if (!preset) return true;
  // The four-iterator form of std::equal also compares the lengths, so a channel added to or
  // dropped from the end counts as a difference and neither range is read past its end.
  return preset->tables != started_tables ||
         !std::equal(preset->channels.begin(), preset->channels.end(), started_channels.begin(),
                     started_channels.end());
}

bool output_settings_differ(const config::OutputConfig& old, const config::OutputConfig& next) {
  return !same_path(old.dir, next.dir) || old.write_frames != next.write_frames ||
         old.write_events != next.write_events || old.write_audio != next.write_audio ||
         old.day_boundary_hour != next.day_boundary_hour || old.iq_on_voice != next.iq_on_voice;
}

// Each field is tested on its own, so a change of gain_auto alone yields one command and equal
// settings yield an empty list.
std::vector<SessionCommand> live_changes(const RadioConfig& old, const RadioConfig& next) {
  std::vector<SessionCommand> out;
  if (old.monitored != next.monitored) out.push_back(SessionCommand{SessionCommand::SetMonitored{next.monitored}});
  if (old.gain != next.gain) out.push_back(SessionCommand{SessionCommand::SetGain{next.gain}});
  if (old.gain_auto != next.gain_auto) out.push_back(SessionCommand{SessionCommand::SetGainAuto{next.gain_auto}});
  return out;
}

// A refused configuration returns before anything is touched: sessions, sink and stored
// configuration stay as they were. Once accepted, a radio that fails to start does not turn the
// result into an error; start_session records the failure in that radio's entry.
std::expected<void, std::vector<config::ConfigError>> Engine::apply_config(config::AppConfig config) {
  // 1.
  static const config::PresetList kNoPresets;
  const config::PresetList& presets = presets_ ? *presets_ : kNoPresets;
  if (auto checked = config::validate_config(config, presets.presets); !checked) return checked;
  // 2, 3.
  stop_tcp_sink(tcp_sender_);
  if (config.output.tcp.enabled)
    tcp_sender_ = seams_.tcp ? start_tcp_sink(config.output.tcp, tcp_sink_, events_, seams_.tcp)
                             : start_tcp_sink(config.output.tcp, tcp_sink_, events_);
  // 4.
  const bool output_changed = output_settings_differ(config_.output, config.output);
  // 5.
  std::vector<std::string> removed;
  // Only collects the ids; erasing while walking the map would invalidate the iterator in use.
  for (const auto& [id, entry] : sessions_) {
    const bool kept = std::any_of(config.radios.begin(), config.radios.end(),
                                  [&](const RadioConfig& r) { return r.id == id; });
    if (!kept) removed.push_back(id);
  }
  // 6.
  std::vector<std::string> restart;
  for (const RadioConfig& radio : config.radios) {
    auto it = sessions_.find(radio.id);
    // A radio without an entry is new; it has nothing to stop and is started in step 11.
    if (it == sessions_.end()) continue;
    const RadioSession& entry = it->second;
    // An entry that is stopped or in error is restarted even if its settings are unchanged, so
    // applying the same configuration again retries a failed radio. The null test has to come
    // first, because still_receiving dereferences the session.
    if (!entry.running || !still_receiving(*entry.running) || output_changed ||
        receiving_settings_differ(entry.config, radio) ||
        preset_contents_differ(entry.channels, entry.tables, radio, presets_.get()))
      restart.push_back(radio.id);
  }
  // 7. Every session concerned is told before any is waited for, so they wind down side by side.
  auto each_stopping = [&](auto&& f) {
    for (const std::string& id : removed) f(id);
    for (const std::string& id : restart) f(id);
  };
  each_stopping([&](const std::string& id) {
    if (RadioSession& entry = sessions_.at(id); entry.running) entry.running->signal_stop();
  });
  // 8, 9.
  each_stopping([&](const std::string& id) { stop_session(id); });
  for (const std::string& id : removed) sessions_.erase(id);
  // 10.
  config_ = std::move(config);
  // 11.
  for (const RadioConfig& radio : config_.radios) {
    auto it = sessions_.find(radio.id);
    if (it == sessions_.end()) {
      RadioSession& entry = sessions_[radio.id];
      // The entry needs its configuration before start_session, which reads the device and preset
      // from it.
      entry.config = radio;
      start_session(radio.id);
    } else if (std::find(restart.begin(), restart.end(), radio.id) != restart.end()) {
      it->second.config = radio;
      start_session(radio.id);
    } else {
      RadioSession& entry = it->second;
      // The comparison needs the old entry.config, so it is overwritten only after the commands
      // are sent. Step 6 put entries without a running session on the restart list, so a kept one
      // has a session to send to.
      for (SessionCommand& c : live_changes(entry.config, radio)) entry.running->send(std::move(c));
      entry.config = radio;
    }
  }
  // 12.
  return {};
}

void Engine::apply_patch(std::string_view radio_id, const ApplyPatch& patch) {
  auto it = sessions_.find(std::string(radio_id));
  if (it == sessions_.end()) return;
  RadioSession& entry = it->second;
  // A session that `set_gain` restarts for the new gain starts with the new list; it is sent nothing.
  const bool restarts = entry.running && patch.gain && !same_gain_switches(entry.config.gain, *patch.gain);
  if (patch.monitored) {
    // Stored in the entry and in config_ alike, so the two agree and a later apply_config with the
    // same list finds nothing to send. This also happens before set_gain, so that a restart there
    // already picks up the new list.
    entry.config.monitored = *patch.monitored;
    for (RadioConfig& r : config_.radios)
      if (r.id == radio_id) r.monitored = *patch.monitored;
    if (entry.running && !restarts)
      entry.running->send(SessionCommand{SessionCommand::SetMonitored{*patch.monitored}});
  }
  set_gain(radio_id, patch.gain, patch.gain_auto);
}

}  // namespace orvek::engine
