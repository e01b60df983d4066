// The reader's IQ recording: the `.cu8` conversion of one 262,144-sample block beside VOLK's
// volk_32f_s32f_convert_8i on the same 524,288 floats (scale, round, clamp to 8 bits: the same work, signed), and
// the recorder's cost per block while idle, while it keeps a pre-roll and while it records.

#include <complex>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <volk/volk.h>

#include "engine/iq_recorder.h"
#include "engine/iq_writer.h"

namespace {

using orvek::engine::IqRecorder;
using orvek::engine::IqRecorderSetup;

constexpr std::size_t kSamples = 262144;

struct Block {
  Block()
      : data(static_cast<std::complex<float>*>(
            volk_malloc(kSamples * sizeof(std::complex<float>), volk_get_alignment()))) {
    std::mt19937 rng(7);
    std::normal_distribution<float> d(0.0f, 0.3f);
    for (std::size_t i = 0; i < kSamples; ++i) data[i] = {d(rng), d(rng)};
  }
  ~Block() { volk_free(data); }
  std::span<const std::complex<float>> span() const { return {data, kSamples}; }
  std::complex<float>* data;
};

// As the recorder converts: a fresh vector per block, which becomes the chunk.
void BM_Cu8Bytes_FreshVector_262144(benchmark::State& st) {
  Block b;
  for (auto _ : st) {
    std::vector<std::uint8_t> out;
    orvek::engine::append_cu8_bytes(out, b.span());
    benchmark::DoNotOptimize(out.data());
  }
  st.SetItemsProcessed(static_cast<std::int64_t>(st.iterations() * kSamples));
}
BENCHMARK(BM_Cu8Bytes_FreshVector_262144)->Unit(benchmark::kMicrosecond);

// Each conversion the processor has (0 plain, 1 AVX, 2 AVX-512), into a reused buffer.
void BM_Cu8Bytes_Kernel_262144(benchmark::State& st) {
  const auto kernels = orvek::engine::cu8_kernels();
  if (static_cast<std::size_t>(st.range(0)) >= kernels.size()) {
    st.SkipWithError("not on this processor");
    return;
  }
  const auto kernel = kernels[static_cast<std::size_t>(st.range(0))];
  Block b;
  std::vector<std::uint8_t> out;
  out.reserve(2 * kSamples);
  for (auto _ : st) {
    out.clear();
    orvek::engine::append_cu8_bytes(out, b.span(), kernel);
    benchmark::DoNotOptimize(out.data());
  }
  st.SetLabel(std::string(orvek::engine::to_string(kernel)));
  st.SetItemsProcessed(static_cast<std::int64_t>(st.iterations() * kSamples));
}
BENCHMARK(BM_Cu8Bytes_Kernel_262144)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

void BM_volk_32f_s32f_convert_8i_524288(benchmark::State& st) {
  Block b;
  auto* out = static_cast<std::int8_t*>(volk_malloc(2 * kSamples, volk_get_alignment()));
  const auto* x = reinterpret_cast<const float*>(b.data);
  for (auto _ : st) {
    volk_32f_s32f_convert_8i(out, x, 127.5f, 2 * kSamples);
    benchmark::DoNotOptimize(out);
  }
  volk_free(out);
  st.SetItemsProcessed(static_cast<std::int64_t>(st.iterations() * kSamples));
}
BENCHMARK(BM_volk_32f_s32f_convert_8i_524288)->Unit(benchmark::kMicrosecond);

// A writer that takes everything and writes nothing, so the reader's own cost is measured.
class NullFs final : public orvek::engine::RecordingFs {
  class File final : public orvek::engine::RecordingFile {
   public:
    orvek::engine::RecordingFsResult<> write_all(std::span<const std::uint8_t>) override { return {}; }
    orvek::engine::RecordingFsResult<> flush() override { return {}; }
    orvek::engine::RecordingFsResult<std::uint64_t> length() override { return 0; }
  };

 public:
  orvek::engine::RecordingFsResult<> create_dir_all(const std::filesystem::path&) override { return {}; }
  orvek::engine::RecordingFsResult<std::unique_ptr<orvek::engine::RecordingFile>> create_new_file(
      const std::filesystem::path&) override {
    return std::make_unique<File>();
  }
  orvek::engine::RecordingFsResult<> write_whole_file(const std::filesystem::path&, std::string_view) override {
    return {};
  }
};

// 0: nothing to record; 1: a pre-roll kept (voice recording on, no voice); 2: a manual recording.
void BM_RecordBlock_262144(benchmark::State& st) {
  Block b;
  IqRecorderSetup setup;
  setup.info.radio_id = "bench";
  setup.info.sample_rate = 2'048'000;
  setup.sizes = orvek::engine::iq_recorder_sizes(2'048'000);
  setup.output_dir = "/nonexistent-bench-output";
  setup.iq_on_voice = st.range(0) == 1;
  setup.manual = std::make_shared<std::atomic<bool>>(st.range(0) == 2);
  setup.fs = std::make_shared<NullFs>();
  IqRecorder rec(std::move(setup));
  for (auto _ : st) rec.record_block(b.span());
  st.SetItemsProcessed(static_cast<std::int64_t>(st.iterations() * kSamples));
  st.counters["dropped_chunks"] = static_cast<double>(rec.dropped_chunks());
}
BENCHMARK(BM_RecordBlock_262144)->ArgName("mode")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

}  // namespace
