// The HackRF source as fast as it goes: transfers of the board's size pushed into the transfer queue as libhackrf's
// callback pushes them, read, measured, converted to the wanted rate and cut into blocks. Items are the board's
// samples per second on one core.

#include <benchmark/benchmark.h>

#include <random>

#include "base/clock.h"
#include "base/log.h"
#include "sdr/fake/hackrf_fake.h"
#include "sdr/hackrf.h"

namespace orvek::sdr {
namespace {

constexpr std::size_t kTransferBytes = 262144;  // libhackrf's transfer size

void BM_HackRfSource(benchmark::State& state, std::uint32_t wanted_rate) {
  log::set_console(log::Console::None);  // the opening's log line
  FakeHackRfLayer layer;
  FakeHackRfBoard board;
  board.listed = {1, "HackRF One / HackRF Pro"};
  board.slot_bytes = kTransferBytes;
  board.queue_slots = 40;
  std::mt19937 rng(3);
  std::normal_distribution<float> g(0.0f, 30.0f);
  std::vector<std::uint8_t> transfer(kTransferBytes);
  for (auto& b : transfer)
    b = static_cast<std::uint8_t>(static_cast<std::int8_t>(std::clamp(g(rng), -128.0f, 127.0f)));
  board.events.push_back({FakeHackRfEvent::Deliver{{transfer}, UINT64_MAX}});
  layer.boards.push_back(std::move(board));

  HackRfOpenParams p;
  p.serial = "1";
  p.center_hz = 146'000'000;
  p.sample_rate = wanted_rate;
  FakeMonotonicClock clock;
  auto src = open_hackrf(p, layer, clock);
  if (!src) {
    state.SkipWithError(src.error().message.c_str());
    return;
  }
  IqBlock block;
  block.reserve(kBlockSamples);
  const std::uint64_t before = (*src)->counters().converted;
  for (auto _ : state) {
    auto r = (*src)->read_chunk(block);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(block.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>((*src)->counters().converted - before));
  state.counters["dropped"] = static_cast<double>((*src)->dropped_total());
}

BENCHMARK_CAPTURE(BM_HackRfSource, rate_20MHz_unconverted, 20'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HackRfSource, rate_2MHz_decimate8, 250'000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orvek::sdr
