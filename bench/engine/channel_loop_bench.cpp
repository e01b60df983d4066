// One decode pass of a busy downlink channel (the sample plan's data channel, 4 s window) beside the bare
// rescue decoder on the same window with the same arguments: what the loop adds to the decoding it drives.
// Arg 0: the channel's first pass (nothing reported yet); arg 1: a steady pass, whose first 2 s were reported by
// the pass before.

#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "base/build_paths.h"
#include "engine/channel_loop.h"
#include "txgen/plan.h"
#include "txgen/render.h"

namespace {

using namespace orvek;

constexpr std::size_t kHalf = 76800;

struct Setup {
  engine::ChannelState state;  // ready for the pass over the 4 s window
  tavel::RescueOptions options;
  std::uint64_t start = 0;
  tavel::SlotPhaseHint hint;
};

std::vector<tavel::Sample> busy_downlink() {
  std::ifstream in(std::string(build_paths::source_dir) + "/tools/txgen/plans/sample-plan.toml");
  std::stringstream text;
  text << in.rdbuf();
  auto plan = txgen::parse_plan(text.str());
  if (!plan) throw std::runtime_error(plan.error());
  const auto tx = txgen::build_channel(plan->channels[0], 8.0, plan->seed * 1000003u);
  auto x = txgen::render_baseband(*plan, tx, 8.0);
  x.resize(3 * kHalf);
  return x;
}

const ZonedTime kNow = ZonedTime::at(1'765'839'600, 0, TimeZone::utc());

Setup setup(bool steady) {
  static const std::vector<tavel::Sample> x = busy_downlink();
  config::Channel ch;
  ch.id = "d1";
  ch.direction = config::Direction::Down;
  ch.kind = config::ChannelKind::Data;
  Setup s{engine::make_channel_state("r1", ch, nullptr, 1), {}, 0, {}};
  engine::TavelDecoder decoder;
  const std::span<const tavel::Sample> all(x);
  if (steady) {
    engine::append_channel_samples(s.state, all.subspan(0, 2 * kHalf));
    engine::decode_channel_loop(s.state, kNow, false, decoder);
    engine::append_channel_samples(s.state, all.subspan(2 * kHalf, kHalf));
  } else {
    engine::append_channel_samples(s.state, all.subspan(kHalf, 2 * kHalf));
  }
  // The arguments the pass will give the decoder.
  const std::uint64_t base = (s.state.output.buffer.size() - dsp::kDecodeWindow) / 4 + s.state.output.buffer_offset;
  s.options = {tavel::SlotRescue::link_blocks, false, true, tavel::MlsePolicy::b_when_a_fails};
  s.start = s.state.emitted_until > base ? s.state.emitted_until - base : 0;
  s.hint.check_grid = true;
  if (s.state.last_activity) s.hint.phase = (*s.state.last_activity - base) % tavel::kSlotUnits;
  return s;
}

std::span<const tavel::Sample> window_of(const engine::ChannelState& s) {
  return std::span<const tavel::Sample>(s.output.buffer).last(dsp::kDecodeWindow);
}

void BM_BareDecodeSpanMlse4s(benchmark::State& st) {
  const Setup s = setup(st.range(0) == 1);
  const auto window = window_of(s.state);
  for (auto _ : st) benchmark::DoNotOptimize(tavel::decode_span_mlse(window, s.options, s.start, s.hint));
}
BENCHMARK(BM_BareDecodeSpanMlse4s)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_ChannelLoopPass4s(benchmark::State& st) {
  const Setup s = setup(st.range(0) == 1);
  engine::TavelDecoder decoder;
  std::size_t frames = 0;
  for (auto _ : st) {
    st.PauseTiming();
    engine::ChannelState state = s.state;
    st.ResumeTiming();
    const engine::ChannelOutput out = engine::decode_channel_loop(state, kNow, false, decoder);
    frames = out.frames.size();
    benchmark::DoNotOptimize(out.frames.data());
  }
  st.counters["frames"] = static_cast<double>(frames);
}
BENCHMARK(BM_ChannelLoopPass4s)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
