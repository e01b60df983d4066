#pragma once
// The settings the automatic gain moves between: a ladder of rungs from the lowest gain (index 0, the floor) up
// to the gain the user configured (the last rung, the ceiling), built from the configured gain and what the open
// source says it can do. Also the one label of a gain setting that the input status, the ladder and the log
// lines show, the lookup of a setting in the ladder and the JSON form the IQ recorder writes.

#include <cstddef>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "config/config.h"
#include "engine/input_status.h"
#include "sdr/source.h"

namespace orvek::engine {

// The source's gain capability report.
using GainCaps = sdr::GainSteps;

// At most this many rungs lie below the ceiling.
inline constexpr std::size_t kMaxRungsBelowCeiling = 64;

// One setting of the ladder.
struct GainRung {
  std::string label;
  std::optional<float> db;  // none where the device's settings have no dB scale (Airspy, SpyServer)
  config::GainConfig gain;
};

// Equal labels, equal dB presence and value, equal gains (a value that is not a number never equals).
bool same_rung(const GainRung& a, const GainRung& b);

struct GainLadder {
  struct Available {
    std::vector<GainRung> rungs;  // ascending; the last one is the configured gain
  };
  struct Unavailable {
    UnavailableReason reason = UnavailableReason::NoGain;
  };
  std::variant<Available, Unavailable> kind;

  bool available() const { return std::holds_alternative<Available>(kind); }
  // Empty for an unavailable ladder.
  const std::vector<GainRung>& rungs() const;
};

// Same availability and reason, and rung for rung the same.
bool same_ladder(const GainLadder& a, const GainLadder& b);

// Never fails: a combination without a ladder gives the unavailable ladder with its reason.
GainLadder build_ladder(const config::GainConfig& configured, const GainCaps& caps);

// "20.0 dB", "AGC", "LNA 32 / VGA 20", "LNA AGC / MIX 5 / VGA 8", "LNA 7.5 / VGA 12", "段 3", "—".
std::string describe_gain(const config::GainConfig& gain);

// Where a setting stands in the ladder: the first equal rung's index and a copy of it; otherwise no index and a
// rung made up of the setting's own label, no dB and the setting.
struct FoundRung {
  std::optional<std::size_t> index;
  GainRung rung;
};
FoundRung find_rung(const GainLadder& ladder, const config::GainConfig& gain);

// The configuration's JSON form of a gain; none when it cannot be written as valid JSON (a value that is not
// finite, a name that is not UTF-8).
std::optional<std::string> gain_to_json(const config::GainConfig& gain);

}  // namespace orvek::engine
