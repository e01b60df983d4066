#include "engine/records.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>
#include <vector>

#include "core/tavel/codes/descramble.h"
#include "core/tavel/codes/scramble.h"
#include "core/tavel/datalink/codes/bits.h"
#include "engine/json_text.h"

namespace orvek::engine {

std::string_view to_string(FrameKind k) {
  switch (k) {
    case FrameKind::Data: return "data";
    case FrameKind::Idle: return "idle";
    case FrameKind::Voice: return "voice";
    case FrameKind::Silence: return "silence";
    case FrameKind::Noise: return "noise";
    case FrameKind::Unknown: return "unknown";
  }
  return "unknown";
}

std::string_view to_string(RecordDir d) {
  switch (d) {
    case RecordDir::Down: return "down";
    case RecordDir::Up: return "up";
    case RecordDir::Common: return "common";
  }
  return "common";
}

namespace {

std::uint16_t saturate_u16(std::uint64_t v) {
  return static_cast<std::uint16_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::uint16_t>::max()));
}

// The number as a subscriber reads it in the frame record: the f32's shortest digits, not its f64 widening.
json::Value f32_number(float v) {
  if (!std::isfinite(v)) return json::Value();
  return json::Value(std::strtod(json::f32_text(v).c_str(), nullptr));
}

}  // namespace

std::string raw_hex(std::span<const std::uint8_t> hard_bits) { return datalink::bits_to_hex(hard_bits); }

std::string payload_hex(std::span<const std::uint8_t> hard_bits) {
  static const auto joined = tavel::joined_pn9_sequence();
  std::vector<std::uint8_t> bits(hard_bits.begin(), hard_bits.end());
  for (std::size_t i = 0; i < std::min(bits.size(), joined.size()); ++i)
    bits[i] = static_cast<std::uint8_t>((bits[i] & 1u) ^ joined[i]);
  return datalink::bits_to_hex(bits);
}

std::optional<FrameRecord> build_frame_record(const BurstView& b, std::string_view radio_id,
                                              const config::Channel& channel, const FrameFacts& facts,
                                              std::string ts) {
  const bool downlink = channel.direction == config::Direction::Down;
  const std::uint8_t kind = std::min<std::uint8_t>(b.kind(), tavel::kBurstUnusable);
  if (downlink && kind == tavel::kBurstUnusable) return std::nullopt;

  const auto looked_up = tavel::slot_type_from_pattern(b.hard_bits());
  const bool known = b.type_known() || looked_up.has_value();

  FrameRecord r;
  if (downlink && known) {
    r.slot = looked_up ? *looked_up : b.slot_type();
    r.kind = FrameKind::Data;
  } else if (kind == tavel::kBurstIdle) {
    r.kind = known ? FrameKind::Data : FrameKind::Idle;
  } else if (kind == tavel::kBurstUsable) {
    // An uplink burst's first slot has no block ending in it; the one it opens shows it was read.
    if (facts.link_bits || (!downlink && facts.opened_link)) r.kind = FrameKind::Data;
    else if (facts.voice == VoiceClass::Voice) r.kind = FrameKind::Voice;
    else if (facts.voice == VoiceClass::Silence) r.kind = FrameKind::Silence;
    else r.kind = FrameKind::Unknown;
  } else {
    r.kind = FrameKind::Noise;
  }
  if (kind == tavel::kBurstUsable) {
    if (facts.link_bits) r.fec_bits = saturate_u16(*facts.link_bits);
    else if (r.kind == FrameKind::Voice) r.fec_bits = saturate_u16(facts.voice_errors);
  }

  r.ts = std::move(ts);
  r.radio = std::string(radio_id);
  r.ch = channel.id;
  r.dir = channel.direction;
  r.freq_hz = channel.freq_hz;
  r.si = b.position();
  r.subframes = b.burst.subframes;
  r.midamble = b.burst.midamble;
  r.gridlock = b.burst.gridlock;
  r.amp_ratio = b.burst.amp_ratio;
  r.timing_off = b.burst.timing_off;
  r.code_ok = b.burst.code_ok;
  r.corrected = b.burst.corrected;
  r.raw_hex = raw_hex(b.hard_bits());
  r.payload_hex = payload_hex(b.hard_bits());
  return r;
}

DataRecord build_data_record(const datalink::DatalinkRecord& rec, std::string_view radio_id,
                             const config::Channel& channel, std::string ts) {
  DataRecord r;
  r.ts = std::move(ts);
  r.radio = std::string(radio_id);
  r.ch = channel.id;
  r.dir = rec.dir == datalink::kDirDown ? RecordDir::Down
          : rec.dir == datalink::kDirUp ? RecordDir::Up
                                        : RecordDir::Common;
  r.si = rec.position;
  r.kind = rec.kind;
  r.summary = rec.summary;
  r.detail = rec.detail;
  return r;
}

std::optional<DataRecord> build_unknown_frame_note(const FrameRecord& rec, const config::Channel& channel) {
  if (rec.kind != FrameKind::Unknown || channel.kind == config::ChannelKind::Voice) return std::nullopt;
  DataRecord r;
  r.ts = rec.ts;
  r.radio = rec.radio;
  r.ch = rec.ch;
  r.dir = channel.kind == config::ChannelKind::Common ? RecordDir::Common
          : channel.direction == config::Direction::Up ? RecordDir::Up
                                                        : RecordDir::Down;
  r.si = rec.si;
  r.kind = "unknown_frame";
  r.summary = fmt::format("不明な枠 ma {:.2f}", rec.midamble);
  r.detail = json::Value(json::Object{
      {"midamble", f32_number(rec.midamble)},
      {"payload_hex", json::Value(rec.payload_hex)},
      {"raw_hex", json::Value(rec.raw_hex)},
  });
  return r;
}

void write_json(json::Writer& w, const FrameRecord& r) {
  w.begin_object();
  w.key("ts");
  write_text(w, r.ts);
  w.key("radio");
  write_text(w, r.radio);
  w.key("ch");
  write_text(w, r.ch);
  w.key("dir");
  w.string(config::to_string(r.dir));
  w.key("freq_hz");
  w.u64(r.freq_hz);
  w.key("si");
  w.u64(r.si);
  w.key("kind");
  w.string(to_string(r.kind));
  if (r.slot) {
    w.key("slot");
    w.u64(*r.slot);
  }
  if (r.burst_frame) {
    w.key("burst_frame");
    write_text(w, *r.burst_frame);
  }
  w.key("subframes");
  w.begin_array();
  for (const auto s : r.subframes) w.u64(s);
  w.end_array();
  w.key("midamble");
  w.f32(r.midamble);
  w.key("gridlock");
  w.f32(r.gridlock);
  w.key("amp_ratio");
  w.f32(r.amp_ratio);
  w.key("timing_off");
  w.i64(r.timing_off);
  w.key("code_ok");
  w.boolean(r.code_ok);
  w.key("corrected");
  w.u64(r.corrected);
  if (r.fec_bits) {
    w.key("fec_bits");
    w.u64(*r.fec_bits);
  }
  w.key("raw_hex");
  write_text(w, r.raw_hex);
  w.key("payload_hex");
  write_text(w, r.payload_hex);
  w.end_object();
}

void write_json(json::Writer& w, const DataRecord& r) {
  w.begin_object();
  w.key("ts");
  write_text(w, r.ts);
  w.key("radio");
  write_text(w, r.radio);
  w.key("ch");
  write_text(w, r.ch);
  w.key("dir");
  w.string(to_string(r.dir));
  w.key("si");
  w.u64(r.si);
  w.key("kind");
  write_text(w, r.kind);
  w.key("summary");
  write_text(w, r.summary);
  w.key("detail");
  write_value(w, r.detail);
  w.end_object();
}

}  // namespace orvek::engine
