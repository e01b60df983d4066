// The output recorder: `write_outputs` of a typical block (3 frames, 1 message, to the channel's frames and events
// files on a local folder, events published to one subscriber) without voice and with 1,024 samples of voice
// (the WAV append with its header and the clean-up chain); and the WAV append with its header rewrite alone,
// beside libsndfile writing the same block with `sf_write_short` and updating its header with
// SFC_UPDATE_HEADER_NOW. Goals: `write_outputs` without voice within 30 µs, the WAV append within 1.5× of
// libsndfile's.

#include <benchmark/benchmark.h>
#include <sndfile.h>
#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/output_recorder.h"
#include "../common/frame_event.h"

namespace {

using namespace orvek;
using namespace orvek::engine;
namespace fs = std::filesystem;

constexpr std::size_t kVoice = 1024;
// Files grow by 2 KiB per block; a fixed count keeps them small.
constexpr benchmark::IterationCount kBlocks = 20'000;

struct Folder {
  Folder() {
    char pattern[] = "/tmp/orvek-recorder-bench-XXXXXX";
    path = ::mkdtemp(pattern);
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

std::vector<std::int16_t> speech() {
  std::vector<std::int16_t> v(kVoice);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::int16_t>(8000.0 * std::sin(0.07 * static_cast<double>(i)));
  return v;
}

ChannelOutput block(bool voice) {
  ChannelOutput out;
  for (int i = 0; i < 3; ++i) out.frames.push_back(bench::frame_record());
  DataRecord r;
  r.ts = "2024-05-01T12:34:56.789+09:00";
  r.radio = "radio-1";
  r.ch = "down-03";
  r.kind = "call";
  r.summary = "1234M 無線 4321";
  r.detail = json::Value(json::Object{{"radio", json::Value(std::uint64_t{4321})}, {"train", json::Value("1234M")}});
  out.data.push_back(std::move(r));
  out.slots_elapsed = 50;
  if (voice) out.pcm = speech();
  return out;
}

void write_outputs_block(benchmark::State& st, bool voice) {
  Folder folder;
  EngineEventSender events(kEngineEventCapacity);
  auto rx = events.subscribe();
  auto clock = std::make_shared<SystemClock>();
  config::OutputConfig output;
  output.dir = folder.path;
  DecodeState s{SessionShared("radio-1", events)};
  s.radio_id = "radio-1";
  s.clock = clock;
  s.voice.radio_id = "radio-1";
  s.voice.clock = clock;
  s.voice.store = std::make_shared<VoiceTuningStore>();
  s.voice.sink = [ev = events](AudioEvent&& e) mutable { (void)ev.send(EngineEvent{std::move(e)}); };
  s.last_voice = std::make_shared<std::atomic<std::uint64_t>>(0);
  s.sample_rate = 2'048'000.0;
  s.quality.emplace("down-03", QualityCounters{14});
  s.stats = make_reception_stats("radio-1", output, clock);
  RecorderSteps recorder(output, clock, std::make_shared<TcpSinkSlot>());
  const ChannelOutput model = block(voice);
  for (auto _ : st) {
    ChannelOutput out = model;
    recorder.write_outputs(s, "down-03", "試験 下り データ", out);
    while (rx.try_recv()) {
    }
  }
}

void BM_WriteOutputs_3Frames1Record(benchmark::State& st) { write_outputs_block(st, false); }
void BM_WriteOutputs_3Frames1Record1024Voice(benchmark::State& st) { write_outputs_block(st, true); }
// What a copy of the block costs by itself (the benchmarks above copy it each time, since the call consumes it).
void BM_CopyBlock(benchmark::State& st) {
  const ChannelOutput model = block(true);
  for (auto _ : st) {
    ChannelOutput out = model;
    benchmark::DoNotOptimize(out);
  }
}

void BM_WavAppend_1024(benchmark::State& st) {
  Folder folder;
  auto clock = std::make_shared<SystemClock>();
  WavRecorder wav(folder.path, true, 3, clock);
  const auto samples = speech();
  for (auto _ : st)
    if (wav.append_voice("試験", samples)) st.SkipWithError("append failed");
}

void BM_Sndfile_WriteShortUpdateHeader_1024(benchmark::State& st) {
  Folder folder;
  SF_INFO info{};
  info.samplerate = 8000;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open((folder.path / "peer.wav").c_str(), SFM_WRITE, &info);
  if (!f) {
    st.SkipWithError("sf_open failed");
    return;
  }
  const auto samples = speech();
  for (auto _ : st) {
    if (sf_write_short(f, samples.data(), static_cast<sf_count_t>(samples.size())) !=
        static_cast<sf_count_t>(samples.size()))
      st.SkipWithError("sf_write_short failed");
    sf_command(f, SFC_UPDATE_HEADER_NOW, nullptr, 0);
  }
  sf_close(f);
}

}  // namespace

BENCHMARK(BM_WriteOutputs_3Frames1Record)->Iterations(kBlocks);
BENCHMARK(BM_WriteOutputs_3Frames1Record1024Voice)->Iterations(kBlocks);
BENCHMARK(BM_CopyBlock);
BENCHMARK(BM_WavAppend_1024)->Iterations(kBlocks);
BENCHMARK(BM_Sndfile_WriteShortUpdateHeader_1024)->Iterations(kBlocks);
