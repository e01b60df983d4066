/*
 * Applies gain settings to a session's receiver and keeps the record of what is in use. `block`
 * adds up a measuring window; when it is full, `end_window` rechecks the source's capabilities,
 * asks the automatic gain for a decision and applies a rung or a retry. `command` handles new
 * settings and the automatic switch. Each attempt goes through `apply_gain` and then
 * `apply_gain_result`, which keeps the gain in use, the pending retry and the published status in
 * step. The ladder and the controller built from it must be replaced together.
 */
#include "engine/gain_control.h"

#include <cmath>
#include <limits>
#include <utility>

#include "base/log.h"
#include "sdr/gain.h"

namespace orvek::engine {

namespace {

constexpr std::string_view kTarget = "orvek_engine::worker";
constexpr std::string_view kRetrySuffix = "（次の区間で掛け直す）";

// A setting without a JSON form, such as one with a non-finite dB value, becomes the text "null",
// so the caller still learns that a change was applied.
std::string json_or_null(const config::GainConfig& gain) { return gain_to_json(gain).value_or("null"); }

}  // namespace

sdr::IoResult<void> apply_gain(sdr::IqSource& source, const config::GainConfig& gain) {
  const std::optional<sdr::SourceGain> request = sdr::source_gain(gain);
  if (!request) return {};
  return source.set_gain(*request);
}

// The fields are initialised in the order the class declares them, and each builds on earlier
// ones: the ladder on the capabilities, the controller and the rung in use on the ladder.
// Reordering the declarations would make some read fields that are not yet set.
GainControl::GainControl(std::string radio_id, config::GainConfig configured, bool gain_auto, sdr::IqSource& source,
                         std::shared_ptr<InputStatus> input, double sample_rate)
    : radio_id_(std::move(radio_id)),
      configured_(std::move(configured)),
      gain_auto_(gain_auto),
      caps_(source.gain_steps()),
      ladder_(build_ladder(configured_, caps_)),
      auto_gain_(ladder_, sample_rate),
      in_use_(find_rung(ladder_, configured_).rung),
      input_(std::move(input)),
      sample_rate_(sample_rate),
      window_length_(gain_window_samples(sample_rate)) {
  publish_input_status();
}

void GainControl::publish_input_status() {
  const AutoGainState state = auto_gain_.state(gain_auto_, ladder_);
  // NaN stands for an unknown dB value, as with Airspy and SpyServer rungs.
  input_->gain_db.store(in_use_.db.value_or(std::numeric_limits<float>::quiet_NaN()));
  input_->publish(in_use_.label, state);
}

std::optional<config::GainConfig> GainControl::apply_gain_result(const sdr::IoResult<void>& result,
                                                                 const config::GainConfig& applied,
                                                                 GainChangeKind kind) {
  if (result) {
    // A setting that is not on the ladder still yields a labelled rung, only without an index, so
    // `in_use_` describes the device in either case.
    FoundRung found = find_rung(ladder_, applied);
    GainRung previous = std::exchange(in_use_, std::move(found.rung));
    switch (kind) {
      case GainChangeKind::Automatic:
        // Must run before `on_applied` below tells the controller about the new rung, because the
        // direction comes from comparing with its present index. With the controller at 3, rung 4
        // is logged as a raise and rung 2 as a reduction.
        if (found.index && *found.index >= auto_gain_.index())
          log::info(kTarget, "{}: 余裕があるのでゲインを上げた: {} → {}", radio_id_, previous.label, in_use_.label);
        else
          log::info(kTarget, "{}: 飽和したのでゲインを下げた: {} → {}", radio_id_, previous.label, in_use_.label);
        break;
      case GainChangeKind::Restore: log::info(kTarget, "{}: 設定のゲインに戻した: {}", radio_id_, in_use_.label); break;
      case GainChangeKind::Command: break;
    }
    if (found.index) auto_gain_.on_applied(ladder_, applied);
    pending_.reset();
    // Forgetting the failure lets the same setting be logged again should it fail later.
    last_failed_.reset();
    publish_input_status();
    return applied;
  }

  // A value the device refuses stays refused; anything else may pass at the next window.
  const bool retry = result.error().kind != sdr::IoErrorKind::invalid_input &&
                     (kind != GainChangeKind::Command || gain_auto_);
  // A setting that keeps failing is logged only the first time, so a retry at every window does
  // not fill the log.
  if (!(last_failed_ && *last_failed_ == applied)) {
    const std::string_view suffix = retry ? kRetrySuffix : std::string_view();
    const std::string& text = result.error().display();
    switch (kind) {
      case GainChangeKind::Automatic:
        log::warn(kTarget, "{}: 自動のゲインを {} に変えられなかった{}: {}", radio_id_, describe_gain(applied), suffix,
                  text);
        break;
      case GainChangeKind::Command: log::warn(kTarget, "{}: ゲイン変更に失敗{}: {}", radio_id_, suffix, text); break;
      case GainChangeKind::Restore:
        log::warn(kTarget, "{}: 設定のゲインに戻せなかった{}: {}", radio_id_, suffix, text);
        break;
    }
  }
  last_failed_ = applied;
  // A command that failed for a passing reason is kept only while the automatic gain is on; a
  // failed restore is kept either way.
  if (retry)
    pending_ = PendingGain{applied, kind};
  else
    pending_.reset();
  // `in_use_` is untouched on this path, so the status keeps showing the last setting that was
  // applied.
  publish_input_status();
  return std::nullopt;
}

std::optional<std::string> GainControl::change(sdr::IqSource& source, const config::GainConfig& gain,
                                               GainChangeKind kind) {
  const auto result = apply_gain(source, gain);
  if (!apply_gain_result(result, gain, kind)) return std::nullopt;
  return json_or_null(gain);
}

void GainControl::set_auto(bool on, sdr::IqSource& source, std::optional<std::string>& applied) {
  if (on == gain_auto_) return;
  gain_auto_ = on;
  auto_gain_ = AutoGain(ladder_, sample_rate_);
  if (on) {
    log::info(kTarget, "{}: 自動のゲインを入れた（上限 {}）", radio_id_, describe_gain(configured_));
    // Switching on applies nothing by itself; the gain stays until a window ends and the
    // controller decides.
    return;
  }
  log::info(kTarget, "{}: 自動のゲインを切った", radio_id_);
  // Dropped before the restore, since it may hold a rung the automatic gain chose, which
  // `end_window` would otherwise still retry. A failed restore schedules its own retry.
  pending_.reset();
  if (!(in_use_.gain == configured_)) {
    const config::GainConfig restore = configured_;
    applied = change(source, restore, GainChangeKind::Restore);
  }
}

std::optional<std::string> GainControl::command(const ReaderCommand& command, sdr::IqSource& source) {
  std::optional<std::string> applied;
  if (const auto* set = std::get_if<ReaderCommand::SetGain>(&command.kind)) {
    // Samples measured under the old gain must not count towards judging the new one.
    window_ = GainWindow{};
    const auto result = apply_gain(source, set->gain);
    // Recorded even when the device refused it, because it is the ladder's ceiling and the target
    // of later restores.
    configured_ = set->gain;
    // Read after the gain was applied, so the ladder follows what the source reports under the new
    // setting. The outcome is handled last because it looks the setting up in the rebuilt ladder
    // and may schedule a retry, which the reset below would wipe.
    caps_ = source.gain_steps();
    ladder_ = build_ladder(configured_, caps_);
    auto_gain_ = AutoGain(ladder_, sample_rate_);
    pending_.reset();
    if (apply_gain_result(result, configured_, GainChangeKind::Command)) applied = json_or_null(configured_);
  } else {
    set_auto(std::get<ReaderCommand::SetAuto>(command.kind).on, source, applied);
  }
  // Published after every command, also one that changed nothing.
  publish_input_status();
  return applied;
}

bool GainControl::recheck_caps(sdr::IqSource& source, std::optional<std::string>& applied) {
  GainCaps now = source.gain_steps();
  if (now == caps_) return false;
  caps_ = std::move(now);
  GainLadder rebuilt = build_ladder(configured_, caps_);
  if (same_ladder(rebuilt, ladder_)) return false;
  ladder_ = std::move(rebuilt);
  auto_gain_ = AutoGain(ladder_, sample_rate_);
  // A pending rung may be missing from the new ladder; only the configured gain remains a sensible
  // target.
  if (pending_ && !(pending_->gain == configured_)) pending_.reset();
  bool restored = false;
  FoundRung found = find_rung(ladder_, in_use_.gain);
  if (found.index) {
    in_use_ = std::move(found.rung);
    // Any rung but the top one has to be handed to the new controller: of five rungs, indexes 0 to
    // 3 are placed and 4 is not.
    if (*found.index + 1 != ladder_.rungs().size()) auto_gain_.place_at(*found.index);
  } else if (gain_auto_ && ladder_.available() && !(in_use_.gain == configured_)) {
    // The gain in use is on no rung, so the controller has no position to step from; the
    // configured gain brings it back to the ceiling.
    const config::GainConfig restore = configured_;
    applied = change(source, restore, GainChangeKind::Restore);
    // Set even when the device refused the restore, so its retry waits for the next window.
    restored = true;
  }
  publish_input_status();
  return restored;
}

std::optional<std::string> GainControl::end_window(sdr::IqSource& source) {
  std::optional<std::string> applied;
  if (!recheck_caps(source, applied)) {
    // A copy, because `change` resets or replaces `pending_` while it still reads the gain passed
    // by reference.
    std::optional<PendingGain> retry;
    if (gain_auto_ && ladder_.available()) {
      const AutoGain::Decision d = auto_gain_.evaluate(ladder_, window_, pending_, radio_id_);
      if (d.publish) publish_input_status();
      if (d.action == AutoGain::Decision::Action::ApplyRung) {
        const config::GainConfig rung = ladder_.rungs()[d.rung].gain;
        applied = change(source, rung, GainChangeKind::Automatic);
      } else if (d.action == AutoGain::Decision::Action::Retry) {
        retry = pending_;
      }
    } else {
      // Without a working automatic gain a pending setting is retried at each window end, with no
      // controller to ask.
      retry = pending_;
    }
    if (retry) applied = change(source, retry->gain, retry->kind);
  }
  window_ = GainWindow{};
  return applied;
}

std::optional<std::string> GainControl::block(std::span<const sdr::Iq> samples, const CounterGrowth& growth,
                                              const sdr::SourceCounters& counters, sdr::IqSource& source) {
  window_.samples += samples.size();
  window_.clipped += growth.clipped;
  window_.counted += growth.counted;
  if (gain_auto_ && ladder_.available()) {
    // A source that counts its values knows the peak of what it converted; otherwise the block is scanned.
    if (growth.counted > 0) {
      if (!std::isnan(counters.peak)) window_.peak = std::max(window_.peak, counters.peak);
    } else {
      window_.peak = std::max(window_.peak, block_peak(samples));
    }
  }
  // Windows end on whole blocks and may run over: a length of 1000 with blocks of 300 samples ends
  // after the fourth, at 1200.
  if (window_.samples < window_length_) return std::nullopt;
  return end_window(source);
}

}  // namespace orvek::engine
