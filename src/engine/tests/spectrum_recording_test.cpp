// The spectrum on a recording the test-signal generator made, read back by the file player as a session reads
// it: every downlink channel of the sample plan shows a carrier in every block, a free frequency never does.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/build_paths.h"
#include "engine/spectrum.h"
#include "run_tool.h"
#include "sdr/cu8.h"
#include "txgen/cli.h"

namespace orvek::engine {
namespace {

struct Probe {
  const char* name;
  std::uint64_t freq_hz;
  int measured = 0;
  int present = 0;
};

TEST(SpectrumRecording, SamplePlanChannelsShowCarriers) {
  testing::TempFile rec("sample.cu8");
  const std::string plan = std::string(build_paths::source_dir) + "/tools/txgen/plans/sample-plan.toml";
  const std::vector<std::string> args{"--plan", plan, "--out", rec.path().string(), "--seconds", "2"};
  ASSERT_EQ(txgen::run_txgen(args, stderr), 0);
  auto source = sdr::open_cu8(rec.path());
  ASSERT_TRUE(source.has_value()) << source.error().message;
  auto& src = **source;
  const auto center = static_cast<std::uint64_t>(src.center_freq_hz());
  const double rate = src.sample_rate_hz();

  // The plan's downlinks d1, v1 and c1, its uplink u1 (bursts with silence between), and 500 kHz below the
  // centre, where nothing transmits.
  std::vector<Probe> probes{{"d1", 158'125'000}, {"v1", 157'875'000}, {"c1", 158'250'000},
                            {"u1", 158'375'000}, {"free", 157'500'000}};
  EngineEventSender events(64);
  auto rx = events.subscribe();
  SpectrumAnalyzer analyzer;
  sdr::IqBlock block;
  std::uint64_t seq = 0;
  while (true) {
    block.clear();
    auto n = src.read_chunk(block);
    ASSERT_TRUE(n.has_value());
    if (*n == 0) break;
    // Fresh flags per block, so each block's reading is seen on its own.
    bool m[8] = {}, p[8] = {};
    std::vector<SpectrumChannel> chs;
    for (std::size_t i = 0; i < probes.size(); ++i) chs.push_back({probes[i].freq_hz, &m[i], &p[i]});
    spectrum_step(analyzer, block, center, rate, chs, ++seq, "sample", events);
    for (std::size_t i = 0; i < probes.size(); ++i) {
      probes[i].measured += m[i];
      probes[i].present += p[i];
    }
    auto row = rx.try_recv();
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(std::get<WaterfallEvent>(**row).span_hz, 2'048'000u);
  }
  ASSERT_EQ(seq, 16u);  // 2 s at 2.048 MS/s in blocks of 262,144
  for (const Probe& pr : probes) EXPECT_EQ(pr.measured, 16) << pr.name;
  for (const char* name : {"d1", "v1", "c1"}) {
    const auto& pr = *std::find_if(probes.begin(), probes.end(), [&](const Probe& q) { return q.name == std::string(name); });
    EXPECT_EQ(pr.present, 16) << name;
  }
  EXPECT_EQ(probes[4].present, 0) << "a free frequency";
}

}  // namespace
}  // namespace orvek::engine
