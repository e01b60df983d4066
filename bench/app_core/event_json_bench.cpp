// Engine events as the page's JSON text: a waterfall row of 4,096 bins, an audio piece of 320 samples and a frame
// event, each beside {fmt} formatting the same numbers with "{}" and RapidJSON's Writer writing the same object
// (its floats widened to double, as it has no f32 form). Goals: waterfall <= 100 us, frame <= 1 us, the float
// array within 1.5x of {fmt}.
//
// Arg 0: waterfall, 1: audio, 2: frame, 3: a waterfall row of 1,024 bins (goal under 20 us). "Writer" is the engine's writer into a reused buffer (what the pump's
// call runs); "PageText" is the whole write_engine_event_json call on the event the pump takes, shared with
// the broadcast channel's other receivers.
//
// Measured pinned to one core with interleaved repetitions, CPU time, as a ratio to the peers of the same run:
// bench/ratio.py build/release/bench/app_core/event_json_bench BM_PageText/event:3=BM_Fmt/event:3
// BM_PageText/event:0=BM_Fmt/event:0 --key cpu_time

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "app_core/events.h"
#include "engine/events.h"
#include "../common/frame_event.h"

namespace {

using namespace orvek;
using namespace orvek::engine;

EngineEvent waterfall_event(std::size_t bins) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> db(-120.0f, -20.0f);
  WaterfallEvent e{"radio-1", 123'456, 280'000'000, 2'048'000, std::vector<float>(bins)};
  for (auto& b : e.bins) b = db(rng);
  return e;
}

EngineEvent audio_event() {
  std::mt19937 rng(13);
  std::normal_distribution<float> speech(0.0f, 4000.0f);
  AudioEvent e{"radio-1", "voice-02", std::vector<std::int16_t>(320), 4711};
  for (auto& s : e.samples) s = static_cast<std::int16_t>(std::clamp(speech(rng), -32768.0f, 32767.0f));
  return e;
}

using orvek::bench::frame_event;

const EngineEvent& event_of(std::int64_t which) {
  static const EngineEvent events[] = {waterfall_event(4096), audio_event(), frame_event(), waterfall_event(1024)};
  return events[which];
}

void finish(benchmark::State& state, std::size_t bytes, std::size_t last) {
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["bytes_per_event"] = static_cast<double>(last);
}

void BM_Writer(benchmark::State& state) {
  const EngineEvent& e = event_of(state.range(0));
  std::string out;
  std::size_t bytes = 0;
  for (auto _ : state) {
    out.clear();
    append_event_json(out, e);
    bytes += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  finish(state, bytes, out.size());
}

void BM_PageText(benchmark::State& state) {
  const EngineEvent& e = event_of(state.range(0));
  std::size_t bytes = 0;
  std::size_t last = 0;
  for (auto _ : state) {
    auto text = app::write_engine_event_json(e);
    last = text->size();
    bytes += last;
    benchmark::DoNotOptimize(text->data());
  }
  finish(state, bytes, last);
}

// {fmt} "{}" on the same values, joined by commas the way the array is; the frame as one format call with its
// keys in the string.
void BM_Fmt(benchmark::State& state) {
  const EngineEvent& e = event_of(state.range(0));
  fmt::memory_buffer out;
  std::size_t bytes = 0;
  for (auto _ : state) {
    out.clear();
    auto it = std::back_inserter(out);
    if (const auto* w = std::get_if<WaterfallEvent>(&e)) {
      for (const float b : w->bins) it = fmt::format_to(it, "{},", b);
    } else if (const auto* a = std::get_if<AudioEvent>(&e)) {
      for (const std::int16_t s : a->samples) it = fmt::format_to(it, "{},", s);
    } else {
      const auto& f = std::get<FrameEvent>(e);
      const auto& r = f.rec;
      fmt::format_to(it,
                     R"({{"type":"frame","radio_id":"{}","channel_id":"{}","rec":{{"ts":"{}","radio":"{}",)"
                     R"("ch":"{}","dir":"down","freq_hz":{},"si":{},"kind":"data","slot":{},)"
                     R"("subframes":[{},{},{}],"midamble":{},"gridlock":{},"amp_ratio":{},"timing_off":{},)"
                     R"("code_ok":{},"corrected":{},"fec_bits":{},"raw_hex":"{}","payload_hex":"{}"}}}})",
                     f.radio_id, f.channel_id, r.ts, r.radio, r.ch, r.freq_hz, r.si, *r.slot, r.subframes[0],
                     r.subframes[1], r.subframes[2], r.midamble, r.gridlock, r.amp_ratio, r.timing_off, r.code_ok,
                     r.corrected, *r.fec_bits, r.raw_hex, r.payload_hex);
    }
    bytes += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  finish(state, bytes, out.size());
}

void BM_RapidJson(benchmark::State& state) {
  const EngineEvent& e = event_of(state.range(0));
  rapidjson::StringBuffer out;
  std::size_t bytes = 0;
  for (auto _ : state) {
    out.Clear();
    rapidjson::Writer<rapidjson::StringBuffer> w(out);
    w.StartObject();
    if (const auto* wf = std::get_if<WaterfallEvent>(&e)) {
      w.Key("type");
      w.String("waterfall");
      w.Key("radio_id");
      w.String(wf->radio_id.data(), static_cast<rapidjson::SizeType>(wf->radio_id.size()));
      w.Key("seq");
      w.Uint64(wf->seq);
      w.Key("center_hz");
      w.Uint64(wf->center_hz);
      w.Key("span_hz");
      w.Uint(wf->span_hz);
      w.Key("bins");
      w.StartArray();
      for (const float b : wf->bins) w.Double(b);
      w.EndArray();
    } else if (const auto* a = std::get_if<AudioEvent>(&e)) {
      w.Key("type");
      w.String("audio");
      w.Key("radio_id");
      w.String(a->radio_id.data(), static_cast<rapidjson::SizeType>(a->radio_id.size()));
      w.Key("channel_id");
      w.String(a->channel_id.data(), static_cast<rapidjson::SizeType>(a->channel_id.size()));
      w.Key("seq");
      w.Uint64(a->sequence);
      w.Key("pcm");
      w.StartArray();
      for (const std::int16_t s : a->samples) w.Int(s);
      w.EndArray();
    } else {
      const auto& f = std::get<FrameEvent>(e);
      const auto& r = f.rec;
      const auto str = [&w](const std::string& s) {
        w.String(s.data(), static_cast<rapidjson::SizeType>(s.size()));
      };
      w.Key("type");
      w.String("frame");
      w.Key("radio_id");
      str(f.radio_id);
      w.Key("channel_id");
      str(f.channel_id);
      w.Key("rec");
      w.StartObject();
      w.Key("ts");
      str(r.ts);
      w.Key("radio");
      str(r.radio);
      w.Key("ch");
      str(r.ch);
      w.Key("dir");
      w.String("down");
      w.Key("freq_hz");
      w.Uint64(r.freq_hz);
      w.Key("si");
      w.Uint64(r.si);
      w.Key("kind");
      w.String("data");
      w.Key("slot");
      w.Uint(*r.slot);
      w.Key("subframes");
      w.StartArray();
      for (const auto s : r.subframes) w.Uint(s);
      w.EndArray();
      w.Key("midamble");
      w.Double(r.midamble);
      w.Key("gridlock");
      w.Double(r.gridlock);
      w.Key("amp_ratio");
      w.Double(r.amp_ratio);
      w.Key("timing_off");
      w.Int(r.timing_off);
      w.Key("code_ok");
      w.Bool(r.code_ok);
      w.Key("corrected");
      w.Uint(r.corrected);
      w.Key("fec_bits");
      w.Uint(*r.fec_bits);
      w.Key("raw_hex");
      str(r.raw_hex);
      w.Key("payload_hex");
      str(r.payload_hex);
      w.EndObject();
    }
    w.EndObject();
    bytes += out.GetSize();
    benchmark::DoNotOptimize(out.GetString());
  }
  finish(state, bytes, out.GetSize());
}

}  // namespace

BENCHMARK(BM_Writer)->ArgName("event")->Arg(0)->Arg(1)->Arg(2)->Arg(3);
BENCHMARK(BM_PageText)->ArgName("event")->Arg(0)->Arg(1)->Arg(2)->Arg(3);
BENCHMARK(BM_Fmt)->ArgName("event")->Arg(0)->Arg(1)->Arg(2)->Arg(3);
BENCHMARK(BM_RapidJson)->ArgName("event")->Arg(0)->Arg(1)->Arg(2)->Arg(3);
