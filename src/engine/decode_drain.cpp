/*
 * Keeps a session's reported state and playback figures moving while blocks are thrown away
 * undecoded. One loop empties the command queue, then waits briefly for a reader message, and
 * every report goes through report_running. Block storage goes back to the spent pool if there is
 * one. Stop or a disconnected reader leads to the same Idle exit.
 */
#include "engine/decode_drain.h"

#include <utility>

namespace orvek::engine {

namespace {

void report_running(const SessionShared& shared, float fill) {
  shared.queue_fill->store(fill);
  set_radio_state(shared, RadioState{RadioState::Running{}}, fill, false);
}

}  // namespace

void drain_decode_thread(DecodeThreadSetup s) {
  using Clock = std::chrono::steady_clock;
  // A capacity of 0 becomes 1, so fill never divides by zero; 8 waiting blocks of 32 give 0.25.
  const double capacity = s.queue_capacity > 0 ? static_cast<double>(s.queue_capacity) : 1.0;
  const auto fill = [&] { return static_cast<float>(static_cast<double>(s.blocks.size()) / capacity); };

  report_running(s.shared, 0.0f);
  auto last_report = Clock::now();
  for (;;) {
    bool stop = false;
    // Later commands are still taken after a Stop, and the last channel list wins.
    for (auto cmd = s.commands.try_recv(); cmd; cmd = s.commands.try_recv()) {
      if (std::holds_alternative<SessionCommand::Stop>(cmd->kind)) stop = true;
      else if (auto* m = std::get_if<SessionCommand::SetMonitored>(&cmd->kind)) s.monitored = std::move(m->channel_ids);
    }
    if (stop) break;

    auto message = s.blocks.recv_until(Clock::now() + kDecodeCommandPoll);
    if (!message) {
      if (message.error() == RecvError::Disconnected) break;
    } else if (auto* b = std::get_if<sdr::ReaderMessage::Block>(&message->kind)) {
      if (s.replay_clock) s.replay_clock->position.fetch_add(b->samples.size());
      if (s.spent) s.spent->give(std::move(b->samples));
    } else if (auto* seek = std::get_if<sdr::ReaderMessage::Seek>(&message->kind)) {
      if (s.shared.playback) s.shared.playback->decoded_to_end->store(false);
      if (s.replay_clock) s.replay_clock->position.store(seek->position);
      report_running(s.shared, fill());
      last_report = Clock::now();
      continue;
    } else {
      if (s.shared.playback) s.shared.playback->decoded_to_end->store(true);
      report_running(s.shared, 0.0f);
      last_report = Clock::now();
      continue;
    }
    // An empty wait also reaches this check, so reports continue without blocks.
    if (Clock::now() - last_report >= std::chrono::seconds(1)) {
      report_running(s.shared, fill());
      last_report = Clock::now();
    }
  }
  s.shared.queue_fill->store(0.0f);
  set_radio_state(s.shared, RadioState{RadioState::Idle{}}, 0.0f, false);
}

}  // namespace orvek::engine
