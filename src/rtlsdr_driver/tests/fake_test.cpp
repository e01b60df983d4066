// The chip model itself: what later tests of opening and streaming rely on.

#include <gtest/gtest.h>

#include "support.h"

namespace {

using namespace orvek::rtlsdr;
using namespace orvek::rtlsdr::testing;
using Bytes = std::vector<std::uint8_t>;
using usb::TransferErrorKind;

TEST(FakeChip, TunerAnswersOnlyBehindTheRepeaterAndBitReversed) {
  Rig rig;
  std::uint8_t b[1] = {0};
  // The repeater is still closed here, so even the right address stalls.
  auto closed = rig.dev.i2c_write(0x34, Bytes{0x00});
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().text(), "endpoint stalled");

  ASSERT_TRUE(rig.dev.set_i2c_repeater(true));
  // A write of a single byte only sets the register at which the next read starts.
  ASSERT_TRUE(rig.dev.i2c_write(0x34, Bytes{0x00}));
  ASSERT_TRUE(rig.dev.i2c_read(0x34, b));
  EXPECT_EQ(b[0], 0x69) << "the chip id as the probe compares it";
  EXPECT_FALSE(rig.dev.i2c_write(0x74, Bytes{0x00})) << "nobody at the R828D's address";

  rig.chip->tuner().set_locked(true);
  rig.chip->tuner().set_vco_fine_tune(2);
  rig.chip->tuner().set_cal_code(0x05);
  std::uint8_t status[5];
  ASSERT_TRUE(rig.dev.i2c_write(0x34, Bytes{0x00}));
  ASSERT_TRUE(rig.dev.i2c_read(0x34, status));
  EXPECT_EQ(r82xx_bit_reverse(status[2]) & 0x40, 0x40);
  // The fine tune sits above the calibration code: 2 << 4 | 0x05 is 0x25, which travels over the
  // bus reversed as 0xa4.
  EXPECT_EQ(r82xx_bit_reverse(status[4]), 0x25);

  // The first byte names the register and the rest fill consecutive ones: 0x12 goes to 0x0a, 0x34
  // to 0x0b.
  ASSERT_TRUE(rig.dev.i2c_write(0x34, Bytes{0x0a, 0x12, 0x34}));
  EXPECT_EQ(rig.chip->tuner().reg(0x0a), 0x12);
  EXPECT_EQ(rig.chip->tuner().reg(0x0b), 0x34);
  // The write itself succeeds; the lock bit set earlier shows that the zero was not stored.
  ASSERT_TRUE(rig.dev.i2c_write(0x34, Bytes{0x02, 0x00}));
  EXPECT_EQ(rig.chip->tuner().reg(0x02) & 0x40, 0x40) << "status registers are read-only";
}

TEST(FakeChip, NoTunerFittedNeverAnswers) {
  // Without a tuner address both probe addresses must stall even with the repeater open, which
  // rules out the closed repeater as the cause.
  Rig rig(fake::FakeRtl2832::Options{std::nullopt, 0x69});
  ASSERT_TRUE(rig.dev.set_i2c_repeater(true));
  EXPECT_FALSE(rig.dev.i2c_write(0x34, Bytes{0x00}));
  EXPECT_FALSE(rig.dev.i2c_write(0x74, Bytes{0x00}));
}

TEST(FakeChip, EepromReadsFromTheAddressWrittenAndWraps) {
  Rig rig;
  rig.chip->set_eeprom(7, 0xa5);
  rig.chip->set_eeprom(255, 0x42);
  rig.chip->set_eeprom(0, 0x28);
  ASSERT_TRUE(rig.dev.i2c_write(0xa0, Bytes{0x07}));
  std::uint8_t b[1];
  ASSERT_TRUE(rig.dev.i2c_read(0xa0, b));
  EXPECT_EQ(b[0], 0xa5);
  // Reading two bytes from 255 crosses the end of the 256, so the second comes from offset 0.
  ASSERT_TRUE(rig.dev.i2c_write(0xa0, Bytes{0xff}));
  std::uint8_t two[2];
  ASSERT_TRUE(rig.dev.i2c_read(0xa0, two));
  EXPECT_EQ(Bytes(two, two + 2), (Bytes{0x42, 0x28}));
}

TEST(FakeChip, LogsFailedTransfersAndStallsMalformedRequests) {
  Rig rig;
  // The index counts from zero: the first write goes through and the second fails.
  rig.chip->fail_at(1, {TransferErrorKind::fault});
  ASSERT_TRUE(rig.dev.write_reg(Block::usb, 0x2000, 0x09, 1));
  EXPECT_FALSE(rig.dev.write_reg(Block::usb, 0x2000, 0x0a, 1));
  EXPECT_EQ(rig.chip->block_reg(1, 0x2000), 0x09) << "a failed transfer changes nothing";
  const auto log = rig.chip->log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_FALSE(log[0].error);
  EXPECT_EQ(log[1].error, usb::TransferError{TransferErrorKind::fault});
  // The log keeps what the failed write tried to send, so tests can compare traffic up to and
  // including a failure.
  EXPECT_EQ(log[1].data, Bytes{0x0a});

  EXPECT_FALSE(rig.dev.control_in(0x2000, 0x0110, std::span<std::uint8_t>())) << "write index on a read";
  EXPECT_FALSE(rig.dev.control_out(0x3000, 0x0510, Bytes{1})) << "no block 5";
  EXPECT_FALSE(rig.dev.control_out(0x0121, 0x0011, Bytes{1})) << "demodulator wValue without 0x20";
}

}  // namespace
