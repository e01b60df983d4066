#include "engine/session.h"

#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"
#include "base/saturate.h"
#include "engine/decode_coordinator.h"
#include "engine/gain_control.h"
#include "engine/session_callbacks.h"

namespace orvek::engine {

namespace {

constexpr std::string_view kTarget = "orvek_engine::worker";
constexpr double kQueueBlock = 262144.0;

// Out of line: g++ 12 with the sanitizers sees the variant's move of a command whose alternative it knows and warns
// about the other alternative's storage (a false maybe-uninitialized).
[[gnu::noinline]] void send_quietly(Sender<ReaderCommand>& to, ReaderCommand command) {
  (void)to.try_send(std::move(command));
}

}  // namespace

std::size_t block_queue_capacity(double rate) {
  const std::uint64_t n = saturating_u64(std::ceil(4.0 * rate / kQueueBlock));
  return static_cast<std::size_t>(std::max<std::uint64_t>(2, n));
}

ThreadSpawner default_spawner() {
  return [](std::string_view name, std::move_only_function<void()> body) { return spawn_thread(name, std::move(body)); };
}

ReaderStages default_reader_stages(const config::RadioConfig& radio, sdr::IqSource& source,
                                   const SessionShared& shared, IqRecorderSetup iq) {
  return ReaderStages{std::make_unique<GainControl>(radio.id, radio.gain, radio.gain_auto, source, shared.input,
                                                    source.sample_rate_hz()),
                      std::make_unique<IqRecorder>(std::move(iq))};
}

RunningSession::RunningSession(Sender<SessionCommand> decode_commands, Sender<ReaderCommand> reader_commands,
                               std::string radio_id, SessionShared shared, std::shared_ptr<std::atomic<bool>> stop,
                               std::shared_ptr<std::atomic<bool>> iq_manual,
                               std::shared_ptr<std::atomic<std::uint64_t>> last_voice, Joinable reader,
                               Joinable decoder)
    : decode_commands_(std::move(decode_commands)),
      reader_commands_(std::move(reader_commands)),
      radio_id_(std::move(radio_id)),
      shared_(std::move(shared)),
      stop_(std::move(stop)),
      iq_manual_(std::move(iq_manual)),
      last_voice_(std::move(last_voice)),
      reader_(std::move(reader)),
      decoder_(std::move(decoder)) {}

RunningSession::~RunningSession() { stop(); }

void RunningSession::send(SessionCommand command) {
  struct Route {
    RunningSession& s;
    void operator()(SessionCommand::SetGain& g) const {
      send_quietly(s.reader_commands_, ReaderCommand{ReaderCommand::SetGain{std::move(g.gain)}});
    }
    void operator()(SessionCommand::SetGainAuto& a) const {
      send_quietly(s.reader_commands_, ReaderCommand{ReaderCommand::SetAuto{a.on}});
    }
    void operator()(SessionCommand::SetMonitored& m) const {
      (void)s.decode_commands_.try_send(SessionCommand{std::move(m)});
    }
    void operator()(SessionCommand::Stop&) const { (void)s.decode_commands_.try_send(SessionCommand{SessionCommand::Stop{}}); }
  };
  std::visit(Route{*this}, command.kind);
}

void RunningSession::signal_stop() {
  stop_->store(true);
  (void)decode_commands_.try_send(SessionCommand{SessionCommand::Stop{}});
}

void RunningSession::stop() {
  signal_stop();
  // A panic of either thread is discarded; each handle is empty once joined.
  (void)decoder_.join();
  (void)reader_.join();
}

std::string log_open_failure(std::string_view radio_id, const sdr::IoError& error) {
  log::error(kTarget, "{}: デバイスを開けなかった: {}", radio_id, error.display());
  return error.display();
}

std::expected<std::unique_ptr<RunningSession>, std::string> spawn_session(SessionSetup setup,
                                                                          const SessionSeams& seams) {
  config::RadioConfig radio = std::move(setup.radio);
  // A recording with a known start time runs on its own clock.
  std::shared_ptr<ReplayClock> replay = setup.playback ? setup.playback->clock : nullptr;
  std::shared_ptr<const SessionClock> clock = replay ? std::shared_ptr<const SessionClock>(replay) : setup.clock;
  setup.clock.reset();
  const bool recorded_file = setup.playback.has_value();
  // What both threads and the engine share: the events, the receiver's state, the playback link.
  SessionShared shared(radio.id, setup.events, std::move(setup.playback));
  // The source's rate and centre, fixed for the session.
  sdr::IqSource& source = *setup.source;
  const double rate = source.sample_rate_hz();
  const std::uint64_t center_hz = saturating_u64(std::round(source.center_freq_hz()));
  // The block queue from the reader to the decoder, and each thread's command queue.
  const std::size_t capacity = block_queue_capacity(rate);
  Bounded<sdr::ReaderMessage> blocks(capacity);
  Unbounded<SessionCommand> decode_commands;
  Unbounded<ReaderCommand> reader_commands;
  // The stop flag, which the source checks in every wait.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  source.set_stop_flag(stop);
  // A source that reconnects by itself reports it through the shared state.
  source.set_reconnect_callback(reconnect_callback(shared.clone()));
  // The manual IQ switch (the engine's) and the time of the last voice (the decoder's), both read by the reader.
  auto iq_manual = std::make_shared<std::atomic<bool>>(false);
  auto last_voice = std::make_shared<std::atomic<std::uint64_t>>(0);
  // The IQ recorder's inputs.
  IqRecorderSetup iq;
  iq.status = iq_writer_status_callback(shared.clone());
  iq.info = iq_recording_info(radio, source.center_freq_hz(), rate);
  iq.sizes = iq_recorder_sizes(rate);
  iq.output_dir = setup.output.dir;
  iq.iq_on_voice = setup.output.iq_on_voice;
  iq.manual = iq_manual;
  iq.last_voice = last_voice;
  iq.clock = clock;
  iq.fs = std::move(setup.recording_fs);
  iq.spawn = seams.spawn;
  // The reader's stages: the gain control and the IQ recording.
  ReaderStages stages = seams.reader_stages(radio, source, shared, std::move(iq));
  // A full queue's worth, two in the decode thread's hands (the block it decodes and the next, taken ahead) and
  // one being read.
  auto spent = std::make_shared<BlockPool>(capacity + 3);

  // The reader thread.
  ReaderThreadClosure reader{std::move(stages.gain),
                             std::move(blocks.sender),
                             std::move(stages.iq),
                             std::move(reader_commands.receiver),
                             shared.clone(),
                             radio.id,
                             stop,
                             std::move(setup.source),
                             rate,
                             recorded_file,
                             seams.report_clock,
                             spent};
  auto reader_thread =
      seams.spawn(fmt::format("orvek-read-{}", radio.id),
                  [closure = std::move(reader)]() mutable { run_reader_loop(std::move(closure)); });
  if (!reader_thread) return std::unexpected(std::move(reader_thread.error()));

  // The decode thread; when it cannot start, the reader is stopped and joined.
  DecodeThreadSetup decode{std::move(blocks.receiver),
                           std::move(decode_commands.receiver),
                           radio.id,
                           std::move(setup.output),
                           shared.clone(),
                           radio.monitored,
                           std::move(clock),
                           std::move(setup.channels),
                           std::move(setup.tables),
                           std::move(setup.constellation),
                           std::move(setup.voice_tuning),
                           last_voice,
                           replay,
                           center_hz,
                           rate,
                           capacity,
                           std::move(spent),
                           std::move(setup.tcp_sink)};
  DecodeMain main = seams.decode ? seams.decode : DecodeMain([](DecodeThreadSetup d) { run_decode_coordinator(std::move(d)); });
  auto decode_thread = seams.spawn(fmt::format("orvek-decode-{}", radio.id),
                                   [main = std::move(main), d = std::move(decode)]() mutable { main(std::move(d)); });
  if (!decode_thread) {
    stop->store(true);
    (void)reader_thread->join();
    return std::unexpected(std::move(decode_thread.error()));
  }

  // The running session holds both threads and the engine's ends of the command queues.
  return std::make_unique<RunningSession>(std::move(decode_commands.sender), std::move(reader_commands.sender),
                                          std::move(radio.id), std::move(shared), std::move(stop),
                                          std::move(iq_manual), std::move(last_voice), std::move(*reader_thread),
                                          std::move(*decode_thread));
}

}  // namespace orvek::engine
