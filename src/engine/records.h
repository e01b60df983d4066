#pragma once
// What the rest of the program sees of the air interface: one `FrameRecord` per reported burst and one
// `DataRecord` per decoded data-link message of a channel. The recorder writes them as JSON lines and forwards
// them to the TCP sink; the "frame" and "data" events carry them as "rec". One writer serves all three.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.h"
#include "base/json/write.h"
#include "config/preset.h"
#include "core/tavel/datalink/record.h"
#include "engine/burst_view.h"

namespace orvek::engine {

// In this order (0 to 5).
enum class FrameKind : std::uint8_t { Data, Idle, Voice, Silence, Noise, Unknown };
std::string_view to_string(FrameKind k);

enum class RecordDir : std::uint8_t { Down, Up, Common };
std::string_view to_string(RecordDir d);

// What the voice assembly found in a burst.
enum class VoiceClass : std::uint8_t { None, Voice, Silence };

struct FrameRecord {
  std::string ts;  // "%Y-%m-%dT%H:%M:%S%.3f%:z"
  std::string radio;
  std::string ch;
  config::Direction dir = config::Direction::Down;
  std::uint64_t freq_hz = 0;
  std::uint64_t si = 0;  // absolute position, 4-sample units
  FrameKind kind = FrameKind::Unknown;
  std::optional<std::uint8_t> slot;
  std::optional<std::string> burst_frame;  // never set by the decode loop
  std::array<std::uint8_t, 3> subframes{};
  float midamble = 0.0f;
  float gridlock = 0.0f;
  float amp_ratio = 0.0f;
  std::int8_t timing_off = 0;
  bool code_ok = false;
  std::uint8_t corrected = 0;
  std::optional<std::uint16_t> fec_bits;
  std::string raw_hex;
  std::string payload_hex;

  bool operator==(const FrameRecord&) const = default;
};

struct DataRecord {
  std::string ts;
  std::string radio;
  std::string ch;
  RecordDir dir = RecordDir::Down;
  std::uint64_t si = 0;
  std::string kind;
  std::string summary;
  json::Value detail;

  bool operator==(const DataRecord&) const = default;
};

// What the decode loop learnt about a burst besides the burst itself.
struct FrameFacts {
  VoiceClass voice = VoiceClass::None;
  std::uint64_t voice_errors = 0;  // errors of the voice frame the burst completes
  // Corrected bits of the link block ending in this slot, present when that block verified.
  std::optional<std::uint64_t> link_bits;
  // The link block beginning in this slot verified with the next slot of its burst (uplink channels).
  bool opened_link = false;
};

// The frame record of a reported burst (position already absolute) on a channel; nothing for a burst of kind 2 on
// a downlink channel, which gets no frame record.
std::optional<FrameRecord> build_frame_record(const BurstView& burst, std::string_view radio_id,
                                              const config::Channel& channel, const FrameFacts& facts,
                                              std::string ts);

// A decoded message of the channel; `ts` is the time text of the burst whose ingestion returned it.
DataRecord build_data_record(const datalink::DatalinkRecord& rec, std::string_view radio_id,
                             const config::Channel& channel, std::string ts);

// The "unknown_frame" note that precedes a frame record of kind unknown on a data or common channel; nothing for
// other kinds and on voice channels.
std::optional<DataRecord> build_unknown_frame_note(const FrameRecord& rec, const config::Channel& channel);

// Hex texts of a burst's bits: all hard bits as they are, and the descrambled ones (bits from 336 on unchanged).
std::string raw_hex(std::span<const std::uint8_t> hard_bits);
std::string payload_hex(std::span<const std::uint8_t> hard_bits);

void write_json(json::Writer& w, const FrameRecord& r);
void write_json(json::Writer& w, const DataRecord& r);

}  // namespace orvek::engine
