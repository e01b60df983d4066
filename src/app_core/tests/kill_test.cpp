// A process killed in the middle of saving never leaves a configuration file that is not one of its saves.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app_core/ops.h"
#include "app_core/state.h"
#include "app_core/tests/temp_folder.h"
#include "base/log.h"

namespace orvek::app {
namespace {

using config::AppConfig;

// Configurations of very different lengths, so a kill lands in writes of every size.
std::vector<AppConfig> configurations() {
  std::vector<AppConfig> out;
  for (int n : {0, 1, 16, 3}) {
    AppConfig c;
    c.output.dir = fmt::format("/captures/{}", n);
    for (int i = 0; i < n; ++i) {
      config::RadioConfig r;
      r.id = fmt::format("r{}", i);
      r.label = std::string(static_cast<std::size_t>(200 * n), 'x');
      r.device.kind = config::DeviceSelector::Cu8{fmt::format("/rec/{}.cu8", i)};
      r.center_hz = 154'000'000;
      r.sample_rate = 2'048'000;
      r.gain.kind = config::GainConfig::None{};
      r.preset.emplace(1, 'p');
      c.radios.push_back(r);
    }
    out.push_back(c);
  }
  return out;
}

TEST(ConfigWrites, AKillAtAnyMomentLeavesOneOfTheSavedConfigurations) {
  testing::TempFolder dir;
  const auto path = dir / "config.json";
  const std::vector<AppConfig> configs = configurations();
  config::Preset p;
  p.id = "p";
  const PresetSlot presets = config::PresetList{{p}, {}};
  std::mt19937 rng(20261215);

  constexpr int kRounds = 24;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    int progress[2];
    ASSERT_EQ(::pipe(progress), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Saves for ever, one byte on the pipe after each; only the kill ends it.
      ::close(progress[0]);
      AppState state(path, presets);
      for (std::size_t i = static_cast<std::size_t>(round);; ++i) {
        if (!ops::save_config(state, configs[i % configs.size()])) ::_exit(3);
        const char b = 1;
        if (::write(progress[1], &b, 1) != 1) ::_exit(4);
      }
    }
    ::close(progress[1]);
    // After a random number of finished saves and a random spin, the kill falls inside a later save.
    for (unsigned k = 1 + rng() % 3; k > 0; --k) {
      char b;
      ASSERT_EQ(::read(progress[0], &b, 1), 1) << "the child stopped saving";
    }
    for (unsigned spin = rng() % 200'000; spin > 0; --spin) asm volatile("" ::: "memory");
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(progress[0]);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child exited with " << status;

    const log::RingSink logged;
    const AppConfig loaded = load_config_file(path, PresetSlot(std::unexpected("")));
    EXPECT_TRUE(logged.records().empty()) << logged.records().front().text;
    EXPECT_NE(std::find(configs.begin(), configs.end(), loaded), configs.end());
    EXPECT_EQ(testing::slurp(path), *config_file_text(loaded));
  }
  // A killed save can leave only its own temporary file behind, never a second configuration.
  std::size_t left = 0;
  for (const std::string& name : dir.names()) {
    if (name == "config.json") continue;
    EXPECT_TRUE(name.starts_with(".config.json.") && name.ends_with(".tmp")) << name;
    ++left;
  }
  EXPECT_LE(left, std::size_t{kRounds});
  ::testing::Test::RecordProperty("temporary_files_left", static_cast<int>(left));
}

}  // namespace
}  // namespace orvek::app
