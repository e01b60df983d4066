// The PLL set-up against golden traffic that r82xx_pll_golden.py computes from the register rules on its own:
// both chips, the V4L's reference, locked, unlocked and locked on the retry, exact and fractional VCOs, and
// the refused frequencies.

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "base/build_paths.h"
#include "base/json/parse.h"
#include "tuner_rig.h"

namespace {

using namespace orvek;
using namespace orvek::rtlsdr;
using namespace orvek::rtlsdr::testing;

std::string run_script() {
  const std::string cmd =
      "/usr/bin/python3 " + std::string(build_paths::source_dir) + "/src/rtlsdr_driver/tests/r82xx_pll_golden.py";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(cmd.c_str(), "r"), pclose);
  if (!pipe) return {};
  std::string out;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, pipe.get())) out.append(buf, n);
  return out;
}

// The tuner's bus traffic as the script writes it: "w reg value" per register byte, "r" per status read.
std::vector<std::string> bus_ops(const std::vector<fake::Transfer>& log, std::uint8_t addr) {
  std::vector<std::string> ops;
  for (const auto& t : log) {
    if (t.setup.value != addr) continue;
    if (t.in()) {
      ops.push_back("r");
    } else if (t.data.size() > 1) {
      for (std::size_t i = 1; i < t.data.size(); ++i) ops.push_back(fmt::format("w {} {}", t.data[0] + i - 1, t.data[i]));
    }
  }
  return ops;
}

TEST(R82xxPllGolden, RegistersMatchTheIndependentComputation) {
  const std::string text = run_script();
  auto doc = json::parse(text);
  ASSERT_TRUE(doc) << "script output: " << text.substr(0, 200);
  const auto& cases = doc->find("cases")->as_array();
  ASSERT_GE(cases.size(), 12u);
  for (const auto& c : cases) {
    const std::string chip = c.find("chip")->as_string();
    const std::string blog = c.find("blog")->as_string();
    const auto xtal = static_cast<std::uint32_t>(c.find("xtal")->as_u64());
    const std::uint64_t freq = c.find("freq")->as_u64();
    const std::string lock = c.find("lock")->as_string();
    SCOPED_TRACE(fmt::format("{} {} xtal {} freq {} {}", chip, blog, xtal, freq, lock));

    TunerRig t(chip == "R828D" ? R82xxChip::R828D : R82xxChip::R820T,
               blog == "V4L" ? BlogVariant::V4L : blog == "V4" ? BlogVariant::V4 : BlogVariant::None, xtal);
    t.slave().set_vco_fine_tune(static_cast<std::uint8_t>(c.find("vco_fine_tune")->as_u64()));
    t.slave().set_locked(lock == "locked");
    t.slave().lock_after_current_raise(lock == "retry");

    auto r = t.tuner.set_pll(t.rig.dev, freq);

    std::vector<std::string> expected;
    for (const auto& op : c.find("ops")->as_array()) {
      const auto& a = op.as_array();
      expected.push_back(a.size() == 1 ? "r" : fmt::format("w {} {}", a[1].as_u64(), a[2].as_u64()));
    }
    EXPECT_EQ(bus_ops(t.rig.chip->log(), t.addr()), expected);
    if (const auto* err = c.find("error")) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), err->as_string());
    } else {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(t.tuner.has_lock, c.find("has_lock")->as_bool());
    }
  }
}

}  // namespace
