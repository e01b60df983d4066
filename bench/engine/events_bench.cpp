// Writing engine events as JSON text: a frame event (the bulk of the decoded traffic) and a 1024-bin waterfall
// row (one per IQ block), each beside the JSON kit's generic writer on the same content as a json::Value. A
// subscriber reuses one buffer, so every benchmark does too. Goals: at least 200 MB/s, a waterfall row in under
// 20 µs.

#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "base/json/value.h"
#include "base/json/write.h"
#include "engine/events.h"
#include "../common/frame_event.h"

namespace {

using namespace orvek;
using namespace orvek::engine;

using orvek::bench::frame_event;

EngineEvent waterfall_event() {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> db(-120.0f, -20.0f);
  WaterfallEvent e{"radio-1", 123'456, 280'000'000, 2'048'000, std::vector<float>(1024)};
  for (auto& b : e.bins) b = db(rng);
  return e;
}

// The same content as a generic value (keys then come out sorted, floats widened: the kit's own cost only).
json::Value as_value(const EngineEvent& e) {
  if (const auto* w = std::get_if<WaterfallEvent>(&e)) {
    json::Array bins;
    for (float b : w->bins) bins.push_back(json::Value(static_cast<double>(b)));
    return json::Value(json::Object{{"type", "waterfall"},
                                    {"radio_id", w->radio_id},
                                    {"seq", json::Value(w->seq)},
                                    {"center_hz", json::Value(w->center_hz)},
                                    {"span_hz", json::Value(std::uint64_t{w->span_hz})},
                                    {"bins", json::Value(std::move(bins))}});
  }
  const auto& f = std::get<FrameEvent>(e).rec;
  return json::Value(json::Object{
      {"type", "frame"},
      {"radio_id", "radio-1"},
      {"channel_id", "down-03"},
      {"rec", json::Value(json::Object{
                  {"ts", f.ts},
                  {"radio", f.radio},
                  {"ch", f.ch},
                  {"dir", "down"},
                  {"freq_hz", json::Value(f.freq_hz)},
                  {"si", json::Value(f.si)},
                  {"kind", "data"},
                  {"slot", json::Value(std::uint64_t{*f.slot})},
                  {"subframes", json::Array{json::Value(0), json::Value(0), json::Value(1)}},
                  {"midamble", json::Value(static_cast<double>(f.midamble))},
                  {"gridlock", json::Value(static_cast<double>(f.gridlock))},
                  {"amp_ratio", json::Value(static_cast<double>(f.amp_ratio))},
                  {"timing_off", json::Value(0)},
                  {"code_ok", json::Value(true)},
                  {"corrected", json::Value(2)},
                  {"fec_bits", json::Value(3)},
                  {"raw_hex", f.raw_hex},
                  {"payload_hex", f.payload_hex},
              })},
  });
}

const EngineEvent& event_of(int which) {
  static const EngineEvent frame = frame_event();
  static const EngineEvent waterfall = waterfall_event();
  return which == 0 ? frame : waterfall;
}

void BM_EventWriter(benchmark::State& state) {
  const EngineEvent& e = event_of(static_cast<int>(state.range(0)));
  std::string out;
  std::size_t bytes = 0;
  for (auto _ : state) {
    out.clear();
    append_event_json(out, e);
    bytes += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["bytes_per_event"] = static_cast<double>(out.size());
}

void BM_JsonKitWrite(benchmark::State& state) {
  const json::Value v = as_value(event_of(static_cast<int>(state.range(0))));
  std::string out;
  std::size_t bytes = 0;
  for (auto _ : state) {
    out.clear();
    json::write_compact(v, out);
    bytes += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

}  // namespace

// event 0: a frame event; event 1: a waterfall row of 1024 bins.
BENCHMARK(BM_EventWriter)->ArgName("event")->Arg(0)->Arg(1);
BENCHMARK(BM_JsonKitWrite)->ArgName("event")->Arg(0)->Arg(1);
