// One tuning preview call as the page sends it at most: 8,000 samples of speech-like input and the 256-sample
// tail ("last"), on a kept session with noise reduction and compression on. The desktop runs the call on its main
// thread, so the goal is a quarter of a 60 Hz frame: <= 4 ms. "FirstChunk" also builds the session's chain.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "app_core/tuning.h"

namespace {

using namespace orvek;

std::vector<std::int16_t> speech(std::size_t n) {
  std::vector<std::int16_t> out(n);
  std::uint32_t seed = 5;
  for (std::size_t i = 0; i < n; ++i) {
    seed = seed * 1664525u + 1013904223u;
    const double env = 0.5 + 0.5 * std::sin(2 * M_PI * 3.0 * static_cast<double>(i) / 8000);
    out[i] = static_cast<std::int16_t>(6000 * env * std::sin(2 * M_PI * 440.0 * static_cast<double>(i) / 8000) +
                                       static_cast<double>(static_cast<std::int32_t>(seed >> 20) - 2048));
  }
  return out;
}

std::shared_ptr<app::AppState> tuned_state() {
  auto store = engine::load_voice_tuning(std::nullopt);
  audio_dsp::Params p;
  p.noise_reduction = 60;
  p.compression = 40;
  p.presence_db = 3;
  (void)app::tuning::set_voice_tuning(*store, p);
  app::AppStateParts parts;
  parts.presets = config::PresetList{};
  parts.voice_tuning = store;
  return std::make_shared<app::AppState>(std::move(parts));
}

app::PreviewRequest request(const std::vector<std::int16_t>& pcm, bool reset) {
  app::PreviewRequest r;
  r.session = "tuning-panel";
  r.channel = "下り 音声";
  r.pcm = pcm;
  r.reset = reset;
  r.last = true;
  return r;
}

void BM_Preview8000WithTail(benchmark::State& st) {
  auto state = tuned_state();
  const auto pcm = speech(app::tuning::kMaxPreviewSamples);
  (void)app::tuning::preview(*state, request(pcm, true));
  for (auto _ : st) {
    st.PauseTiming();
    app::PreviewRequest r = request(pcm, false);  // the copy of the samples is the caller's, not the call's
    st.ResumeTiming();
    auto out = app::tuning::preview(*state, std::move(r));
    benchmark::DoNotOptimize(out);
  }
  st.SetItemsProcessed(st.iterations() * static_cast<std::int64_t>(pcm.size() + app::tuning::kPreviewTailSamples));
}
BENCHMARK(BM_Preview8000WithTail)->Unit(benchmark::kMillisecond);

void BM_Preview8000WithTail_FirstChunk(benchmark::State& st) {
  auto state = tuned_state();
  const auto pcm = speech(app::tuning::kMaxPreviewSamples);
  for (auto _ : st) {
    st.PauseTiming();
    app::PreviewRequest r = request(pcm, true);
    st.ResumeTiming();
    auto out = app::tuning::preview(*state, std::move(r));
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_Preview8000WithTail_FirstChunk)->Unit(benchmark::kMillisecond);

}  // namespace
