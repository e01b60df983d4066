// The track mixer at 48 kHz stereo, 10 ms device buffers, with 1, 8 and 32 tracks of 8 kHz speech-like audio,
// beside libsamplerate (SRC_SINC_FASTEST) and speexdsp (quality 3) resampling the same input from 8 to 48 kHz.
// "per_track_frame" is the time per track and output frame, in seconds (goal: 20 ns or less).

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "audio_out/mix.h"

#ifdef ORVEK_HAVE_SAMPLERATE
#include <samplerate.h>
#endif
#ifdef ORVEK_HAVE_SPEEXDSP
#include <speex/speex_resampler.h>
#endif

namespace {

using namespace orvek::audio_out;

constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kFrames = 480;  // 10 ms
constexpr std::size_t kInPerBuffer = 80;

// Ten seconds of voiced syllables over light noise.
const std::vector<std::int16_t>& speech() {
  static const std::vector<std::int16_t> v = [] {
    std::vector<std::int16_t> a(kTrackCapacity);
    std::mt19937 rng(7);
    std::normal_distribution<double> noise(0.0, 0.01);
    for (std::size_t n = 0; n < a.size(); ++n) {
      const double t = double(n) / 8000.0;
      double s = 0;
      for (int h = 1; h <= 10; ++h) s += std::sin(2 * M_PI * 140 * h * t) / h;
      s = 0.2 * s * (0.6 + 0.4 * std::sin(2 * M_PI * 4 * t)) + noise(rng);
      a[n] = static_cast<std::int16_t>(std::lround(std::clamp(s, -1.0, 1.0) * 32767));
    }
    return a;
  }();
  return v;
}

void set_counters(benchmark::State& state, double tracks) {
  state.counters["per_track_frame"] = benchmark::Counter(
      double(kFrames) * tracks * double(state.iterations()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_RenderMix(benchmark::State& state) {
  const auto tracks = static_cast<std::size_t>(state.range(0));
  TrackMixer mixer;
  std::vector<std::string> names;
  for (std::size_t t = 0; t < tracks; ++t) names.push_back("ch" + std::to_string(t));
  TrackGains gains;
  for (std::size_t t = 0; t < tracks; ++t)
    gains[names[t]] = TrackMix{0.5f, t % 3 == 0 ? Pan::left : t % 3 == 1 ? Pan::both : Pan::right};
  mixer.set_gains(0.8f, gains);
  const auto fill = [&] {
    for (const auto& n : names) mixer.push_track_samples(n, speech());
  };
  fill();
  std::vector<float> out(kFrames * 2);
  // Skip the lead-in so every buffer interpolates every track.
  for (int i = 0; i < 10; ++i) mixer.render_mix(out, 2, kRate);
  std::size_t left = (kTrackCapacity - 1000) / kInPerBuffer;
  for (auto _ : state) {
    if (--left == 0) {
      state.PauseTiming();
      mixer.clear_all_tracks();
      fill();
      for (int i = 0; i < 10; ++i) mixer.render_mix(out, 2, kRate);
      left = (kTrackCapacity - 1000) / kInPerBuffer;
      state.ResumeTiming();
    }
    mixer.render_mix(out, 2, kRate);
    benchmark::DoNotOptimize(out.data());
  }
  set_counters(state, double(tracks));
}
BENCHMARK(BM_RenderMix)->Arg(1)->Arg(8)->Arg(32);

// What every buffer costs without any track: clearing, master gain and limiter; "per_frame" in seconds.
void BM_RenderMix_NoTracks(benchmark::State& state) {
  TrackMixer mixer;
  std::vector<float> out(kFrames * 2);
  for (auto _ : state) {
    mixer.render_mix(out, 2, kRate);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["per_frame"] = benchmark::Counter(double(kFrames) * double(state.iterations()),
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_RenderMix_NoTracks);

// One data callback of a 10 ms device period at 48 kHz stereo with 8 tracks playing: rendering under the lock
// plus conversion to the device's format (goal: 100 µs or less, 1 % of the period).
template <SampleFormat F>
void BM_OutputCallback_10ms_48kStereo_8Tracks(benchmark::State& state) {
  auto mixer = std::make_shared<TrackMixer>();
  const auto fill = [&] {
    for (int t = 0; t < 8; ++t) mixer->push_track_samples("ch" + std::to_string(t), speech());
  };
  fill();
  RenderState rs = make_render_state(mixer, 2, kRate);
  std::vector<sample_t<F>> dev(kFrames * 2);
  std::size_t left = (kTrackCapacity - 1000) / kInPerBuffer;
  for (auto _ : state) {
    if (--left == 0) {
      state.PauseTiming();
      mixer->clear_all_tracks();
      fill();
      left = (kTrackCapacity - 1000) / kInPerBuffer;
      state.ResumeTiming();
    }
    output_data_callback<F>(rs, dev);
    benchmark::DoNotOptimize(dev.data());
  }
  set_counters(state, 8.0);
}
BENCHMARK(BM_OutputCallback_10ms_48kStereo_8Tracks<SampleFormat::i16>)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OutputCallback_10ms_48kStereo_8Tracks<SampleFormat::f32>)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OutputCallback_10ms_48kStereo_8Tracks<SampleFormat::i32>)->Unit(benchmark::kMicrosecond);

std::vector<float> speech_float() {
  std::vector<float> f(speech().size());
  for (std::size_t i = 0; i < f.size(); ++i) f[i] = speech()[i] / 32768.0f;
  return f;
}

#ifdef ORVEK_HAVE_SAMPLERATE
// One track's worth: 80 input samples to 480 output frames per call, mono.
void BM_Peer_Libsamplerate_SincFastest(benchmark::State& state) {
  const auto in = speech_float();
  int err = 0;
  SRC_STATE* src = src_new(SRC_SINC_FASTEST, 1, &err);
  std::vector<float> out(kFrames + 64);
  std::size_t at = 0;
  for (auto _ : state) {
    SRC_DATA d{};
    d.data_in = in.data() + at;
    d.input_frames = kInPerBuffer;
    d.data_out = out.data();
    d.output_frames = static_cast<long>(out.size());
    d.src_ratio = 6.0;
    src_process(src, &d);
    benchmark::DoNotOptimize(out.data());
    at = (at + kInPerBuffer) % (in.size() - kInPerBuffer);
  }
  src_delete(src);
  set_counters(state, 1.0);
}
BENCHMARK(BM_Peer_Libsamplerate_SincFastest);
#endif

#ifdef ORVEK_HAVE_SPEEXDSP
void BM_Peer_Speexdsp_Quality3(benchmark::State& state) {
  const auto in = speech_float();
  int err = 0;
  SpeexResamplerState* st = speex_resampler_init(1, 8000, kRate, 3, &err);
  speex_resampler_skip_zeros(st);
  std::vector<float> out(kFrames + 64);
  std::size_t at = 0;
  for (auto _ : state) {
    spx_uint32_t in_len = kInPerBuffer, out_len = static_cast<spx_uint32_t>(out.size());
    speex_resampler_process_float(st, 0, in.data() + at, &in_len, out.data(), &out_len);
    benchmark::DoNotOptimize(out.data());
    at = (at + kInPerBuffer) % (in.size() - kInPerBuffer);
  }
  speex_resampler_destroy(st);
  set_counters(state, 1.0);
}
BENCHMARK(BM_Peer_Speexdsp_Quality3);
#endif

}  // namespace
