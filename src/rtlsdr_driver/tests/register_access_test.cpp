// Register access over the USB seam: what each operation puts on the wire, the demodulator's check read, the
// GPIO read-modify-writes, the unclaimed interface, and the texts of RtlSdrError.

#include <gtest/gtest.h>

#include <functional>

#include "support.h"

namespace {

using namespace orvek::rtlsdr;
using namespace orvek::rtlsdr::testing;
using usb::TransferError;
using usb::TransferErrorKind;
using Bytes = std::vector<std::uint8_t>;

// A one-byte read of page 0x0a, address 0x01. The address sits in the high byte of the value with
// 0x20 below it, and the page is the index. Demodulator writes send it afterwards, so it recurs in
// their expected transfers.
const Wire kCheckRead{0xc0, 0x0120, 0x000a, {}, 1};

struct WireCase {
  std::string name;
  std::function<void(RtlSdrDevice&)> op;
  // The complete traffic of the operation in order; an extra transfer fails the comparison just as
  // a missing one does.
  std::vector<Wire> expected;
};

TEST(RegisterAccess, EachOperationPutsItsFieldsOnTheWire) {
  // For register blocks the index holds the block number in its high byte, with 0x10 added for a
  // write: sys is block 2, so it is written at 0x0210 and read at 0x0200. The demodulator uses
  // 0x10 plus the page instead, and address 0xa1 becomes the value 0xa120.
  const std::vector<WireCase> cases = {
      {"usb block 1-byte write", [](RtlSdrDevice& d) { ASSERT_TRUE(d.write_reg(Block::usb, 0x2000, 0x09, 1)); },
       {{0x40, 0x2000, 0x0110, {0x09}, 1}}},
      {"usb block 2-byte write goes high byte first",
       [](RtlSdrDevice& d) { ASSERT_TRUE(d.write_reg(Block::usb, 0x2148, 0x1002, 2)); },
       {{0x40, 0x2148, 0x0110, {0x10, 0x02}, 2}}},
      {"1-byte write of 0x0120 sends only the low byte",
       [](RtlSdrDevice& d) { ASSERT_TRUE(d.write_reg(Block::sys, 0x3000, 0x0120, 1)); },
       {{0x40, 0x3000, 0x0210, {0x20}, 1}}},
      {"2-byte write of 0x0002", [](RtlSdrDevice& d) { ASSERT_TRUE(d.write_reg(Block::usb, 0x2158, 0x0002, 2)); },
       {{0x40, 0x2158, 0x0110, {0x00, 0x02}, 2}}},
      {"sys block read", [](RtlSdrDevice& d) { ASSERT_TRUE(d.read_reg(Block::sys, 0x3001)); },
       {{0xc0, 0x3001, 0x0200, {}, 1}}},
      {"demodulator write page 1 address 0xa1, then the check read",
       [](RtlSdrDevice& d) { ASSERT_TRUE(d.demod_write_reg(1, 0xa1, 0x3330, 2)); },
       {{0x40, 0xa120, 0x0011, {0x33, 0x30}, 2}, kCheckRead}},
      {"demodulator write page 0", [](RtlSdrDevice& d) { ASSERT_TRUE(d.demod_write_reg(0, 0x19, 0x05, 1)); },
       {{0x40, 0x1920, 0x0010, {0x05}, 1}, kCheckRead}},
      {"demodulator read", [](RtlSdrDevice& d) { ASSERT_TRUE(d.demod_read_reg(0x0a, 0x01, 1)); }, {kCheckRead}},
      {"repeater on", [](RtlSdrDevice& d) { ASSERT_TRUE(d.set_i2c_repeater(true)); },
       {{0x40, 0x0120, 0x0011, {0x18}, 1}, kCheckRead}},
      {"repeater off", [](RtlSdrDevice& d) { ASSERT_TRUE(d.set_i2c_repeater(false)); },
       {{0x40, 0x0120, 0x0011, {0x10}, 1}, kCheckRead}},
      {"i2c write", [](RtlSdrDevice& d) { ASSERT_TRUE(d.i2c_write(0xa0, Bytes{0x00})); },
       {{0x40, 0x00a0, 0x0610, {0x00}, 1}}},
      {"i2c read",
       [](RtlSdrDevice& d) {
         // The size of the buffer sets the requested length, hence the 3 in the expected transfer.
         std::uint8_t buf[3];
         ASSERT_TRUE(d.i2c_read(0xa0, buf));
       },
       {{0xc0, 0x00a0, 0x0600, {}, 3}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new rig for each case keeps the log free of the previous operation's transfers.
    Rig rig;
    c.op(rig.dev);
    EXPECT_EQ(wire(rig.chip->log()), c.expected);
  }
}

TEST(RegisterAccess, WrittenBytesLandWhereTheChipKeepsThem) {
  Rig rig;
  ASSERT_TRUE(rig.dev.write_reg(Block::usb, 0x2148, 0x1002, 2));
  // The high byte goes out first and lands at the lower address, so 0x1002 written to 0x2148
  // leaves 0x10 there and 0x02 at 0x2149. The demodulator write below follows the same order.
  EXPECT_EQ(rig.chip->block_reg(1, 0x2148), 0x10);
  EXPECT_EQ(rig.chip->block_reg(1, 0x2149), 0x02);
  ASSERT_TRUE(rig.dev.demod_write_reg(1, 0x9f, 0x0384, 2));
  EXPECT_EQ(rig.chip->demod_reg(1, 0x9f), 0x03);
  EXPECT_EQ(rig.chip->demod_reg(1, 0xa0), 0x84);

  rig.chip->set_block_reg(2, 0x3001, 0x5a);
  EXPECT_EQ(rig.dev.read_reg(Block::sys, 0x3001), std::uint8_t{0x5a});
  rig.chip->set_demod_reg(3, 0x10, 0x11);
  rig.chip->set_demod_reg(3, 0x11, 0x22);
  // Several bytes come back in address order and are not combined into a number.
  EXPECT_EQ(rig.dev.demod_read_reg(3, 0x10, 2), (Bytes{0x11, 0x22}));
  EXPECT_EQ(rig.dev.control_out(0x2000, 0x0110, Bytes{1, 2, 3}), std::size_t{3});
}

TEST(RegisterAccess, ShortAnswerReturnsTheCountAndLeavesTheRestOfTheBuffer) {
  Rig rig;
  rig.chip->set_eeprom(0, 0x11);
  rig.chip->set_eeprom(1, 0x22);
  rig.chip->short_read_at(0, 2);
  // A non-zero filler makes bytes that were left alone distinguishable from bytes that were
  // overwritten with zero.
  std::uint8_t buf[5] = {0xee, 0xee, 0xee, 0xee, 0xee};
  auto n = rig.dev.control_in(0xa0, 0x0600, buf);
  ASSERT_TRUE(n);
  // At this level a short answer is a success, so the caller has to look at the count before using
  // the buffer.
  EXPECT_EQ(*n, 2u);
  EXPECT_EQ(Bytes(buf, buf + 5), (Bytes{0x11, 0x22, 0xee, 0xee, 0xee}));
}

TEST(RegisterAccess, RegisterReadWithoutItsByteFails) {
  // Taking a missing byte for 0 would let a read-modify-write clear bits the chip never reported.
  Rig rig;
  rig.chip->set_block_reg(2, 0x3004, 0xff);
  // The transfer itself succeeds but delivers nothing, so the error has to come from read_reg
  // comparing the count with the one byte it asked for.
  rig.chip->short_read_at(0, 0);
  auto r = rig.dev.read_reg(Block::sys, 0x3004);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "short read: 0 of 1 bytes");
}

TEST(RegisterAccess, CheckReadFailureReturnsItsErrorAfterTheWrite) {
  Rig rig;
  LogCapture logs;
  // Transfer 0 is the register write and transfer 1 the check read that follows it.
  rig.chip->fail_at(1, {TransferErrorKind::timed_out});
  auto r = rig.dev.demod_write_reg(1, 0xa1, 0x3330, 2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), RtlSdrError::transfer({TransferErrorKind::timed_out}));
  EXPECT_EQ(r.error().text(), "USB transfer timed out");
  // An error from demod_write_reg therefore does not prove that the register kept its old value.
  EXPECT_EQ(rig.chip->demod_reg(1, 0xa1), 0x33) << "the write itself went through";
  EXPECT_EQ(rig.chip->transfer_count(), 2u);
  // The failure is logged once, by the read; the write passes the error on without a line of its
  // own.
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_EQ(logs.lines()[0], (LogLine{LogLevel::error, "rtlsdr_driver::device",
                                    "demod_read_reg failed: USB transfer timed out page: 0xa addr: 0x1"}));
}

TEST(RegisterAccess, FailedDemodulatorWriteIsLoggedInHexAndSkipsTheCheckRead) {
  Rig rig;
  LogCapture logs;
  rig.chip->fail_at(0, {TransferErrorKind::stall});
  auto r = rig.dev.demod_write_reg(1, 0xa1, 0x0030, 2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "endpoint stalled");
  EXPECT_EQ(rig.chip->transfer_count(), 1u);
  ASSERT_EQ(logs.lines().size(), 1u);
  // The address is logged as sent on the wire, 0xa120, whereas the read's message gives the plain
  // register address. Leading zeros are dropped, so 0x0030 appears as 0x30.
  EXPECT_EQ(logs.lines()[0], (LogLine{LogLevel::error, "rtlsdr_driver::device",
                                    "demod_write_reg failed: endpoint stalled page: 0x1 addr: 0xa120 val: 0x30"}));
}

TEST(RegisterAccess, NothingGoesOutWithoutAClaimedInterface) {
  auto chip = fake::FakeRtl2832::create();
  // Built directly and not through Rig, so that no interface has been claimed.
  RtlSdrDevice dev(chip);
  const std::vector<std::pair<std::string, std::function<RtlSdrError()>>> ops = {
      {"control_out", [&] { return dev.control_out(0x2000, 0x0110, Bytes{9}).error(); }},
      {"control_in",
       [&] {
         std::uint8_t b[1];
         return dev.control_in(0x3000, 0x0200, b).error();
       }},
      {"write_reg", [&] { return dev.write_reg(Block::usb, 0x2000, 9, 1).error(); }},
      {"read_reg", [&] { return dev.read_reg(Block::sys, 0x3000).error(); }},
      {"demod_write_reg", [&] { return dev.demod_write_reg(1, 0x01, 0x14, 1).error(); }},
      {"demod_read_reg", [&] { return dev.demod_read_reg(0x0a, 0x01, 1).error(); }},
      {"set_i2c_repeater", [&] { return dev.set_i2c_repeater(true).error(); }},
      {"i2c_write", [&] { return dev.i2c_write(0x34, Bytes{0}).error(); }},
      {"set_gpio_bit", [&] { return dev.set_gpio_bit(0, true).error(); }},
  };
  LogCapture logs;
  for (const auto& [name, op] : ops) {
    SCOPED_TRACE(name);
    EXPECT_EQ(op(), RtlSdrError::message("USB interface has not been claimed"));
  }
  // The check has to come before the transfer is submitted: a refusal after sending would give the
  // same error text but a count above zero.
  EXPECT_EQ(chip->transfer_count(), 0u);
}

TEST(RegisterAccess, ClaimFailureKeepsThePlatformsMessageAndCode) {
  auto chip = fake::FakeRtl2832::create();
  chip->fail_claim({usb::AccessErrorKind::busy, "interface 0 is busy", -6});
  RtlSdrDevice dev(chip);
  auto r = dev.claim_interface();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "interface 0 is busy (error -6)");
  // The interface stays empty after a failed claim, so register operations keep returning the
  // unclaimed error tested above.
  EXPECT_FALSE(dev.interface);
}

TEST(Gpio, SetBitIsThreeReadModifyWritesInOrder) {
  Rig rig;
  rig.chip->set_block_reg(2, 0x3004, 0xff);  // every pin an input
  rig.chip->set_block_reg(2, 0x3003, 0x01);
  rig.chip->set_block_reg(2, 0x3001, 0x81);
  ASSERT_TRUE(rig.dev.set_gpio_bit(5, true));
  // For pin 5 the mask is 0x20. Clearing it in 0x3004 turns 0xff into 0xdf, setting it in 0x3003
  // turns 0x01 into 0x21, and setting it in 0x3001 turns 0x81 into 0xa1. The level comes last,
  // after the pin has become an output.
  EXPECT_EQ(wire(rig.chip->log()), (std::vector<Wire>{{0xc0, 0x3004, 0x0200, {}, 1},
                                                      {0x40, 0x3004, 0x0210, {0xdf}, 1},
                                                      {0xc0, 0x3003, 0x0200, {}, 1},
                                                      {0x40, 0x3003, 0x0210, {0x21}, 1},
                                                      {0xc0, 0x3001, 0x0200, {}, 1},
                                                      {0x40, 0x3001, 0x0210, {0xa1}, 1}}));
  EXPECT_EQ(rig.chip->gpio_output(5), true);

  rig.chip->clear_log();
  ASSERT_TRUE(rig.dev.set_gpio_bit(5, false));
  EXPECT_EQ(rig.chip->transfer_count(), 6u) << "an enabled output still costs all six transfers";
  EXPECT_EQ(rig.chip->gpio_output(5), false);
  EXPECT_EQ(rig.chip->block_reg(2, 0x3001), 0x81) << "the other pins keep their levels";

  rig.chip->clear_log();
  // Repeating the same level still costs six transfers: the registers are read from the chip on
  // each call, and no remembered state shortens it.
  ASSERT_TRUE(rig.dev.set_gpio_bit(5, false));
  EXPECT_EQ(rig.chip->transfer_count(), 6u);
}

TEST(Gpio, StopsAtTheFirstFailingTransferAndKeepsEarlierSteps) {
  for (std::size_t n = 0; n < 6; ++n) {
    SCOPED_TRACE(n);
    Rig rig;
    rig.chip->set_block_reg(2, 0x3004, 0xff);
    rig.chip->fail_at(n, {TransferErrorKind::disconnected});
    auto r = rig.dev.set_gpio_bit(0, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "device disconnected");
    EXPECT_EQ(rig.chip->transfer_count(), n + 1);
    // Even positions are reads and odd ones writes. The write to 0x3004 is transfer 1, so it has
    // taken effect once the failure comes at 2 or later, and it is not rolled back.
    EXPECT_EQ(rig.chip->block_reg(2, 0x3004), n >= 2 ? 0xfe : 0xff);
  }
}

TEST(RtlSdrErrorText, EveryKindHasItsText) {
  // A transfer error of kind other shows its platform code, with either sign. An access error
  // appends its code in the same form when it has one and shows the bare message otherwise, while
  // an Io error leaves out its 5.
  const std::vector<std::pair<RtlSdrError, std::string>> rows = {
      {RtlSdrError::transfer({TransferErrorKind::timed_out}), "USB transfer timed out"},
      {RtlSdrError::transfer({TransferErrorKind::cancelled}), "transfer was cancelled"},
      {RtlSdrError::transfer({TransferErrorKind::stall}), "endpoint stalled"},
      {RtlSdrError::transfer({TransferErrorKind::disconnected}), "device disconnected"},
      {RtlSdrError::transfer({TransferErrorKind::fault}), "hardware fault or protocol violation"},
      {RtlSdrError::transfer({TransferErrorKind::invalid_argument}), "invalid or unsupported argument"},
      {RtlSdrError::transfer({TransferErrorKind::other, -99}), "unknown (error -99)"},
      {RtlSdrError::transfer({TransferErrorKind::other, 31}), "unknown (error 31)"},
      {RtlSdrError::access({usb::AccessErrorKind::not_found, "no such device", -4}), "no such device (error -4)"},
      {RtlSdrError::access({usb::AccessErrorKind::access_denied, "access denied", std::nullopt}), "access denied"},
      {RtlSdrError{RtlSdrError::Io{5, "Input/output error"}}, "Input/output error"},
      {RtlSdrError::message("Failed to find tuner, aborting"), "Failed to find tuner, aborting"},
  };
  for (const auto& [e, text] : rows) {
    EXPECT_EQ(e.text(), text);
    // Formatting through fmt must give the same text as text(), since log lines and messages may
    // use either.
    EXPECT_EQ(fmt::format("{}", e), text);
  }
}

}  // namespace
