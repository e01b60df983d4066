#include "app_core/engine_calls.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/json/write.h"
#include "engine/session_shared.h"

namespace orvek::app {

namespace {

using config::AppConfig;
using config::RadioConfig;
using engine::RadioState;

std::string no_radio(std::string_view id) { return fmt::format("無線機 {} が無い", id); }

// A running session whose state is opening, running or reconnecting.
engine::RunningSession* receiving(const engine::RadioSession& entry) {
  if (!entry.running) return nullptr;
  const RadioState state = engine::read_radio_state(*entry.running->shared().state);
  if (std::holds_alternative<RadioState::Idle>(state.kind) || std::holds_alternative<RadioState::Error>(state.kind))
    return nullptr;
  return entry.running.get();
}

class StandInEngineCalls final : public EngineCalls {
 public:
  StandInEngineCalls() = default;

  std::expected<void, std::vector<config::ConfigError>> apply_config(engine::Engine& engine,
                                                                     AppConfig config) override {
    return engine.apply_config(std::move(config));
  }

  void apply_patch(engine::Engine& engine, std::string_view radio_id, const RadioPatch& patch) override {
    engine.apply_patch(radio_id, engine::ApplyPatch{patch.monitored, patch.gain, patch.gain_auto});
  }

  AppConfig current_config(const engine::Engine& engine) const override { return engine.config(); }

  void set_presets(engine::Engine& engine, std::shared_ptr<const config::PresetList> presets) override {
    engine.set_presets(presets ? std::move(presets) : std::make_shared<const config::PresetList>());
  }

  std::expected<void, std::string> set_iq_recording(engine::Engine& engine, std::string_view radio_id,
                                                    bool on) override {
    const engine::RadioSession* entry = engine.entry(radio_id);
    if (entry == nullptr) return std::unexpected(no_radio(radio_id));
    engine::RunningSession* session = receiving(*entry);
    if (session == nullptr) {
      if (on) return std::unexpected(std::string("受信していないので録音できません"));
      return {};
    }
    session->iq_manual()->store(on);
    return {};
  }

  std::expected<void, std::string> cu8_control(engine::Engine& engine, std::string_view radio_id,
                                               const config::Cu8Command& command) override {
    const engine::RadioSession* entry = engine.entry(radio_id);
    if (entry == nullptr) return std::unexpected(no_radio(radio_id));
    engine::RunningSession* session = receiving(*entry);
    if (session == nullptr) return std::unexpected(std::string("受信していないので操作できません"));
    const engine::SessionShared& shared = session->shared();
    if (!shared.playback) return std::unexpected(std::string("cu8 の再生ではありません"));
    using C = config::Cu8Command;
    if (const auto* s = std::get_if<C::Speed>(&command.kind); s && !sdr::accepted_speed(s->speed))
      return std::unexpected(
          fmt::format("再生速度 {} には対応していない（0.5 / 1 / 2 / 4 倍か最速）", json::f32_text(s->speed)));
    shared.playback->control->with([&](sdr::PlaybackState& p) {
      if (std::holds_alternative<C::Pause>(command.kind)) {
        p.paused = true;
      } else if (std::holds_alternative<C::Resume>(command.kind)) {
        p.paused = false;
        if (p.ended) {
          p.pending_seek = 0;
          p.position = 0;
        }
      } else if (const auto* seek = std::get_if<C::Seek>(&command.kind)) {
        const std::uint64_t target = std::min(seek->samples, p.total);
        p.position = target;
        p.ended = false;
        p.pending_seek = target;
      } else {
        p.speed = std::get<C::Speed>(command.kind).speed;
      }
    });
    // The changed playback reaches the page at once.
    std::lock_guard lock(shared.state->mutex);
    engine::emit_radio_status(shared, shared.state->state, shared.queue_fill->load());
    return {};
  }

};

}  // namespace

void apply_radio_patch(RadioConfig& radio, const RadioPatch& patch) {
  if (patch.monitored) radio.monitored = *patch.monitored;
  if (patch.gain) radio.gain = *patch.gain;
  if (patch.gain_auto) radio.gain_auto = *patch.gain_auto;
}

std::unique_ptr<EngineCalls> standin_engine_calls(std::shared_ptr<const config::PresetList>) {
  // The engine checks against the list it was created with.
  return std::make_unique<StandInEngineCalls>();
}

}  // namespace orvek::app
