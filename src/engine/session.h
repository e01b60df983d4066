#pragma once
// A running receiving session: its two threads, the reader "orvek-read-{id}" and the decode thread
// "orvek-decode-{id}", the bounded block queue between them, the two command channels through which the engine
// steers it and the stop flag. `spawn_session` builds one from a radio's configuration and its opened source.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/thread.h"
#include "config/config.h"
#include "config/preset.h"
#include "core/tavel/datalink/data_tables.h"
#include "engine/constellation_watch.h"
#include "engine/events.h"
#include "engine/iq_recorder.h"
#include "engine/playback_link.h"
#include "engine/reader_loop.h"
#include "engine/session_shared.h"
#include "engine/voice_tuning.h"
#include "sdr/source.h"

namespace orvek::engine {

struct TcpSinkSlot;

// A command from the engine to a running session.
struct SessionCommand {
  struct SetMonitored {
    std::vector<std::string> channel_ids;
  };
  struct SetGain {
    config::GainConfig gain;
  };
  struct SetGainAuto {
    bool on = false;
  };
  struct Stop {};
  std::variant<SetMonitored, SetGain, SetGainAuto, Stop> kind;
};

// About four seconds of 262,144-sample blocks at `rate`, at least 2; a rate that is negative or not a number
// gives 2, a huge one saturates.
std::size_t block_queue_capacity(double rate);

// Everything the decode thread takes with it.
struct DecodeThreadSetup {
  Receiver<sdr::ReaderMessage> blocks;
  Receiver<SessionCommand> commands;
  std::string radio_id;
  config::OutputConfig output;
  SessionShared shared;
  std::vector<std::string> monitored;
  std::shared_ptr<const SessionClock> clock;
  std::shared_ptr<const std::vector<config::Channel>> channels;
  std::shared_ptr<const datalink::TableSet> tables;
  std::shared_ptr<ConstellationWatch> constellation;
  std::shared_ptr<VoiceTuningStore> voice_tuning;
  std::shared_ptr<std::atomic<std::uint64_t>> last_voice;
  std::shared_ptr<ReplayClock> replay_clock;  // the decode thread advances its position
  std::uint64_t center_hz = 0;
  double sample_rate = 0.0;
  std::uint64_t queue_capacity = 0;  // for the fill ratio
  std::shared_ptr<BlockPool> spent;  // where the thread gives the buffers of consumed blocks back to the reader
  std::shared_ptr<TcpSinkSlot> tcp_sink;  // the engine's, where the recorder offers its lines
};

// The body of the decode thread.
using DecodeMain = std::function<void(DecodeThreadSetup)>;

// The system's named threads (ThreadSpawner is the IQ recorder's seam too).
ThreadSpawner default_spawner();

// The reader's gain control and IQ recording for a session.
struct ReaderStages {
  std::unique_ptr<ReaderGainStage> gain;
  std::unique_ptr<ReaderIqStage> iq;
};
using ReaderStagesMaker = std::function<ReaderStages(const config::RadioConfig& radio, sdr::IqSource& source,
                                                     const SessionShared& shared, IqRecorderSetup iq)>;
// The gain control (publishing the first input status) and the IQ recorder.
ReaderStages default_reader_stages(const config::RadioConfig& radio, sdr::IqSource& source,
                                   const SessionShared& shared, IqRecorderSetup iq);

// What a session is built with besides its inputs; every member has the program's default.
struct SessionSeams {
  ThreadSpawner spawn = default_spawner();
  DecodeMain decode;  // empty: the program's decode thread
  ReaderStagesMaker reader_stages = default_reader_stages;
  MonotonicClock* report_clock = &real_monotonic_clock();
};

// The inputs of spawn_session.
struct SessionSetup {
  explicit SessionSetup(EngineEventSender sender) : events(std::move(sender)) {}
  config::RadioConfig radio;
  std::unique_ptr<sdr::IqSource> source;
  std::shared_ptr<const std::vector<config::Channel>> channels;
  std::shared_ptr<const datalink::TableSet> tables;
  config::OutputConfig output;  // for a recorded file already pointed at its "replay" folder
  std::shared_ptr<const SessionClock> clock;
  EngineEventSender events;
  std::shared_ptr<ConstellationWatch> constellation;
  std::shared_ptr<VoiceTuningStore> voice_tuning;
  std::optional<PlaybackLink> playback;
  std::shared_ptr<RecordingFs> recording_fs = system_recording_fs();  // what IQ recordings are written through
  std::shared_ptr<TcpSinkSlot> tcp_sink;
};

class RunningSession {
 public:
  RunningSession(Sender<SessionCommand> decode_commands, Sender<ReaderCommand> reader_commands, std::string radio_id,
                 SessionShared shared, std::shared_ptr<std::atomic<bool>> stop,
                 std::shared_ptr<std::atomic<bool>> iq_manual, std::shared_ptr<std::atomic<std::uint64_t>> last_voice,
                 Joinable reader, Joinable decoder);
  RunningSession(const RunningSession&) = delete;
  RunningSession& operator=(const RunningSession&) = delete;
  // Stops first: a released session never leaves threads behind.
  ~RunningSession();

  // SetGain and SetGainAuto to the reader, SetMonitored and Stop to the decode thread; dropped quietly when that
  // thread has ended. Never blocks.
  void send(SessionCommand command);
  // Sets the stop flag, sends Stop to the decode thread, joins it and then the reader (a thread's panic
  // discarded). A second call only sets the flag again.
  void stop();
  // The first half of a stop, for stopping several sessions side by side.
  void signal_stop();

  const std::string& radio_id() const { return radio_id_; }
  const SessionShared& shared() const { return shared_; }
  const std::shared_ptr<std::atomic<bool>>& stop_flag() const { return stop_; }
  const std::shared_ptr<std::atomic<bool>>& iq_manual() const { return iq_manual_; }
  const std::shared_ptr<std::atomic<std::uint64_t>>& last_voice() const { return last_voice_; }

 private:
  Sender<SessionCommand> decode_commands_;
  Sender<ReaderCommand> reader_commands_;
  std::string radio_id_;
  SessionShared shared_;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::shared_ptr<std::atomic<bool>> iq_manual_;
  std::shared_ptr<std::atomic<std::uint64_t>> last_voice_;
  Joinable reader_;
  Joinable decoder_;
};

// Builds the session and starts its threads, the reader first. A thread that cannot be created gives the
// system's text, and no thread is left running.
std::expected<std::unique_ptr<RunningSession>, std::string> spawn_session(SessionSetup setup,
                                                                          const SessionSeams& seams = {});

// Logs "{id}: デバイスを開けなかった: {error}" and returns the error's text alone.
std::string log_open_failure(std::string_view radio_id, const sdr::IoError& error);

}  // namespace orvek::engine
