/*
 * Keeps a session's RadioState consistent while several threads report to it. set_radio_state
 * locks the cell, filters or rewrites the requested state, stores it, logs a difference and
 * publishes through emit_radio_status, all under one lock. Reports that the rules reject leave
 * neither a log line nor an event.
 */
#include "engine/session_shared.h"

#include <utility>

#include "base/log.h"
#include "core/dsp/kernel.h"

namespace orvek::engine {

namespace {

constexpr std::string_view kTarget = "orvek_engine::worker";

bool is_active(const RadioState& s) {
  return std::holds_alternative<RadioState::Opening>(s.kind) || std::holds_alternative<RadioState::Running>(s.kind) ||
         std::holds_alternative<RadioState::Reconnecting>(s.kind);
}

void log_change(const SessionShared& shared, const RadioState& next, const RadioState& previous) {
  const std::string& id = shared.radio_id;
  struct Visit {
    const std::string& id;
    const RadioState& previous;
    void operator()(const RadioState::Idle&) const { log::info(kTarget, "{}: 停止した", id); }
    void operator()(const RadioState::Opening&) const { log::info(kTarget, "{}: デバイスを開いている", id); }
    void operator()(const RadioState::Running&) const {
      if (std::holds_alternative<RadioState::Reconnecting>(previous.kind))
        log::info(kTarget, "{}: 回線が戻った。受信を再開した", id);
      else
        log::info(kTarget, "{}: 受信を開始した（内積の実装 {}）", id, dsp::to_string(dsp::best_kernel()));
    }
    void operator()(const RadioState::Reconnecting& r) const {
      // log_change runs only when the states differ, so Reconnecting after Reconnecting carries
      // new content and is logged as a failed retry, not as a fresh loss.
      if (std::holds_alternative<RadioState::Reconnecting>(previous.kind))
        log::warn(kTarget, "{}: つなぎ直せない: {}", id, r.message);
      else
        log::warn(kTarget, "{}: 回線が切れた。つなぎ直している: {}", id, r.message);
    }
    void operator()(const RadioState::Error& e) const { log::error(kTarget, "{}: エラー: {}", id, e.message); }
  };
  std::visit(Visit{id, previous}, next.kind);
}

}  // namespace

SessionShared::SessionShared(std::string id, EngineEventSender sender, std::optional<PlaybackLink> link)
    : radio_id(std::move(id)), playback(std::move(link)), events(std::move(sender)) {}

void set_radio_state(const SessionShared& shared, RadioState next, float queue_fill, bool only_if_active) {
  RadioStateCell& cell = *shared.state;
  std::lock_guard lock(cell.mutex);
  const RadioState& current = cell.state;
  // An Error over an Error passes here, yet with only_if_active the next check still drops it,
  // since Error is not an active state.
  if (std::holds_alternative<RadioState::Error>(current.kind) && !std::holds_alternative<RadioState::Error>(next.kind))
    return;
  if (only_if_active && !is_active(current)) return;
  // The source's own recovery report comes with only_if_active true and so skips this rule. For
  // other callers, Running becomes a copy of the stored Reconnecting: nothing is logged, but an
  // event still goes out.
  if (!only_if_active && shared.reconnecting->load() && std::holds_alternative<RadioState::Running>(next.kind)) {
    if (const auto* r = std::get_if<RadioState::Reconnecting>(&current.kind)) next = RadioState{*r};
  }
  // `current` refers to the cell and shows the new state from here on, so the old one is kept in
  // `previous`. `next` is copied, not moved, because the log and the event still need it.
  RadioState previous = std::exchange(cell.state, next);
  if (next != previous) log_change(shared, next, previous);
  // Still under the lock: two racing reports publish in the order they stored (the send never blocks).
  emit_radio_status(shared, next, queue_fill);
}

RadioState read_radio_state(const RadioStateCell& cell) {
  // The returned copy is made before the guard releases the mutex, so callers never hold a
  // reference to guarded state.
  std::lock_guard lock(cell.mutex);
  return cell.state;
}

void emit_radio_status(const SessionShared& shared, const RadioState& state, float queue_fill) {
  RadioStatusEvent e;
  e.radio_id = shared.radio_id;
  e.state = state;
  e.queue_fill = queue_fill;
  // The counters are loaded one by one, so they need not belong to the same instant.
  e.dropped = shared.dropped->load();
  e.overflow = shared.overflow->load();
  if (shared.playback) e.playback = playback_status(*shared.playback);
  (void)shared.events.send(EngineEvent{std::move(e)});
}

}  // namespace orvek::engine
