/*
 * Carries out two requests against a running radio: steering the playback of a recorded cu8 file
 * and switching manual IQ recording. Both look up the radio's entry and then ask `receiving` for a
 * session that is neither idle nor in error. They write to state shared with that session instead
 * of sending it a SessionCommand.
 */
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "engine/engine.h"

namespace orvek::engine {

namespace {

std::string no_radio(std::string_view id) { return fmt::format("無線機 {} が無い", id); }

// The entry's session while it is opening, running or reconnecting.
RunningSession* receiving(const RadioSession& entry) {
  if (!entry.running) return nullptr;
  // Read once into a local, so both tests below judge the same value.
  const RadioState state = read_radio_state(*entry.running->shared().state);
  if (std::holds_alternative<RadioState::Idle>(state.kind) || std::holds_alternative<RadioState::Error>(state.kind))
    return nullptr;
  return entry.running.get();
}

}  // namespace

std::expected<void, std::string> Engine::cu8_control(std::string_view radio_id, const config::Cu8Command& command) {
  const RadioSession* entry = this->entry(radio_id);
  if (entry == nullptr) return std::unexpected(no_radio(radio_id));
  RunningSession* session = receiving(*entry);
  if (session == nullptr) return std::unexpected(std::string("受信していないので操作できません"));
  const SessionShared& shared = session->shared();
  if (!shared.playback) return std::unexpected(std::string("cu8 の再生ではありません"));
  // Checked before the playback control is touched, so a refused speed leaves the playback as it
  // was.
  if (const auto* s = std::get_if<config::Cu8Command::Speed>(&command.kind); s && !sdr::accepted_speed(s->speed))
    return std::unexpected(fmt::format("再生速度 {} には対応していない（0.5 / 1 / 2 / 4 倍か最速）", s->speed));
  shared.playback->control->with([&](sdr::PlaybackState& p) { apply_cu8_command(p, command); });
  // The changed playback reaches the page at once, with the state as it stands.
  std::lock_guard lock(shared.state->mutex);
  // Emitted with the state mutex held, so a change made under that mutex cannot slip in between
  // reading the state and sending it.
  emit_radio_status(shared, shared.state->state, shared.queue_fill->load());
  return {};
}

std::expected<void, std::string> Engine::set_iq_recording(std::string_view radio_id, bool on) {
  const RadioSession* entry = this->entry(radio_id);
  if (entry == nullptr) return std::unexpected(no_radio(radio_id));
  if (RunningSession* session = receiving(*entry)) {
    session->iq_manual()->store(on);
    return {};
  }
  // Without a receiving session only switching on is an error; switching off succeeds and changes
  // nothing.
  if (on) return std::unexpected(std::string("受信していないので録音できません"));
  return {};
}

}  // namespace orvek::engine
