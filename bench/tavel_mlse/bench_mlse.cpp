// The sequence estimator: one slot per configuration, and the trellis searches alone against the arithmetic
// bound of states x branches per step. Heap allocations are counted (a replaced operator new): with a
// caller-owned workspace and candidate, a slot allocates nothing once the first slot has been estimated.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "core/tavel/mlse/mlse_equalize.h"
#include "core/tavel/mlse/mlse_trellis_tracking.h"
#include "txgen/render.h"

namespace {
std::atomic<std::uint64_t> g_allocations{0};
}

// Replacing the global allocator with malloc/free is a matched pair; GCC cannot see that across inlining.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace orvek::tavel {
namespace {

constexpr double kSymbol = 1.0 / 4800.0;

struct Fixture {
  std::vector<Sample> mf;
  std::vector<std::uint64_t> positions;  // slot positions in symbols
};

const Fixture& fixture() {
  static const Fixture f = [] {
    txgen::Plan plan;
    plan.seed = 4;
    plan.snr_db = 20.0;
    txgen::ChannelPlan ch;
    ch.id = "d";
    ch.start_units = 200;
    ch.impairments.cfo_hz = 250.0;
    ch.impairments.taps = {{0.0, {1.0, 0.0}}, {kSymbol, {0.45, -0.3}}, {2 * kSymbol, {-0.2, 0.25}}};
    txgen::SlotItem link;
    link.kind = txgen::SlotItem::Kind::link;
    ch.slots = {link};
    plan.channels.push_back(ch);
    const auto tx = txgen::build_channel(plan.channels[0], 0.5, 4);
    Fixture out;
    out.mf = matched_filter(txgen::render_baseband(plan, tx, 0.5));
    for (const auto& s : tx.slots)
      if (4 * s.position + 1800 < out.mf.size()) out.positions.push_back(s.position >> 1);
    return out;
  }();
  return f;
}

void BM_MlseEqualize(benchmark::State& state, MlseConfig cfg) {
  const Fixture& f = fixture();
  MlseWorkspace ws;
  SlotCandidate out;
  // One slot first, so that the candidate holds its storage: the steady state is what is counted.
  benchmark::DoNotOptimize(mlse_equalize(ws, f.mf, 8, f.positions[0], 0.0f, cfg, out));
  std::size_t i = 0, settled = 0, calls = 0;
  const std::uint64_t before = g_allocations.load();
  for (auto _ : state) {
    const bool ok = mlse_equalize(ws, f.mf, 8, f.positions[i], 0.0f, cfg, out);
    settled += ok && std::get<GivenSync>(out.sync_source).given_sync == 24 ? 1 : 0;
    ++calls;
    benchmark::DoNotOptimize(out);
    i = (i + 1) % f.positions.size();
  }
  state.counters["allocs/slot"] = static_cast<double>(g_allocations.load() - before) / static_cast<double>(calls);
  state.counters["settled"] = static_cast<double>(settled) / static_cast<double>(calls);
  state.SetItemsProcessed(static_cast<std::int64_t>(calls));
}
BENCHMARK_CAPTURE(BM_MlseEqualize, config_A, kMlseConfigA)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_MlseEqualize, config_B, kMlseConfigB)->Unit(benchmark::kMicrosecond);

std::vector<cfloat> points() {
  std::vector<cfloat> x(418);
  std::uint32_t r = 1;
  for (auto& v : x) {
    r = r * 1664525u + 1013904223u;
    const float a = static_cast<float>(r >> 8) * 3.7e-7f;
    v = cfloat(std::cos(a), std::sin(a));
  }
  return x;
}

MlseTaps some_taps() {
  MlseTaps t{};
  t[0][0] = {0.9, 0.1};
  t[0][1] = {0.3, -0.2};
  t[1][0] = {0.6, 0.3};
  t[1][1] = {0.4, -0.1};
  return t;
}

// Runs one 199-step search per iteration; items = branch metrics evaluated (4^(L+1) per step).
template <class Search>
void run_search(benchmark::State& state, std::uint64_t L, Search search) {
  const std::uint64_t before = g_allocations.load();
  std::uint64_t calls = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(search());
    ++calls;
  }
  const std::uint64_t branches = std::uint64_t{1} << (2 * (L + 1));
  state.SetItemsProcessed(static_cast<std::int64_t>(calls * 199 * branches));
  state.counters["ns/step"] = benchmark::Counter(static_cast<double>(calls) * 199,
                                                 benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["allocs/search"] = static_cast<double>(g_allocations.load() - before) / static_cast<double>(calls);
}

// The fixed-channel search: branch metrics from the output table, per-survivor phase tracking.
void BM_TrellisFixed(benchmark::State& state) {
  const auto L = static_cast<std::uint64_t>(state.range(0));
  const auto x = points();
  TrellisWorkspace ws(L, 2);
  const OutputTable table = build_output_table(some_taps(), L, 2);
  run_search(state, L, [&] { return mlse_trellis_fixed(ws, x, table, 0, -3, 195).size(); });
}
BENCHMARK(BM_TrellisFixed)->DenseRange(1, 4)->Unit(benchmark::kMicrosecond);

// The channel-tracking search: per-state taps and phasors.
void BM_TrellisTracking(benchmark::State& state) {
  const auto L = static_cast<std::uint64_t>(state.range(0));
  const auto x = points();
  TrellisWorkspace ws(L, 2);
  const MlseTaps taps = some_taps();
  run_search(state, L, [&] { return mlse_trellis_tracking(ws, x, taps, 0, 0.05f, false).size(); });
}
BENCHMARK(BM_TrellisTracking)->DenseRange(1, 4)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace orvek::tavel
