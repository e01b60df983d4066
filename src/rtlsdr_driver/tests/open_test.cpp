// Opening a dongle on the model: the initialisation traffic transfer for transfer, the tuner probe, serial
// matching, the Blog models and crystals, the EEPROM options, the USB texts, and closing.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "base/build_paths.h"
#include "dongle.h"
#include "rtlsdr_driver/known_devices.h"
#include "rtlsdr_driver/usb_strings.h"

namespace {

using namespace orvek::rtlsdr;
using namespace orvek::rtlsdr::testing;
using Bytes = std::vector<std::uint8_t>;
using usb::TransferErrorKind;

// The one-byte read that follows each demodulator write in the expected traffic. Its index lacks
// the 0x10 that marks writes.
const Wire kCheck{0xc0, 0x0120, 0x000a, {}, 1};
// The index holds the block number in its high byte and the write mark 0x10 in the low one: 0x0110
// writes to block 1, and sys_w's 0x0210 to block 2.
Wire usb_w(std::uint16_t reg, Bytes b) { return {0x40, reg, 0x0110, b, b.size()}; }
Wire sys_w(std::uint16_t reg, Bytes b) { return {0x40, reg, 0x0210, b, b.size()}; }
// The demodulator takes its address in the high byte of the value and the page in the index: page
// 1, address 0x01 becomes value 0x0120 and index 0x0011.
Wire demod_w(std::uint8_t page, std::uint8_t addr, Bytes b) {
  return {0x40, static_cast<std::uint16_t>(addr << 8 | 0x20), static_cast<std::uint16_t>(0x10 | page), b, b.size()};
}

const Bytes kFir = {0xca, 0xdc, 0xd7, 0xd8, 0xe0, 0xf2, 0x0e, 0x35, 0x06, 0x50,
                    0x9c, 0x0d, 0x71, 0x11, 0x14, 0x71, 0x74, 0x19, 0x41, 0xa5};

// The opening's register writes up to the I2C repeater, demodulator writes with their check reads.
std::vector<Wire> baseband() {
  // The first entry is a write of its own ahead of the five block writes, so 0x2000 rightly
  // appears twice in a row. Block writes have no check read.
  std::vector<Wire> w = {usb_w(0x2000, {0x09}), usb_w(0x2000, {0x09}), usb_w(0x2158, {0x00, 0x02}),
                         usb_w(0x2148, {0x10, 0x02}), sys_w(0x300b, {0x22}), sys_w(0x3000, {0xe8})};
  // Each call adds two transfers, which matters for the counts and indices used further down.
  auto demod = [&](std::uint8_t page, std::uint8_t addr, Bytes b) {
    w.push_back(demod_w(page, addr, std::move(b)));
    w.push_back(kCheck);
  };
  // Bit 0x04 is raised and dropped again before the other demodulator registers are written.
  demod(1, 0x01, {0x14});
  demod(1, 0x01, {0x10});
  demod(1, 0x15, {0x00});
  demod(1, 0x16, {0x00, 0x00});
  // Five single writes, beginning with 0x16 again although the two-byte write before has just
  // covered it.
  for (std::uint8_t a = 0x16; a <= 0x1a; ++a) demod(1, a, {0x00});
  // The 20 filter bytes go out one register at a time, from 0x1c to 0x2f.
  for (std::size_t i = 0; i < kFir.size(); ++i) demod(1, static_cast<std::uint8_t>(0x1c + i), {kFir[i]});
  demod(0, 0x19, {0x05});
  demod(1, 0x93, {0xf0});
  demod(1, 0x94, {0x0f});
  demod(1, 0x11, {0x00});
  demod(1, 0x04, {0x00});
  demod(0, 0x61, {0x60});
  demod(0, 0x06, {0x80});
  demod(1, 0xb1, {0x1b});
  demod(0, 0x0d, {0x83});
  // The same register as at the start, now with bit 0x08, which opens the repeater. The tuner
  // cannot be probed before this.
  demod(1, 0x01, {0x18});
  return w;
}

TEST(Open, InitialisesTheDemodulatorTransferForTransfer) {
  EXPECT_EQ(fir_bytes(kDefaultFir), (std::array<std::uint8_t, 20>{0xca, 0xdc, 0xd7, 0xd8, 0xe0, 0xf2, 0x0e,
                                                                   0x35, 0x06, 0x50, 0x9c, 0x0d, 0x71, 0x11,
                                                                   0x14, 0x71, 0x74, 0x19, 0x41, 0xa5}));
  Dongle d;
  LogCapture logs;
  auto dev = RtlSdrDevice::open(d.bus, "00000001");
  ASSERT_TRUE(dev) << dev.error().text();
  const auto log = wire(d.chip->log());

  std::vector<Wire> expected = baseband();
  // The demodulator writes are 4 + 5 + 20 + 10 = 39. With a check read each they make 78
  // transfers, and the six writes before them bring the total to 84.
  EXPECT_EQ(expected.size(), 1 + 5 + 39 * 2u) << "step 5, then 5 block writes and 39 demodulator writes";
  // Probe (the R820T answers at once), R82xx demodulator settings, EEPROM.
  expected.push_back({0x40, 0x0034, 0x0610, {0x00}, 1});
  expected.push_back({0xc0, 0x0034, 0x0600, {}, 1});
  for (auto [page, addr, value] : std::vector<std::array<std::uint8_t, 3>>{
           {1, 0xb1, 0x1a}, {0, 0x08, 0x4d}, {1, 0x19, 0x38}, {1, 0x1a, 0x11}, {1, 0x1b, 0x12}, {1, 0x15, 0x01}}) {
    expected.push_back(demod_w(page, addr, {value}));
    expected.push_back(kCheck);
  }
  // The offset is written once and 256 single-byte reads follow, relying on the EEPROM to advance
  // by itself.
  expected.push_back({0x40, 0x00a0, 0x0610, {0x00}, 1});
  for (int i = 0; i < 256; ++i) expected.push_back({0xc0, 0x00a0, 0x0600, {}, 1});
  // By now 355 transfers are expected: 84, then 2 for the probe, 12 for the settings and 257 for
  // the EEPROM. The log must be longer, or the ranges taken from it below would run past its end.
  ASSERT_GT(log.size(), expected.size() + 2);
  EXPECT_EQ(std::vector<Wire>(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(expected.size())), expected);

  // Then the tuner's initialisation on its I2C address, and the repeater closed last.
  for (std::size_t i = expected.size(); i + 2 < log.size(); ++i) EXPECT_EQ(log[i].value, 0x34) << i;
  // The last two transfers close the repeater: the same write as in the opening pulse, without bit
  // 0x08, and its check read.
  EXPECT_EQ(log[log.size() - 2], demod_w(1, 0x01, {0x10}));
  EXPECT_EQ(log.back(), kCheck);
  EXPECT_FALSE(d.chip->repeater_on());

  EXPECT_EQ(dev->freq, 0u);
  EXPECT_EQ(dev->rate, 0u);
  EXPECT_FALSE(dev->powered_down);
  EXPECT_EQ(dev->tuner->get_info(), r820t_info());
  EXPECT_EQ(dev->serial, "00000001");
  const std::vector<std::string> infos = logs.texts(LogLevel::info);
  EXPECT_EQ(infos.front(), "Opening device with serial 00000001");
  EXPECT_NE(std::find(infos.begin(), infos.end(), "Probing I2C address 0x34 checking address 0x0"), infos.end());
  EXPECT_NE(std::find(infos.begin(), infos.end(), "Got tuner ID r820t"), infos.end());
  EXPECT_EQ(infos.back(), "Init complete");
}

TEST(Open, ProbeGoesOnToTheR828dAndRefusesADongleWithNeither) {
  {
    fake::FakeRtl2832::Options o;
    o.tuner_addr = 0x74;
    Dongle d(o);
    LogCapture logs;
    auto dev = RtlSdrDevice::open(d.bus, "00000001");
    ASSERT_TRUE(dev) << dev.error().text();
    EXPECT_EQ(dev->tuner->get_info(), r828d_info());
    // The miss at 0x34 is logged and does not end the open; exactly one error shows that the
    // second address answered at once.
    EXPECT_EQ(logs.texts(LogLevel::error), std::vector<std::string>{"Reading failed, continuing. Err: endpoint stalled"});
  }
  // The probe can miss in two ways: a chip answers at 0x34 with an id that does not match, or
  // nothing answers at either address.
  for (std::optional<std::uint8_t> addr : {std::optional<std::uint8_t>(0x34), std::optional<std::uint8_t>()}) {
    SCOPED_TRACE(addr ? "wrong id at 0x34" : "no tuner");
    fake::FakeRtl2832::Options o;
    o.tuner_addr = addr;
    o.tuner_id = 0x12;
    Dongle d(o);
    LogCapture logs;
    auto dev = RtlSdrDevice::open(d.bus, "00000001");
    ASSERT_FALSE(dev);
    EXPECT_EQ(dev.error(), RtlSdrError::message("Failed to find tuner, aborting"));
    std::size_t probes = 0;
    for (const auto& l : logs.texts(LogLevel::info)) probes += l.starts_with("Probing I2C address");
    EXPECT_EQ(probes, 2u);
    EXPECT_FALSE(d.chip->claimed()) << "the interface is released";
    // The probe of the second address is the last traffic, so not even the repeater is closed
    // after it.
    EXPECT_EQ(d.chip->log().back().setup.value, 0x74) << "no power-down after a failed open";
  }
}

TEST(Open, SerialMustMatchExactlyOnAKnownDongle) {
  struct Case {
    std::string name;
    std::vector<usb::DeviceInfo> listed;
    std::string wanted;
    // Empty when the open must be refused.
    std::optional<std::uint8_t> opened;  // address
  };
  auto at = [](std::string serial, std::uint8_t addr) { return dongle_info(std::move(serial), addr); };
  // The right serial under a vendor id outside the table: the pair of ids has to match as well.
  usb::DeviceInfo foreign = at("00000001", 9);
  foreign.vendor_id = 0x1234;
  usb::DeviceInfo no_serial = at("", 5);
  // Takes the serial away altogether, so this case is about a missing value and not a differing
  // one.
  no_serial.serial.reset();
  usb::DeviceInfo other_pair = at("00000001", 7);
  other_pair.vendor_id = 0x1f4d;
  other_pair.product_id = 0xd803;
  const Case cases[] = {
      {"exact", {at("00000001", 2)}, "00000001", 2},
      {"not by number", {at("00000001", 2)}, "1", {}},
      {"no trailing blank", {at("00000001", 2)}, "00000001 ", {}},
      {"case counts", {at("abcdef", 2)}, "ABCDEF", {}},
      {"wherever it stands", {at("111", 2), at("222", 3), at("333", 4)}, "333", 4},
      {"first of two equal serials", {at("111", 2), at("dup", 3), at("dup", 4)}, "dup", 3},
      {"pair outside the table", {foreign}, "00000001", {}},
      {"no reported serial", {no_serial}, "", {}},
      {"another known pair", {foreign, other_pair}, "00000001", 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake::FakeBus bus;
    std::vector<std::shared_ptr<fake::FakeRtl2832>> chips;
    for (const auto& info : c.listed) {
      chips.push_back(fake::FakeRtl2832::create());
      chips.back()->tuner().set_locked(true);
      bus.add(info, chips.back());
    }
    auto dev = RtlSdrDevice::open(bus, c.wanted);
    if (c.opened) {
      ASSERT_TRUE(dev) << dev.error().text();
      // Exactly one open also shows that the dongles passed over were only listed. With equal
      // serials the address tells which was taken: 3, the first in the list.
      ASSERT_EQ(bus.opened().size(), 1u);
      EXPECT_EQ(bus.opened()[0].second, *c.opened);
    } else {
      ASSERT_FALSE(dev);
      EXPECT_EQ(dev.error(), RtlSdrError::message("No device found with serial " + c.wanted));
      EXPECT_TRUE(bus.opened().empty());
    }
  }
}

TEST(Open, KnownDongleTableAndItsUdevRules) {
  const auto table = known_rtl_device_table();
  ASSERT_EQ(table.size(), 42u);
  for (const auto& d : table) EXPECT_TRUE(is_known_rtl_device(d.vendor_id, d.product_id)) << d.name;
  EXPECT_FALSE(is_known_rtl_device(0x0bda, 0x2833));
  // The ids of a known vendor the wrong way round must not match, so the two arguments are not
  // interchangeable.
  EXPECT_FALSE(is_known_rtl_device(0x2832, 0x0bda));

  // The shipped rule file is the one the table makes (scripts/gen_udev_rules writes it through this test).
  const std::string path = std::string(orvek::build_paths::source_dir) + "/data/udev/60-orvek-rtlsdr.rules";
  // With the variable set, the file is rewritten before it is compared. The temporary stream
  // closes at the end of the statement, so the read below sees the whole text.
  if (std::getenv("ORVEK_WRITE_UDEV_RULES")) std::ofstream(path, std::ios::binary) << rtl_udev_rules();
  std::ifstream in(path, std::ios::binary);
  const std::string shipped((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(shipped, rtl_udev_rules()) << "regenerate data/udev/60-orvek-rtlsdr.rules with scripts/gen_udev_rules";
  std::size_t rules = 0;
  // Moving p on by one after each hit keeps find from returning the same rule again. The table's
  // 42 entries must give 42 rules.
  for (std::size_t p = 0; (p = shipped.find("SUBSYSTEM==\"usb\"", p)) != std::string::npos; ++p) ++rules;
  EXPECT_EQ(rules, 42u);
  EXPECT_NE(shipped.find("ATTRS{idVendor}==\"1d19\", ATTRS{idProduct}==\"1104\""), std::string::npos);
}

TEST(Open, BlogModelAndTunerCrystal) {
  struct Case {
    std::optional<std::string> manufacturer, product;
    std::uint8_t tuner_addr;
    BlogVariant blog;
    std::uint32_t tuner_xtal;
  };
  // At 0x74 the crystal is 16 MHz except on the V4; at 0x34 it is 28.8 MHz whatever the model. The
  // model needs both texts to match: a Blog V4 product under another manufacturer counts as none.
  const Case cases[] = {
      {"RTLSDRBlog", "Blog V4", 0x74, BlogVariant::V4, 28'800'000},
      {"RTLSDRBlog", "Blog V4L", 0x74, BlogVariant::V4L, 16'000'000},
      {"RTLSDRBlog", "Blog V3", 0x74, BlogVariant::None, 16'000'000},
      {"Realtek", "Blog V4", 0x74, BlogVariant::None, 16'000'000},
      {"RTLSDRBlog", "Blog V4", 0x34, BlogVariant::V4, 28'800'000},
      {"RTLSDRBlog", "Blog V4L", 0x34, BlogVariant::V4L, 28'800'000},
      {"Realtek", "RTL2838UHIDIR", 0x34, BlogVariant::None, 28'800'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} / {} / {:#x}", *c.manufacturer, *c.product, c.tuner_addr));
    fake::FakeRtl2832::Options o;
    o.tuner_addr = c.tuner_addr;
    usb::DeviceInfo info = dongle_info();
    info.manufacturer = c.manufacturer;
    info.product = c.product;
    Dongle d(o, info);
    LogCapture logs;
    auto dev = RtlSdrDevice::open(d.bus, "00000001");
    ASSERT_TRUE(dev) << dev.error().text();
    EXPECT_EQ(dev->blog, c.blog);
    EXPECT_EQ(dev->tuner_xtal, c.tuner_xtal);
    EXPECT_EQ(dev->tuner->get_xtal_freq(), c.tuner_xtal);
    const auto infos = logs.texts(LogLevel::info);
    const bool said = std::find(infos.begin(), infos.end(), fmt::format("RTL-SDR Blog {} detected", to_string(c.blog))) !=
                      infos.end();
    // Compared both ways: the line must appear for a detected model and must be absent otherwise.
    EXPECT_EQ(said, c.blog != BlogVariant::None);
  }
  EXPECT_EQ(detect_blog_model(std::nullopt, "Blog V4"), BlogVariant::None);
  EXPECT_EQ(detect_blog_model("RTLSDRBlog", std::nullopt), BlogVariant::None);
}

TEST(Open, EepromByte7GivesTheTwoOptions) {
  struct Case {
    std::uint8_t byte7;
    bool force_bias_tee, swap;
  };
  // Bit 0x02 clear forces the bias tee and bit 0x01 set swaps the inputs. So 0xa5, which ends in
  // binary 01, gives both, and 0x02 gives neither. The four rows cover each combination of the two
  // bits.
  for (const Case& c : {Case{0xa5, true, true}, Case{0x02, false, false}, Case{0x00, true, false},
                        Case{0x03, false, true}}) {
    SCOPED_TRACE(c.byte7);
    Dongle d;
    d.chip->set_eeprom(7, c.byte7);
    // Neighbours of 0xff would read as no bias tee and a swap, so a wrong offset shows up in every
    // case but the 0x03 one, which has the same low bits.
    d.chip->set_eeprom(6, 0xff);
    d.chip->set_eeprom(8, 0xff);
    RtlSdrDevice dev = d.open();
    EXPECT_EQ(dev.force_bias_tee, c.force_bias_tee);
    EXPECT_EQ(dev.direct_sampling_swap, c.swap);
  }
}

TEST(UsbStrings, DescriptorDecoding) {
  using O = std::optional<std::string>;
  EXPECT_EQ(decode_string_descriptor(fake::FakeRtl2832::string_descriptor(u"RTLSDRBlog")), O("RTLSDRBlog"));
  EXPECT_EQ(decode_string_descriptor(fake::FakeRtl2832::string_descriptor(u"無線 ü")), O("無線 ü"));
  // A character beyond 16 bits arrives as a surrogate pair and must come out as one four-byte
  // UTF-8 sequence, not as two characters.
  EXPECT_EQ(decode_string_descriptor(fake::FakeRtl2832::string_descriptor(u"\U0001F4E1")), O("\xF0\x9F\x93\xA1"));
  EXPECT_EQ(decode_string_descriptor(Bytes{2, 3}), O(""));
  // An unpaired surrogate turns into U+FFFD and decoding goes on with the A. The literal is split
  // because A is a hex digit and would otherwise join the escape before it.
  EXPECT_EQ(decode_string_descriptor(Bytes{6, 3, 0x00, 0xd8, 'A', 0}), O("\xEF\xBF\xBD" "A")) << "lone high";
  // A low surrogate before a high one is no pair, so each is replaced on its own.
  EXPECT_EQ(decode_string_descriptor(Bytes{6, 3, 0x00, 0xdc, 0x00, 0xd8}), O("\xEF\xBF\xBD\xEF\xBF\xBD"));
  EXPECT_EQ(decode_string_descriptor(Bytes{6, 3, 'A', 0}), std::nullopt) << "length byte above the size";
  EXPECT_EQ(decode_string_descriptor(Bytes{2, 3, 'A', 0}), std::nullopt) << "length byte below the size";
  EXPECT_EQ(decode_string_descriptor(Bytes{4, 2, 'A', 0}), std::nullopt) << "not a string descriptor";
  EXPECT_EQ(decode_string_descriptor(Bytes{}), std::nullopt);

  // The language id is little endian: 0x11, 0x04 is 0x0411.
  EXPECT_EQ(first_language(Bytes{4, 3, 0x11, 0x04}), 0x0411);
  EXPECT_EQ(first_language(Bytes{6, 3, 0x07, 0x04, 0x09, 0x04}), 0x0407);
  // An empty list, a wrong descriptor type and, in the last case, a length byte of 5 on four bytes
  // all fall back to 0x0409.
  EXPECT_EQ(first_language(Bytes{2, 3}), 0x0409);
  EXPECT_EQ(first_language(Bytes{4, 2, 0x11, 0x04}), 0x0409);
  EXPECT_EQ(first_language(Bytes{5, 3, 0x11, 0x04}), 0x0409);
}

TEST(UsbStrings, MissingSystemTextsAreReadFromTheDevice) {
  fake::FakeRtl2832::Options o;
  // Entry 0 is the list of languages, the others are the texts by index. The serial's text differs
  // from the one the system reports, so that the test can tell which was kept.
  o.strings = {{0, {4, 3, 0x11, 0x04}},
               {1, fake::FakeRtl2832::string_descriptor(u"RTLSDRBlog")},
               {2, fake::FakeRtl2832::string_descriptor(u"Blog V4")},
               {3, fake::FakeRtl2832::string_descriptor(u"ignored")}};
  o.tuner_addr = 0x74;
  usb::DeviceInfo info = dongle_info();
  info.manufacturer.reset();
  info.product.reset();
  Dongle d(o, info);
  auto dev = RtlSdrDevice::open(d.bus, "00000001");
  ASSERT_TRUE(dev) << dev.error().text();
  EXPECT_EQ(dev->manufacturer, "RTLSDRBlog");
  EXPECT_EQ(dev->product, "Blog V4");
  EXPECT_EQ(dev->serial, "00000001") << "the system's serial stays";
  EXPECT_EQ(dev->blog, BlogVariant::V4);
  const auto log = d.chip->log();
  ASSERT_GE(log.size(), 4u);
  // The language list is asked for first, with language 0, because its answer supplies the
  // language for the three text reads.
  EXPECT_EQ(log[0].setup, (usb::ControlSetup{0x80, 6, 0x0300, 0x0000}));
  // The value is the string descriptor type 3 above the index. Index 3 is read too, although the
  // serial is already known.
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(log[i].setup, (usb::ControlSetup{0x80, 6, static_cast<std::uint16_t>(0x0300 | i), 0x0411}));

  // A language list that cannot be read: US English; an index of 0 is not read; a failed read leaves the text out.
  fake::FakeRtl2832::Options o2;
  o2.descriptor.product_index = 0;
  usb::DeviceInfo info2 = dongle_info();
  info2.manufacturer.reset();
  info2.product.reset();
  Dongle d2(o2, info2);
  // The first failure hits the language list and the second the manufacturer's text. Neither ends
  // the open, since these texts are optional.
  d2.chip->fail_at(0, {TransferErrorKind::stall});
  d2.chip->fail_at(1, {TransferErrorKind::timed_out});
  auto dev2 = RtlSdrDevice::open(d2.bus, "00000001");
  ASSERT_TRUE(dev2) << dev2.error().text();
  EXPECT_EQ(dev2->manufacturer, std::nullopt);
  EXPECT_EQ(dev2->product, std::nullopt);
  const auto log2 = d2.chip->log();
  EXPECT_EQ(log2[1].setup, (usb::ControlSetup{0x80, 6, 0x0301, 0x0409}));
  // Straight from index 1 to 3: the product's index of 0 costs no transfer.
  EXPECT_EQ(log2[2].setup, (usb::ControlSetup{0x80, 6, 0x0303, 0x0409}));
  EXPECT_EQ(log2[3].setup.request_type, 0x40) << "then the chip's registers";
}

TEST(Open, ListingAndOpeningFailuresAreUsbErrors) {
  {
    Dongle d;
    d.bus.fail_listing({usb::AccessErrorKind::other, "no USB file system", -1});
    LogCapture logs;
    auto dev = RtlSdrDevice::open(d.bus, "00000001");
    ASSERT_FALSE(dev);
    EXPECT_EQ(dev.error().text(), "no USB file system (error -1)");
    EXPECT_EQ(logs.texts(LogLevel::info), std::vector<std::string>{"Failed to get devices: no USB file system (error -1)"});
  }
  {
    Dongle d;
    d.bus.fail_open({usb::AccessErrorKind::access_denied, "opening the device: Access denied", -3});
    LogCapture logs;
    auto dev = RtlSdrDevice::open(d.bus, "00000001");
    ASSERT_FALSE(dev);
    EXPECT_EQ(logs.texts(LogLevel::info).back(), "Failed to open device: opening the device: Access denied (error -3)");
  }
  {
    Dongle d;
    d.chip->fail_claim({usb::AccessErrorKind::busy, "claiming interface 0: Resource busy", -6});
    auto dev = RtlSdrDevice::open(d.bus, "00000001");
    ASSERT_FALSE(dev);
    EXPECT_EQ(dev.error().text(), "claiming interface 0: Resource busy (error -6)");
    // Claiming the interface comes before any traffic, so a busy dongle is left untouched.
    EXPECT_EQ(d.chip->transfer_count(), 0u);
  }
}

// The tuner's own shutdown belongs between the first check read and the closing of the repeater.
// It is not listed here, so this is a frame and not the whole sequence.
const std::vector<Wire> kPowerDown = {demod_w(1, 0x01, {0x18}), kCheck, demod_w(1, 0x01, {0x10}), kCheck,
                                      sys_w(0x3000, {0x20})};

TEST(Close, PowersDownOnceAndRetriesAFailedPowerDown) {
  Dongle d;
  {
    RtlSdrDevice dev = d.open();
    ASSERT_TRUE(dev.deinit_baseband());
    const auto log = wire(d.chip->log());
    // Four transfers open and close the repeater, 11 go to the tuner and one powers the chip off,
    // 16 in all. The tuner's are checked by number only.
    ASSERT_EQ(log.size(), 4u + 11 + 1);
    EXPECT_EQ(std::vector<Wire>(log.begin(), log.begin() + 2), std::vector<Wire>(kPowerDown.begin(), kPowerDown.begin() + 2));
    EXPECT_EQ(log.back(), kPowerDown.back());
    EXPECT_TRUE(dev.powered_down);
    d.chip->clear_log();
  }
  EXPECT_EQ(d.chip->transfer_count(), 0u) << "close after a successful power-down";
  EXPECT_FALSE(d.chip->claimed());

  Dongle e;
  LogCapture logs;
  {
    RtlSdrDevice dev = e.open();
    // Index 15 is the sixteenth and last transfer, so everything before it has already succeeded
    // once.
    e.chip->fail_at(15, {TransferErrorKind::disconnected});  // the demodulator's power-off
    EXPECT_FALSE(dev.deinit_baseband());
    EXPECT_FALSE(dev.powered_down);
    e.chip->clear_log();
  }
  // The flag stayed false, so the destructor runs all 16 transfers again and not just the failed
  // one.
  EXPECT_EQ(e.chip->transfer_count(), 16u) << "close tries again";
  EXPECT_TRUE(logs.texts(LogLevel::error).empty());

  Dongle f;
  {
    RtlSdrDevice dev = f.open();
    // The destructor has no way to return an error, so the failure has to show up in the log.
    f.chip->fail_at(0, {TransferErrorKind::disconnected});
  }
  EXPECT_EQ(logs.lines().back(), (LogLine{LogLevel::error, "rtlsdr_driver", "Failed to power down on close: device disconnected"}));
}

TEST(FailNthOpen, EveryTransferFailureEndsTheOpenAndReleasesTheDongle) {
  Dongle clean;
  auto opened = RtlSdrDevice::open(clean.bus, "00000001");
  ASSERT_TRUE(opened);
  const auto full = clean.chip->log();  // before the record's release powers it down
  for (std::size_t n = 0; n < full.size(); ++n) {
    SCOPED_TRACE(n);
    Dongle d;
    // Two kinds in turn, so that the error returned must be the one armed and not a fixed one.
    const usb::TransferError kind{n % 2 ? TransferErrorKind::timed_out : TransferErrorKind::fault};
    d.chip->fail_at(n, kind);
    auto dev = RtlSdrDevice::open(d.bus, "00000001");
    ASSERT_FALSE(dev);
    // The tuner's initialisation uses 0x34 as well, so the value alone cannot tell a probe. The
    // probe is transfers 84 and 85, right after the baseband writes, and the initialisation starts
    // only at 355; the limit of 100 lies between them.
    const bool probe = full[n].setup.value == 0x34 && n < 100;
    if (probe) {
      // A failed probe only moves on to the next address, which answers nobody here.
      EXPECT_EQ(dev.error(), RtlSdrError::message("Failed to find tuner, aborting"));
    } else {
      EXPECT_EQ(dev.error(), RtlSdrError::transfer(kind));
      EXPECT_EQ(d.chip->transfer_count(), n + 1);
    }
    EXPECT_FALSE(d.chip->claimed());
  }
}

}  // namespace
