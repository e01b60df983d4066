// Full voice clean-up chain on 8000 samples/s speech-like audio, beside speexdsp's preprocessor on the same
// audio. items/s is samples per second of one core; divide by 8000 for voice channels per core.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "audio_dsp/denoise.h"

#ifdef ORVEK_HAVE_SPEEXDSP
#include <speex/speex_preprocess.h>
#endif

namespace {

using namespace orvek::audio_dsp;

// Two seconds: voiced syllables (150 Hz buzz with harmonics under a 4 Hz envelope) over light noise, with pauses.
const std::vector<std::int16_t>& audio() {
  // Built once on the first call, which both callers make before their timed loop. The fixed seed
  // gives the chain and the speexdsp peer the same samples.
  static const std::vector<std::int16_t> a = [] {
    std::vector<std::int16_t> v(16000);
    std::mt19937 rng(1);
    std::normal_distribution<double> noise(0.0, 0.003);
    for (std::size_t n = 0; n < v.size(); ++n) {
      const double t = double(n) / 8000.0;
      double s = 0;
      // Voiced for 0.5 s of every 0.8 s: over two seconds that is 0–0.5, 0.8–1.3 and 1.6–2.0 s,
      // with only noise between.
      if (std::fmod(t, 0.8) < 0.5)
        for (int h = 1; h <= 12; ++h) s += std::sin(2 * M_PI * 150 * h * t) / h;
      // The envelope swings between 0.2 and 1.0. Noise is added after it, so pauses are never
      // digital silence.
      s = 0.05 * s * (0.6 + 0.4 * std::sin(2 * M_PI * 4 * t)) + noise(rng);
      v[n] = static_cast<std::int16_t>(std::lround(std::clamp(s, -1.0, 1.0) * 32767));
    }
    return v;
  }();
  return a;
}

void run_chain(benchmark::State& state, const Params& p) {
  // One processor serves the whole run: setup stays untimed, and its state carries over when the
  // audio starts again.
  auto vp = new_voice_processor(p);
  const auto& in = audio();
  std::vector<std::int16_t> out(160);
  for (auto _ : state) {
    // 16,000 samples make exactly 100 blocks of 160 (20 ms). A length that is no multiple of 160
    // would push the last subspan out of range.
    for (std::size_t at = 0; at < in.size(); at += 160) {
      denoise_process(vp, std::span(in).subspan(at, 160), out);
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(in.size()));
  // Seconds of audio handled per second of CPU time: a pass over the 2 s in 1 ms gives 2,000
  // channels.
  state.counters["channels_per_core"] =
      benchmark::Counter(static_cast<double>(in.size()) / 8000.0 * double(state.iterations()),
                         benchmark::Counter::kIsRate);
}

void BM_VoiceChain_Default(benchmark::State& state) { run_chain(state, Params{}); }

void BM_VoiceChain_AllStages(benchmark::State& state) {
  Params p;
  p.noise_reduction = 60;
  p.high_cut_hz = 3400;
  p.presence_db = 4;
  p.compression = 50;
  p.fixed_gain_db = 3;
  run_chain(state, p);
}

BENCHMARK(BM_VoiceChain_Default);
BENCHMARK(BM_VoiceChain_AllStages);

#ifdef ORVEK_HAVE_SPEEXDSP
void BM_SpeexPreprocess_DenoiseAgc(benchmark::State& state) {
  SpeexPreprocessState* st = speex_preprocess_state_init(160, 8000);
  int on = 1;
  speex_preprocess_ctl(st, SPEEX_PREPROCESS_SET_DENOISE, &on);
  speex_preprocess_ctl(st, SPEEX_PREPROCESS_SET_AGC, &on);
  const auto& in = audio();
  std::vector<std::int16_t> frame(160);
  for (auto _ : state) {
    for (std::size_t at = 0; at < in.size(); at += 160) {
      // speexdsp writes its result over its input, so the shared audio is copied first; the copy
      // is part of the measured time.
      std::copy(in.begin() + at, in.begin() + at + 160, frame.begin());
      speex_preprocess_run(st, frame.data());
      benchmark::DoNotOptimize(frame.data());
    }
  }
  speex_preprocess_state_destroy(st);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(in.size()));
  // Same formula as in run_chain, so the two counters compare directly.
  state.counters["channels_per_core"] =
      benchmark::Counter(static_cast<double>(in.size()) / 8000.0 * double(state.iterations()),
                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SpeexPreprocess_DenoiseAgc);
#endif

}  // namespace
