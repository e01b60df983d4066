/*
 * Turns engine events into compact JSON text. `append_event_json` puts a writer on the caller's
 * string, and `write_json` opens the object, takes the "type" value from the `TypeName` visitor,
 * lets the `Fields` visitor add the variant's own keys and closes the object. A variant added to
 * `EngineEvent` needs an overload in both visitors, or the `std::visit` calls do not compile.
 */
#include "engine/events.h"

#include "engine/json_text.h"

namespace orvek::engine {

std::string_view to_string(IqTrigger t) {
  switch (t) {
    case IqTrigger::Manual: return "manual";
    case IqTrigger::Voice: return "voice";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast. The switch has no
  // default, so a compiler that checks enums can point out an enumerator without a case.
  return "manual";
}

namespace {

// The returned views point at string literals, so they stay valid after the event is gone.
struct TypeName {
  std::string_view operator()(const WaterfallEvent&) const { return "waterfall"; }
  std::string_view operator()(const FrameEvent&) const { return "frame"; }
  std::string_view operator()(const DataEvent&) const { return "data"; }
  std::string_view operator()(const AudioEvent&) const { return "audio"; }
  std::string_view operator()(const RadioStatusEvent&) const { return "radio_status"; }
  std::string_view operator()(const WriterErrorEvent&) const { return "writer_error"; }
  std::string_view operator()(const IqRecordingEvent&) const { return "iq_recording"; }
  std::string_view operator()(const TcpSinkStatusEvent&) const { return "tcp_sink_status"; }
  std::string_view operator()(const ProcessStatsEvent&) const { return "process_stats"; }
  std::string_view operator()(const RxQualityEvent&) const { return "rx_quality"; }
  std::string_view operator()(const ConstellationEvent&) const { return "constellation"; }
};

// A missing value becomes null, so the key written just before still gets a value; a present but
// empty string is written as text.
void optional_text(json::Writer& w, const std::optional<std::string>& s) {
  if (s) write_text(w, *s);
  else w.null();
}

// Null can mean two things to the reader: no value, or a value that was not finite.
void optional_f32(json::Writer& w, const std::optional<float>& v) {
  if (v) w.f32(*v);
  else w.null();
}

// Each point is an inner array of two numbers, so three points give three pairs in one outer
// array. No points give an empty array, not null.
void points(json::Writer& w, const std::vector<ConstellationPoint>& ps) {
  w.begin_array();
  for (const auto& p : ps) {
    w.begin_array();
    w.f32(p[0]);
    w.f32(p[1]);
    w.end_array();
  }
  w.end_array();
}

// The fields after "type", in each variant's order.
struct Fields {
  // The writer already has the event's object open; the overloads add keys to it and must leave
  // closing it to `write_json`.
  json::Writer& w;

  void radio(const std::string& id) const {
    w.key("radio_id");
    write_text(w, id);
  }
  void radio_channel(const std::string& radio_id, const std::string& channel_id) const {
    radio(radio_id);
    w.key("channel_id");
    write_text(w, channel_id);
  }

  void operator()(const WaterfallEvent& e) const {
    radio(e.radio_id);
    w.key("seq");
    w.u64(e.seq);
    w.key("center_hz");
    w.u64(e.center_hz);
    w.key("span_hz");
    w.u64(e.span_hz);
    w.key("bins");
    w.f32_array(e.bins);
  }
  void operator()(const FrameEvent& e) const {
    radio_channel(e.radio_id, e.channel_id);
    w.key("rec");
    write_json(w, e.rec);
  }
  void operator()(const DataEvent& e) const {
    radio_channel(e.radio_id, e.channel_id);
    w.key("rec");
    write_json(w, e.rec);
  }
  void operator()(const AudioEvent& e) const {
    radio_channel(e.radio_id, e.channel_id);
    w.key("seq");
    w.u64(e.sequence);
    w.key("pcm");
    w.begin_array();
    // Samples go out as signed integers from -32768 to 32767, one array element each.
    for (const std::int16_t s : e.samples) w.i64(s);
    w.end_array();
  }
  void operator()(const RadioStatusEvent& e) const {
    radio(e.radio_id);
    w.key("state");
    write_json(w, e.state);
    w.key("queue_fill");
    w.f32(e.queue_fill);
    w.key("dropped");
    w.u64(e.dropped);
    w.key("overflow");
    w.u64(e.overflow);
    w.key("playback");
    if (e.playback) write_json(w, *e.playback);
    else w.null();
  }
  void operator()(const WriterErrorEvent& e) const {
    w.key("path");
    write_text(w, e.path);
    w.key("message");
    write_text(w, e.message);
  }
  void operator()(const IqRecordingEvent& e) const {
    radio(e.radio_id);
    w.key("recording");
    w.boolean(e.recording);
    w.key("trigger");
    // The trigger names are fixed literals and go through `string`; ids, paths and messages, whose
    // content is not fixed here, go through `write_text`.
    if (e.trigger) w.string(to_string(*e.trigger));
    else w.null();
    w.key("path");
    optional_text(w, e.path);
    w.key("bytes");
    w.u64(e.bytes);
    w.key("dropped_chunks");
    w.u64(e.dropped_chunks);
  }
  void operator()(const TcpSinkStatusEvent& e) const {
    w.key("target");
    write_text(w, e.target);
    w.key("connected");
    w.boolean(e.connected);
    w.key("last_error");
    optional_text(w, e.last_error);
    w.key("dropped");
    w.u64(e.dropped);
  }
  void operator()(const ProcessStatsEvent& e) const {
    w.key("cpu_percent");
    w.f32(e.cpu_percent);
    w.key("cores");
    w.u64(e.cores);
  }
  void operator()(const RxQualityEvent& e) const {
    radio(e.radio_id);
    w.key("channels");
    w.begin_array();
    for (const auto& q : e.channels) write_json(w, q);
    w.end_array();
    // The key is written inside the test because a key with no value after it would break the
    // object. The other optional fields write their key first and then null.
    if (e.input) {
      w.key("input");
      write_json(w, *e.input);
    }
  }
  void operator()(const ConstellationEvent& e) const {
    radio_channel(e.radio_id, e.channel_id);
    w.key("points");
    points(w, e.points);
    w.key("evm");
    optional_f32(w, e.evm);
    w.key("eq_points");
    points(w, e.eq_points);
    w.key("eq_evm");
    optional_f32(w, e.eq_evm);
  }
};

}  // namespace

// `EngineEvent` derives from std::variant, and std::visit works on that base.
std::string_view event_type(const EngineEvent& e) { return std::visit(TypeName{}, e); }

// Opens an object of its own, so it belongs where a value is expected, such as right after a key.
void write_json(json::Writer& w, const PlaybackStatus& p) {
  w.begin_object();
  w.key("pos");
  w.u64(p.pos);
  w.key("total");
  w.u64(p.total);
  w.key("sample_rate");
  w.f64(p.sample_rate);
  w.key("speed");
  w.f32(p.speed);
  w.key("paused");
  w.boolean(p.paused);
  w.key("ended");
  w.boolean(p.ended);
  w.key("started_utc");
  optional_text(w, p.started_utc);
  w.end_object();
}

void write_json(json::Writer& w, const ChannelQuality& q) {
  w.begin_object();
  w.key("ch");
  write_text(w, q.ch);
  w.key("expected");
  w.u64(q.expected);
  w.key("verified");
  w.u64(q.verified);
  w.key("frames");
  w.u64(q.frames);
  w.key("sync_full");
  w.u64(q.sync_full);
  w.end_object();
}

void write_json(json::Writer& w, const EngineEvent& e) {
  w.begin_object();
  w.key("type");
  w.string(event_type(e));
  std::visit(Fields{w}, e);
  w.end_object();
}

// Does not clear `out`: a subscriber that reuses its buffer must empty it between events, or the
// objects run together.
void append_event_json(std::string& out, const EngineEvent& e) {
  json::Writer w(out);
  write_json(w, e);
}

// Builds a new string on each call; `append_event_json` can keep using the capacity of the
// caller's buffer.
std::string event_json(const EngineEvent& e) {
  std::string out;
  append_event_json(out, e);
  return out;
}

}  // namespace orvek::engine
