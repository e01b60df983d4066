/*
 * Keeps one entry per radio id and turns its configuration into a running session. A start
 * resolves the preset, gathers the shared objects into a setup, opens a recording or a device and
 * spawns the session; a failure on the way comes back as a message that the caller stores and
 * publishes. Stopping moves the session out of its entry and destroys it, which joins its threads.
 * The entry's stored state counts only while no session is there, because a running one reports
 * through its own shared state.
 */
#include "engine/engine.h"

#include <algorithm>
#include <utility>

#include "base/log.h"
#include "core/tavel/datalink/table_loading.h"
#include "engine/recording_start.h"
#include "engine/replay_clock.h"
#include "sdr/open_source.h"

namespace orvek::engine {

namespace {

constexpr std::string_view kTarget = "orvek_engine::worker";
constexpr std::string_view kPresetMissing = "プリセットが見つからない";

void publish_status(EngineEventSender& events, const std::string& radio_id, RadioState state) {
  RadioStatusEvent e;
  e.radio_id = radio_id;
  e.state = std::move(state);
  (void)events.send(EngineEvent{std::move(e)});
}

}  // namespace

// Tries the recording with its side file first and falls back to the bare file. When that cannot
// be opened either, its own error is returned, not the earlier one about the side file. Pacing
// starts just before the source is handed over, on either path.
sdr::IoResult<std::unique_ptr<sdr::Cu8Source>> open_recorded_radio(const config::RadioConfig& radio,
                                                                   MonotonicClock& clock) {
  const auto* cu8 = std::get_if<config::DeviceSelector::Cu8>(&radio.device.kind);
  if (!cu8) return std::unexpected(sdr::IoError{sdr::IoErrorKind::invalid_input, "cu8 のラジオではない"});
  auto source = sdr::open_cu8(cu8->path, clock);
  if (!source) {
    auto file = sdr::open_recording(cu8->path);
    if (!file) return std::unexpected(std::move(file.error()));
    // A missing side file is the normal bare recording; one that is there but unusable would otherwise hide that
    // the file now plays at the configured rate, which may be the wrong one.
    if (sdr::find_sidecar(cu8->path))
      log::warn(kTarget, "{}: サイドカー JSON を使えないので設定のサンプルレートで再生する: {}", radio.id,
                source.error().display());
    // Only the rate and the centre come from the configuration; the other side file fields keep
    // their defaults.
    sdr::Sidecar configured;
    configured.sample_rate = static_cast<double>(radio.sample_rate);
    configured.center_hz = static_cast<double>(radio.center_hz);
    source = std::make_unique<sdr::Cu8Source>(std::move(*file), std::move(configured), clock);
  }
  (*source)->start_pacing();
  return source;
}

// Members are initialized in the order the class declares them, so clock_ reads seams.clock before
// seams is moved into seams_. Declaring seams_ ahead of clock_ would leave an emptied pointer
// here, and a clock passed in would be replaced by the system one.
Engine::Engine(EngineEventSender events, std::shared_ptr<const config::PresetList> presets,
               std::shared_ptr<VoiceTuningStore> voice_tuning, std::shared_ptr<ConstellationWatch> constellation,
               EngineSeams seams)
    : presets_(std::move(presets)),
      clock_(seams.clock ? seams.clock : std::make_shared<const SystemClock>()),
      events_(std::move(events)),
      tcp_sink_(std::make_shared<TcpSinkSlot>()),
      voice_tuning_(std::move(voice_tuning)),
      constellation_(std::move(constellation)),
      seams_(std::move(seams)) {}

Engine::~Engine() { stop_all(); }

// The radio lives in two places, the configuration's list and the session map, and both must get
// the same values. The list takes a copy because the id is still needed as the map key; only the
// last use moves.
void Engine::put_radio(config::RadioConfig radio) {
  auto it = std::find_if(config_.radios.begin(), config_.radios.end(),
                         [&](const config::RadioConfig& r) { return r.id == radio.id; });
  if (it != config_.radios.end()) *it = radio;
  else config_.radios.push_back(radio);
  RadioSession& entry = sessions_[radio.id];
  entry.config = std::move(radio);
}

const RadioSession* Engine::entry(std::string_view radio_id) const {
  auto it = sessions_.find(std::string(radio_id));
  return it == sessions_.end() ? nullptr : &it->second;
}

void Engine::start_session(std::string_view radio_id) {
  auto it = sessions_.find(std::string(radio_id));
  if (it == sessions_.end()) return;
  if (auto failure = start(it->second)) {
    // The message is kept in the entry as well as sent, so states() can still show it after the
    // event has gone by.
    it->second.last_state = RadioState{RadioState::Error{*failure}};
    publish_status(events_, std::string(radio_id), it->second.last_state);
  }
}

std::optional<std::string> Engine::start(RadioSession& entry) {
  const config::RadioConfig& radio = entry.config;
  // 2, 3.
  const config::Preset* preset = nullptr;
  if (radio.preset && presets_) {
    for (const config::Preset& p : presets_->presets)
      if (p.id == *radio.preset) preset = &p;
  }
  // Clearing the channels and the table id keeps the entry from describing a preset that this
  // start did not find.
  if (!preset) {
    entry.channels.clear();
    entry.tables.clear();
    return std::string(kPresetMissing);
  }
  // The entry keeps its own copy of what the session starts with. preset_contents_differ later
  // compares it with the reloaded presets, so it must not follow a set_presets call.
  entry.channels = config::clone_channels(preset->channels);
  entry.tables = preset->tables;
  // 4.
  SessionSetup setup(events_);
  setup.radio = radio;
  setup.channels = std::make_shared<const std::vector<config::Channel>>(entry.channels);
  // 5.
  const auto registry = datalink::data_tables();
  // An unknown table set does not stop the start: the session runs with the empty set and a
  // warning is logged.
  if (auto t = registry->sets.find(entry.tables); t != registry->sets.end()) {
    setup.tables = t->second;
  } else {
    log::warn("orvek_engine", "対応表 {} は 1 つも無い（名前は不明で出す）", entry.tables);
    setup.tables = registry->empty_set;
  }
  // 6, 7.
  setup.output = config_.output;
  setup.clock = clock_;
  setup.constellation = constellation_;
  setup.voice_tuning = voice_tuning_;
  if (seams_.recording_fs) setup.recording_fs = seams_.recording_fs;
  setup.tcp_sink = tcp_sink_;
  // 8, 9.
  publish_status(events_, radio.id, RadioState{RadioState::Opening{}});
  log::info(kTarget, "{}: デバイスを開いている", radio.id);
  // 10, 11.
  if (std::holds_alternative<config::DeviceSelector::Cu8>(radio.device.kind)) {
    MonotonicClock& file_clock = seams_.file_clock ? *seams_.file_clock : real_monotonic_clock();
    auto source = open_recorded_radio(radio, file_clock);
    if (!source) return log_open_failure(radio.id, source.error());
    sdr::Cu8Source& file = **source;
    PlaybackLink link;
    link.control = std::make_shared<sdr::Cu8Playback>(file.total_samples());
    // The position is taken over from the file before the control is attached to it, so the
    // playback state does not begin at a default value.
    link.control->with([&](sdr::PlaybackState& p) { p.position = file.position(); });
    file.set_playback(link.control);
    link.sample_rate = file.sample_rate_hz();
    if (file.started_utc()) {
      if (auto start = parse_started_utc(*file.started_utc())) {
        const ZonedTime first = first_sample_instant(*start, file.preroll_samples(), link.sample_rate);
        link.started_utc = first.rfc3339_utc();
        link.clock = std::make_shared<ReplayClock>(
            ZonedTime::at(first.seconds, first.nanoseconds, TimeZone::system()), link.sample_rate);
      } else {
        // Otherwise every record would carry the time of playing, with nothing to say the recording's own was lost.
        log::warn(kTarget, "{}: サイドカー JSON の started_utc「{}」を読めないので、再生した時刻で記録する", radio.id,
                  *file.started_utc());
      }
    }
    setup.playback = std::move(link);
    // Appends to the setup's copy only: with an output folder "out" this session gets
    // "out/replay", while config_.output stays "out" for the next start.
    setup.output.dir /= "replay";
    setup.source = std::move(*source);
  } else {
    auto source = seams_.open_source ? seams_.open_source(radio) : sdr::open_source(radio);
    if (!source) return log_open_failure(radio.id, source.error());
    setup.source = std::move(*source);
  }
  // 12.
  auto running = spawn_session(std::move(setup), seams_.session);
  if (!running) return std::move(running.error());
  // 13. A session still running is replaced only once the new one runs.
  std::unique_ptr<RunningSession> previous = std::exchange(entry.running, std::move(*running));
  previous.reset();
  entry.last_state = RadioState{RadioState::Idle{}};
  return std::nullopt;
}

void Engine::stop_session(std::string_view radio_id) {
  auto it = sessions_.find(std::string(radio_id));
  if (it == sessions_.end()) return;
  // Taken out of the entry first, so the entry no longer refers to the session while it is being
  // joined. With no session running this is a null pointer and the reset does nothing.
  std::unique_ptr<RunningSession> running = std::move(it->second.running);
  running.reset();  // stops and joins
  // Also clears an error left by a failed start.
  it->second.last_state = RadioState{RadioState::Idle{}};
}

void Engine::stop_all() {
  // Signalling all of them first lets the sessions wind down together; the joins below then wait
  // roughly for the slowest one instead of for the sum.
  for (auto& [id, entry] : sessions_)
    if (entry.running) entry.running->signal_stop();
  std::vector<std::string> ids;
  ids.reserve(sessions_.size());
  for (const auto& [id, entry] : sessions_) ids.push_back(id);
  for (const std::string& id : ids) stop_session(id);
  // Comes after the joins, so the sessions' recorders are finished before the sink they reach
  // through the shared slot is stopped.
  stop_tcp_sink(tcp_sender_);
}

std::vector<RadioStateEntry> Engine::states() const {
  std::vector<RadioStateEntry> out;
  out.reserve(sessions_.size());
  for (const auto& [id, entry] : sessions_)
    out.push_back({id, entry.running ? read_radio_state(*entry.running->shared().state) : entry.last_state});
  // The map has no order of its own, so the list is sorted to come out the same on each call.
  std::sort(out.begin(), out.end(), [](const RadioStateEntry& a, const RadioStateEntry& b) {
    return a.radio_id < b.radio_id;  // std::string compares bytes as unsigned char
  });
  return out;
}

}  // namespace orvek::engine
