#pragma once
// A model with an R82xx on its I2C bus, the repeater open, and the driver's R82xx record for it.

#include <gtest/gtest.h>

#include "support.h"

namespace orvek::rtlsdr::testing {

inline fake::FakeRtl2832::Options tuner_options(R82xxChip chip) {
  fake::FakeRtl2832::Options o;
  o.tuner_addr = chip == R82xxChip::R828D ? 0x74 : 0x34;
  return o;
}

struct TunerRig {
  explicit TunerRig(R82xxChip chip = R82xxChip::R820T, BlogVariant blog = BlogVariant::None,
                    std::uint32_t xtal = 0)
      : rig(tuner_options(chip)),
        tuner(chip == R82xxChip::R828D ? r828d_info() : r820t_info(), chip, blog,
              xtal ? xtal : (chip == R82xxChip::R828D && blog != BlogVariant::V4 ? 16'000'000 : 28'800'000)) {
    slave().set_locked(true);
    EXPECT_TRUE(rig.dev.set_i2c_repeater(true));
    rig.chip->clear_log();
  }

  // Runs init and empties the log.
  void init() {
    auto r = tuner.init(rig.dev);
    ASSERT_TRUE(r) << r.error().text();
    rig.chip->clear_log();
  }

  fake::R82xxSlave& slave() { return rig.chip->tuner(); }
  std::uint8_t addr() const { return static_cast<std::uint8_t>(tuner.i2c_addr); }
  std::vector<RegWrite> writes() const { return tuner_reg_writes(rig.chip->log(), addr()); }
  // Transfers to the SYS block (the GPIO pins).
  std::size_t gpio_transfers() const {
    std::size_t n = 0;
    for (const auto& t : rig.chip->log())
      if ((t.setup.index >> 8) == 2) ++n;
    return n;
  }
  bool wrote(std::uint8_t reg) const {
    for (const auto& w : writes())
      if (w.reg == reg) return true;
    return false;
  }

  Rig rig;
  R82xx tuner;
};

}  // namespace orvek::rtlsdr::testing
