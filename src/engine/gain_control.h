#pragma once
// The reader's gain control: the only place where a running session changes its receiver's gain. A new configured
// gain from a command, a rung the automatic gain chose, the configured gain put back and the retry of a setting
// that failed all go the same way: converted for the source and applied between two blocks, then the outcome
// logged, the setting in use and the controller updated, a retry scheduled where the failure looks transient, and
// the session's input status published.

#include <memory>
#include <optional>
#include <span>
#include <string>

#include "config/config.h"
#include "engine/auto_gain.h"
#include "engine/gain_ladder.h"
#include "engine/input_status.h"
#include "engine/reader_loop.h"
#include "sdr/source.h"

namespace orvek::engine {

// Converts the setting for the source and applies it; "none" never calls the source and counts as done.
sdr::IoResult<void> apply_gain(sdr::IqSource& source, const config::GainConfig& gain);

class GainControl final : public ReaderGainStage {
 public:
  // At session start: the configured gain is already on the device (the source applied it when it opened); the
  // ladder comes from it and the source's capability report, and the first status is published.
  GainControl(std::string radio_id, config::GainConfig configured, bool gain_auto, sdr::IqSource& source,
              std::shared_ptr<InputStatus> input, double sample_rate);

  std::optional<std::string> command(const ReaderCommand& command, sdr::IqSource& source) override;
  std::optional<std::string> block(std::span<const sdr::Iq> samples, const CounterGrowth& growth,
                                   const sdr::SourceCounters& counters, sdr::IqSource& source) override;

  // The handling of an application's outcome; the applied setting on success.
  std::optional<config::GainConfig> apply_gain_result(const sdr::IoResult<void>& result,
                                                      const config::GainConfig& applied, GainChangeKind kind);
  void publish_input_status();

  const GainRung& in_use() const { return in_use_; }
  const GainLadder& ladder() const { return ladder_; }
  const AutoGain& controller() const { return auto_gain_; }
  const std::optional<PendingGain>& pending() const { return pending_; }
  const config::GainConfig& configured() const { return configured_; }
  bool gain_auto() const { return gain_auto_; }
  const GainWindow& window() const { return window_; }

 private:
  // Applies and handles the outcome; the JSON form of the setting when it was applied.
  std::optional<std::string> change(sdr::IqSource& source, const config::GainConfig& gain, GainChangeKind kind);
  void set_auto(bool on, sdr::IqSource& source, std::optional<std::string>& applied);
  // The capability re-check; true when it applied a restore (the window is then not evaluated).
  bool recheck_caps(sdr::IqSource& source, std::optional<std::string>& applied);
  std::optional<std::string> end_window(sdr::IqSource& source);

  std::string radio_id_;
  config::GainConfig configured_;
  bool gain_auto_;
  GainCaps caps_;
  GainLadder ladder_;
  AutoGain auto_gain_;
  GainRung in_use_;
  std::optional<PendingGain> pending_;
  std::optional<config::GainConfig> last_failed_;
  std::shared_ptr<InputStatus> input_;
  double sample_rate_;
  std::uint64_t window_length_;
  GainWindow window_;
};

}  // namespace orvek::engine
