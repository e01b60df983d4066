// The shipped sample preset describes what the generator's sample plan transmits, so that a recording made from
// that plan plays end to end with it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "base/build_paths.h"
#include "config/config_check.h"
#include "base/read_file.h"
#include "config/preset_library.h"
#include "txgen/plan.h"

namespace {

using namespace orvek;
namespace fs = std::filesystem;

// Loads the generator's sample plan and the shipped preset "sample-plan" from the source tree and
// compares them channel by channel, matched by id. It then builds a radio configuration from both
// and runs the configuration check on it. The ASSERT steps guard what later lines dereference,
// while the EXPECT steps let one run report each differing channel.
TEST(SamplePlan, PresetMatchesTheGeneratorPlan) {
  const fs::path root(build_paths::source_dir);
  auto plan_text = read_text_file(root / "tools/txgen/plans/sample-plan.toml");
  ASSERT_TRUE(plan_text) << plan_text.error();
  auto plan = txgen::parse_plan(*plan_text);
  ASSERT_TRUE(plan) << plan.error();

  auto list = config::load_presets(root / "data/presets", {});
  ASSERT_TRUE(list) << list.error();
  const auto it = std::find_if(list->presets.begin(), list->presets.end(),
                               [](const config::Preset& p) { return p.id == "sample-plan"; });
  ASSERT_NE(it, list->presets.end());
  const config::Preset& preset = *it;

  EXPECT_EQ(static_cast<double>(preset.center_hz), plan->center_hz);
  // With equal counts, finding each preset channel in the plan below also shows that the plan has
  // no extra one, provided ids are not repeated.
  ASSERT_EQ(preset.channels.size(), plan->channels.size());
  for (const config::Channel& c : preset.channels) {
    const auto sent = std::find_if(plan->channels.begin(), plan->channels.end(),
                                   [&](const txgen::ChannelPlan& p) { return p.id == c.id; });
    ASSERT_NE(sent, plan->channels.end()) << c.id;
    // The plan gives offsets from its centre, the preset absolute frequencies: a centre of
    // 400000000 and an offset of -12500 must match 399987500 exactly.
    EXPECT_EQ(static_cast<double>(c.freq_hz), plan->center_hz + sent->offset_hz) << c.id;
    EXPECT_EQ(c.direction == config::Direction::Up, sent->uplink) << c.id;
    // A single voice slot makes the whole channel a voice channel.
    const bool voice = std::any_of(sent->slots.begin(), sent->slots.end(),
                                   [](const txgen::SlotItem& s) { return s.kind == txgen::SlotItem::Kind::voice; });
    EXPECT_EQ(c.kind == config::ChannelKind::Voice, voice) << c.id;
  }

  // A receiver set up like the recording may monitor every channel.
  config::AppConfig cfg;
  config::RadioConfig r;
  r.id = "sample";
  r.device.kind = config::DeviceSelector::Cu8{"sample.cu8"};
  r.center_hz = static_cast<std::uint64_t>(plan->center_hz);
  r.sample_rate = plan->sample_rate;
  r.preset = preset.id;
  for (const config::Channel& c : preset.channels) r.monitored.push_back(c.id);
  cfg.radios.push_back(r);
  EXPECT_TRUE(config::validate_config(cfg, list->presets));
}

}  // namespace
