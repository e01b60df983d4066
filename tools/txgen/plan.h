#pragma once
// What to transmit: receiver settings, and per channel its frequency, slots and impairments. Read from TOML:
//
//   sample_rate = 2048000          # one of 256000, 1024000, 1536000, 2048000
//   center_hz = 158000000
//   seed = 1
//   snr_db = 20                    # Es/N0 of a channel at level 0 dB (optional: no noise)
//   [[channel]]
//   id = "d1"
//   freq_hz = 158100000            # or offset_hz = 100000
//   direction = "down"             # "down": continuous slots, "up": bursts with silence
//   level_db = 0
//   cfo_hz = 0
//   timing_offset = 0.0            # channel samples (38400 S/s)
//   drift_ppm = 0
//   iq_swap = false
//   start_units = 96               # position of the first slot, 4-sample units
//   start_phase_deg = 0
//   slot_type_phase = 0
//   multipath = [{ delay = 2.5, gain = [0.3, -0.1] }]   # delay in channel samples, gain re, im
//   gaps = [{ start_s = 0.5, length_s = 0.1 }]
//   levels = [{ at_s = 0.3, level_db = -6 }]
//   slots = [{ kind = "link", payload = "<56 hex digits>" }, { kind = "idle" }, { kind = "reference", index = 2 },
//            { kind = "fill" }]
//   # or, in place of slots, real data-link traffic (traffic.h), on a data channel (kind = "data", the default)
//   # or a common channel (kind = "common", downlink):
//   traffic = [{ kind = "status", zone = "0123", channel = 12 }, { kind = "call", train = "1234M" },
//              { kind = "notice", title = "お知らせ", body = "…", parts = 3 }, { kind = "clock", at = "…" }]

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <functional>

#include "modulator.h"
#include "slots.h"
#include "traffic.h"

namespace orvek::txgen {

inline constexpr std::uint32_t kAllowedRates[] = {256000, 1024000, 1536000, 2048000};

// Ranges that keep every sample finite and the 8-bit recording meaningful.
inline constexpr double kMinSnrDb = -30.0, kMaxSnrDb = 100.0;
inline constexpr double kMinLevelDb = -100.0, kMaxLevelDb = 40.0;
inline constexpr double kMaxSeconds = 3600.0;

struct ChannelPlan {
  std::string id;
  double offset_hz = 0.0;  // from the receiver's centre
  bool uplink = false;
  std::vector<SlotItem> slots;
  Impairments impairments;
  std::optional<double> snr_db;  // overrides the plan's
  std::uint8_t slot_type_phase = 0;
  double start_phase = 0.0;      // radians
  std::uint64_t start_units = 96;
  double started_s = 0;  // the plan's started_utc as Unix seconds
  LinkKind link = LinkKind::down;  // a data channel's kind: "data" down or up, or "common"
  // The `traffic` list read afresh with a seed (fields not given are drawn from it); empty without one.
  std::function<std::expected<std::vector<TrafficItem>, std::string>(std::uint64_t seed)> read_traffic;
};

struct Plan {
  std::uint32_t sample_rate = 2048000;
  double center_hz = 158000000.0;
  std::uint64_t seed = 1;
  std::optional<double> snr_db;
  std::string started_utc = "20260101_000000000";
  double started_s = 1767225600;  // started_utc as Unix seconds
  std::vector<ChannelPlan> channels;
};

// Parses and checks a plan; the message names the offending key and value. Unknown keys are refused, so that a
// misspelt key does not go unnoticed, and every channel must list its slots.
std::expected<Plan, std::string> parse_plan(std::string_view toml_text);

// Bytes from hex digits; nothing on odd length or a non-hex digit.
std::optional<std::vector<std::uint8_t>> parse_hex(std::string_view text);
std::string to_hex(std::span<const std::uint8_t> bytes);

}  // namespace orvek::txgen
