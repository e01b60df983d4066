#pragma once
// Everything the engine tells the user interface while it runs: one `EngineEvent` per spectrum row, frame,
// message, voice piece, receiver status, write failure, IQ recording status, TCP sink status, CPU load, reception
// quality report and constellation, on one broadcast channel. Producers only send; each subscriber (the desktop's
// event pump, the web console's feed) serialises what it takes with `write_json`, one compact object per event
// whose first key "type" names the variant.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/broadcast.h"
#include "base/json/write.h"
#include "engine/channel_voice.h"
#include "engine/input_status.h"
#include "engine/records.h"
#include "engine/states.h"

namespace orvek::engine {

struct WaterfallEvent {
  std::string radio_id;
  std::uint64_t seq = 0;        // the decode thread's running count of IQ blocks
  std::uint64_t center_hz = 0;
  std::uint32_t span_hz = 0;    // the sample rate, saturated
  std::vector<float> bins;      // dB, lowest frequency first
  bool operator==(const WaterfallEvent&) const = default;
};

struct FrameEvent {
  std::string radio_id;
  std::string channel_id;
  FrameRecord rec;
  bool operator==(const FrameEvent&) const = default;
};

struct DataEvent {
  std::string radio_id;
  std::string channel_id;
  DataRecord rec;
  bool operator==(const DataEvent&) const = default;
};

// "audio" is the voice path's AudioEvent (channel_voice.h): seq = sequence, pcm = samples.

// The playback part of a radio_status event of a recorded-file session.
struct PlaybackStatus {
  std::uint64_t pos = 0;
  std::uint64_t total = 0;
  double sample_rate = 0.0;
  float speed = 0.0f;
  bool paused = false;
  bool ended = false;  // the file player reached the end and the decoder consumed the end marker
  std::optional<std::string> started_utc;
  bool operator==(const PlaybackStatus&) const = default;
};

struct RadioStatusEvent {
  std::string radio_id;
  RadioState state;
  float queue_fill = 0.0f;
  std::uint64_t dropped = 0;
  std::uint64_t overflow = 0;
  std::optional<PlaybackStatus> playback;  // null for a live receiver
  bool operator==(const RadioStatusEvent&) const = default;
};

struct WriterErrorEvent {
  std::string path;  // display text
  std::string message;
  bool operator==(const WriterErrorEvent&) const = default;
};

enum class IqTrigger : std::uint8_t { Manual, Voice };
std::string_view to_string(IqTrigger t);

struct IqRecordingEvent {
  std::string radio_id;
  bool recording = false;
  std::optional<IqTrigger> trigger;
  std::optional<std::string> path;
  std::uint64_t bytes = 0;
  std::uint64_t dropped_chunks = 0;
  bool operator==(const IqRecordingEvent&) const = default;
};

struct TcpSinkStatusEvent {
  std::string target;
  bool connected = false;
  std::optional<std::string> last_error;
  std::uint64_t dropped = 0;
  bool operator==(const TcpSinkStatusEvent&) const = default;
};

struct ProcessStatsEvent {
  float cpu_percent = 0.0f;
  std::uint32_t cores = 0;
  bool operator==(const ProcessStatsEvent&) const = default;
};

struct ChannelQuality {
  std::string ch;
  std::uint64_t expected = 0;
  std::uint64_t verified = 0;
  std::uint64_t frames = 0;
  std::uint64_t sync_full = 0;
  bool operator==(const ChannelQuality&) const = default;
};

struct RxQualityEvent {
  std::string radio_id;
  std::vector<ChannelQuality> channels;  // byte-wise ascending ids
  std::optional<InputReport> input;      // key left out when absent
  bool operator==(const RxQualityEvent&) const = default;
};

using ConstellationPoint = std::array<float, 2>;  // [re, im]

struct ConstellationEvent {
  std::string radio_id;
  std::string channel_id;
  std::vector<ConstellationPoint> points;     // before equalisation
  std::optional<float> evm;
  std::vector<ConstellationPoint> eq_points;  // after equalisation
  std::optional<float> eq_evm;
  bool operator==(const ConstellationEvent&) const = default;
};

using EngineEventVariant =
    std::variant<WaterfallEvent, FrameEvent, DataEvent, AudioEvent, RadioStatusEvent, WriterErrorEvent,
                 IqRecordingEvent, TcpSinkStatusEvent, ProcessStatsEvent, RxQualityEvent, ConstellationEvent>;

// The eleven variants in their fixed order.
struct EngineEvent : EngineEventVariant {
  using EngineEventVariant::EngineEventVariant;
};

// The value of "type".
std::string_view event_type(const EngineEvent& e);

// The channel every producer sends on; sends never block, and with no receiver the event is dropped.
using EngineEventSender = Broadcast<EngineEvent>;
inline constexpr std::size_t kEngineEventCapacity = 16'384;

// The event's JSON object: "type" first, then the variant's keys in their fixed order; non-finite floats null;
// strings repaired to valid UTF-8; nothing computed, nothing thrown.
void write_json(json::Writer& w, const EngineEvent& e);
void write_json(json::Writer& w, const PlaybackStatus& p);
void write_json(json::Writer& w, const ChannelQuality& q);
// The compact text of one event (what a subscriber sends), appended to `out` so a subscriber reuses one buffer.
void append_event_json(std::string& out, const EngineEvent& e);
std::string event_json(const EngineEvent& e);

}  // namespace orvek::engine
