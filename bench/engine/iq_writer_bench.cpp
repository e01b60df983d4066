// The IQ writer's throughput: one recording of 128 MiB in 512 KiB chunks (a 2.048 MS/s receiver's blocks are
// 512 KiB), side file included, beside dd writing as much with bs=1M to the same folder. Goal: at least 80 % of
// dd, and at least 10 times the 4.1 MB/s of a 2.048 MS/s receiver.
//
// Beside them the reader's conversion of a block of samples to bytes.
//
// The folder is ORVEK_BENCH_DIR, else the current folder (so a run measures the disk the recordings go to).

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <complex>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/clock.h"
#include "engine/iq_writer.h"

namespace {

using namespace orvek;
using namespace orvek::engine;
namespace fs = std::filesystem;

constexpr std::size_t kChunk = 512 * 1024;
constexpr std::size_t kChunks = 256;  // 128 MiB

fs::path bench_dir() {
  const char* d = std::getenv("ORVEK_BENCH_DIR");
  std::string pattern = (fs::path(d ? d : ".") / "orvek-iq-bench-XXXXXX").string();
  return ::mkdtemp(pattern.data());
}

void BM_IqWriter_512KiB(benchmark::State& st) {
  const fs::path dir = bench_dir();
  config::RadioConfig radio;
  radio.id = "b";
  radio.label = "bench";
  radio.gain = config::GainConfig{config::GainConfig::None{}};
  auto clock = std::make_shared<ManualClock>();
  const std::vector<std::uint8_t> chunk(kChunk, 0x80);
  for (auto _ : st) {
    st.PauseTiming();
    fs::remove_all(dir / "iq");
    IqWriterState state =
        iq_writer_state(iq_recording_info(radio, 158e6, 2.048e6), dir, system_recording_fs(), nullptr,
                        std::make_shared<std::atomic<bool>>(true), clock, std::make_shared<IqRecordingShared>());
    std::vector<IqWriterMessage> messages;
    messages.reserve(kChunks);
    for (std::size_t i = 0; i < kChunks; ++i) messages.push_back(IqWriterMessage{IqWriterMessage::Chunk{chunk, 0, true}});
    st.ResumeTiming();
    handle_iq_message(state, IqWriterMessage{IqWriterMessage::Start{}});
    for (auto& m : messages) handle_iq_message(state, std::move(m));
    if (st.range(0) == 0) st.PauseTiming();  // the data alone, as dd writes it
    handle_iq_message(state, IqWriterMessage{IqWriterMessage::Stop{}});
    if (st.range(0) == 0) st.ResumeTiming();
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * kChunk * kChunks));
  fs::remove_all(dir);
}
// Argument 1: the Stop with its side file (replaced atomically, so synced to disk) is timed too.
BENCHMARK(BM_IqWriter_512KiB)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// The peer: dd with 1 MiB blocks, as much data, into the same kind of folder (its start-up included: a few ms).
void BM_dd_1MiB(benchmark::State& st) {
  const fs::path dir = bench_dir();
  const std::string cmd = fmt::format("dd if=/dev/zero of='{}' bs=1M count={} status=none", (dir / "dd.cu8").string(),
                                      kChunk * kChunks / (1024 * 1024));
  for (auto _ : st) {
    st.PauseTiming();
    fs::remove(dir / "dd.cu8");
    st.ResumeTiming();
    if (std::system(cmd.c_str()) != 0) {
      st.SkipWithError("dd failed");
      break;
    }
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * kChunk * kChunks));
  fs::remove_all(dir);
}
BENCHMARK(BM_dd_1MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// The reader's conversion of one 262,144-sample block to `.cu8` bytes, into a buffer it reuses.
void BM_Cu8Bytes_262144(benchmark::State& st) {
  std::vector<std::complex<float>> block(262'144);
  for (std::size_t i = 0; i < block.size(); ++i)
    block[i] = {static_cast<float>(i % 255) / 127.5f - 1.0f, static_cast<float>((i * 7) % 255) / 127.5f - 1.0f};
  std::vector<std::uint8_t> out;
  out.reserve(2 * block.size());
  for (auto _ : st) {
    out.clear();
    append_cu8_bytes(out, block);
    benchmark::DoNotOptimize(out.data());
  }
  st.SetItemsProcessed(static_cast<std::int64_t>(st.iterations() * block.size()));
}
BENCHMARK(BM_Cu8Bytes_262144)->Unit(benchmark::kMicrosecond);

}  // namespace
