#pragma once
// The automatic gain controller: once per measurement window (a quarter of a second of samples) it decides
// whether to move down the ladder because the input clips, up one rung because there has been headroom long
// enough, or not at all. It never goes above the ceiling (the configured gain). Its times are counted in samples
// of the source's rate, so a recording played faster than real time runs it faster too.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "engine/gain_ladder.h"
#include "engine/input_status.h"
#include "sdr/source.h"

namespace orvek::engine {

// Why a setting is applied.
enum class GainChangeKind : std::uint8_t { Automatic, Command, Restore };
std::string_view to_string(GainChangeKind kind);

// A setting whose application failed and is tried again at the end of the next window.
struct PendingGain {
  config::GainConfig gain;
  GainChangeKind kind = GainChangeKind::Automatic;
};

// One measurement window.
struct GainWindow {
  std::uint64_t samples = 0;
  std::uint64_t clipped = 0;  // growth of the source's clipped count
  std::uint64_t counted = 0;  // growth of the source's counted values
  float peak = 0.0f;          // largest |I| or |Q|, full scale 1.0
};

// max(1, round(0.25 × rate)) samples; a rate that is not a positive number gives 1.
std::uint64_t gain_window_samples(double sample_rate);

// The largest absolute value of any I or Q part of the block; parts that are not numbers are passed over.
float block_peak(std::span<const sdr::Iq> block);

class AutoGain {
 public:
  // At the ceiling, nothing waited for, every wait 5 s. An unavailable ladder gives one rung.
  AutoGain(const GainLadder& ladder, double sample_rate);

  struct Decision {
    enum class Action : std::uint8_t { None, ApplyRung, Retry };
    Action action = Action::None;
    std::size_t rung = 0;  // for ApplyRung
    bool publish = false;  // the floor-clipping flag changed
  };
  // One window. May drop `pending` (an automatic raise that met clipping before it could be applied; logged with
  // the receiver's id).
  Decision evaluate(const GainLadder& ladder, const GainWindow& window, std::optional<PendingGain>& pending,
                    std::string_view radio_id);

  // After the source accepted a setting of any kind: moves to its rung when it is one.
  void on_applied(const GainLadder& ladder, const config::GainConfig& applied);
  // Moves to a rung without an application (a rebuilt ladder that still holds the setting in use).
  void place_at(std::size_t index);

  AutoGainState state(bool gain_auto, const GainLadder& ladder) const;

  std::size_t index() const { return index_; }
  std::size_t rung_count() const { return rung_db_.size(); }
  double wait_seconds(std::size_t rung) const { return waits_[rung]; }
  bool floor_clipping() const { return floor_clipping_; }

 private:
  void settle();  // after a change: hold the lowering off for a tenth of a second, quiet time restarts

  struct Probe {
    bool on = false;
    std::size_t rung = 0;
    std::uint64_t samples = 0;
  };
  Probe probe_;
  std::vector<float> rung_db_;
  std::vector<double> waits_;
  std::size_t index_ = 0;
  double sample_rate_ = 0.0;
  std::uint64_t hold_ = 0;
  std::uint64_t quiet_ = 0;
  float quiet_peak_;
  bool floor_clipping_ = false;
};

}  // namespace orvek::engine
