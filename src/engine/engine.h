#pragma once
// The receiving engine: one entry per configured receiver, each idle, in error or holding a running session, and
// the shared objects every session is given when it starts. The application keeps the one engine behind one lock
// and runs each operation to its end while holding it; the engine owns no thread of its own.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "config/config.h"
#include "config/preset_library.h"
#include "engine/constellation_watch.h"
#include "engine/events.h"
#include "engine/session.h"
#include "engine/states.h"
#include "engine/tcp_sink.h"
#include "engine/voice_tuning.h"
#include "sdr/cu8.h"

namespace orvek::engine {

// One receiver's entry.
struct RadioSession {
  std::unique_ptr<RunningSession> running;  // while the session's threads exist
  RadioState last_state{RadioState::Idle{}};  // the state shown while no session runs
  config::RadioConfig config;
  std::vector<config::Channel> channels;  // the preset's channels as the session last started; empty without one
  std::string tables;                     // the preset's table-set id then; empty without one
};

// What an engine is built with besides its shared objects; every member has the program's default.
struct EngineSeams {
  SessionSeams session;
  std::shared_ptr<const SessionClock> clock;   // empty: the system clock
  MonotonicClock* file_clock = nullptr;        // paces recorded files; empty: the real one
};

// A `cu8` radio's source as a session plays it: the recording with its side file, else the bare file at the
// radio's configured rate and centre (a side file that exists but cannot be used is logged as a warning); the
// error is the open error of the recording itself.
sdr::IoResult<std::unique_ptr<sdr::Cu8Source>> open_recorded_radio(const config::RadioConfig& radio,
                                                                   MonotonicClock& clock);

class Engine {
 public:
  Engine(EngineEventSender events, std::shared_ptr<const config::PresetList> presets,
         std::shared_ptr<VoiceTuningStore> voice_tuning, std::shared_ptr<ConstellationWatch> constellation,
         EngineSeams seams = {});
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  ~Engine();

  // Opens the radio's source and starts its session; a failure becomes the entry's error state and a radio_status
  // event. An id that is not configured is passed over.
  void start_session(std::string_view radio_id);
  // Stops and joins the radio's session if one runs; the entry ends idle. An unknown id changes nothing.
  void stop_session(std::string_view radio_id);
  // Tells every running session to stop before waiting for any, then joins them one by one; every entry ends idle.
  void stop_all();
  // Every radio's state, by id in ascending byte order.
  std::vector<RadioStateEntry> states() const;

  // Adds a radio's entry, idle, or replaces the configuration of an entry (whose session keeps running until it is
  // restarted). Applying a whole configuration is built on this.
  void put_radio(config::RadioConfig radio);
  // The gain part of a radio's patch: the entry's and the configuration's gain and automatic-gain switch become
  // the given ones, and a running session is sent each one given (it takes them between two blocks); a stopped
  // one uses them at its next start. An id that is not configured changes nothing.
  void set_gain(std::string_view radio_id, std::optional<config::GainConfig> gain, std::optional<bool> gain_auto);
  // The application's reloaded presets.
  void set_presets(std::shared_ptr<const config::PresetList> presets) { presets_ = std::move(presets); }

  const config::AppConfig& config() const { return config_; }
  const RadioSession* entry(std::string_view radio_id) const;
  // The one slot through which every session's recorder reaches the running TCP sink.
  const std::shared_ptr<TcpSinkSlot>& tcp_sink_slot() const { return tcp_sink_; }
  // Where the sessions started from now on write their files, and which ones.
  void set_output(config::OutputConfig output) { config_.output = std::move(output); }

 private:
  // The failure message, or nothing once the session runs.
  std::optional<std::string> start(RadioSession& entry);

  config::AppConfig config_;
  std::shared_ptr<const config::PresetList> presets_;
  std::shared_ptr<const SessionClock> clock_;
  EngineEventSender events_;
  std::unordered_map<std::string, RadioSession> sessions_;
  std::shared_ptr<VoiceTuningStore> voice_tuning_;
  std::shared_ptr<ConstellationWatch> constellation_;
  EngineSeams seams_;
  std::shared_ptr<TcpSinkSlot> tcp_sink_;
};

}  // namespace orvek::engine
