// The device listing over faked USB, libairspy and SoapySDR, and the SoapySDR capability query with its cache.

#include "sdr/device.h"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/json/parse.h"
#include "base/log.h"
#include "base/unicode.h"
#include "sdr/soapy/registry.h"
#include "sdr/tests/fake_libairspy/fake_airspy.h"
#include "sdr/tests/soapy/soapy_module.h"

namespace {

using namespace orvek;
using namespace orvek::sdr;
using rtlsdr::usb::AccessError;
using rtlsdr::usb::DeviceInfo;

// With airspy_override_set answering false, the listing drops a not_found error without a word, so
// this stands for a machine with nothing installed. Any other kind of error would show up in
// errors.
IoResult<const AirspyLib*> no_airspy() {
  return std::unexpected(
      IoError{IoErrorKind::not_found, "libairspy を導入するか ORVEK_AIRSPY_LIB で指定する: x"});
}
// A default SoapyLoadError means the library was not found, which the listing passes over in
// silence. One built from Failed carries a text and is reported as "soapy: ...".
std::expected<const SoapyLib*, SoapyLoadError> no_soapy() { return std::unexpected(SoapyLoadError{}); }

// Nothing attached and no libraries, unless a test puts something in.
DeviceListingSeams bare() {
  DeviceListingSeams s;
  s.usb_devices = [] { return std::expected<std::vector<DeviceInfo>, AccessError>(std::vector<DeviceInfo>{}); };
  s.airspy = no_airspy;
  s.airspy_override_set = [] { return false; };
  // Serials given here are merged into what the library lists, so an empty vector adds nothing.
  s.open_airspy = [] { return std::vector<std::uint64_t>{}; };
  s.soapy = no_soapy;
  return s;
}

// One listing calls usb_devices twice, first for the RTL-SDR dongles and then for the HackRF
// boards. Each call gets the full list and the listing picks out the ids of that kind. The lambda
// holds its own copy, so the seams may outlive the argument.
DeviceListingSeams with_usb(std::vector<DeviceInfo> devices) {
  DeviceListingSeams s = bare();
  s.usb_devices = [devices] { return std::expected<std::vector<DeviceInfo>, AccessError>(devices); };
  return s;
}

// Builds an expected entry. soapy_driver and args keep their defaults, which the JSON shows as
// null and {}.
ListedDevice native(DeviceDriver driver, std::string serial, std::string label, bool unique = true) {
  ListedDevice d;
  d.driver = driver;
  d.serial = std::move(serial);
  d.label = std::move(label);
  d.unique = unique;
  return d;
}

class DeviceListingTest : public ::testing::Test {
 protected:
  // The last logged summary outlives a single listing and would outlive a test too. Without
  // forgetting it, a test that expects a record could find the same summary already logged by an
  // earlier one.
  void SetUp() override { forget_listing_summary(); }
  log::RingSink log_;
};

// Covers the choice by vendor and product id, the fallback names, and uniqueness. A missing or
// empty product text gives way to a name chosen by id, as for 0bda:2832 and 1d50:cc15. The two
// dongles share 00000001, so neither is unique. The Logitech receiver matches no known id and is
// left out.
TEST_F(DeviceListingTest, UsbDevicesBecomeDonglesAndBoardsWithTheirLabels) {
  const std::vector<DeviceInfo> usb = {
      {0x0bda, 0x2838, 1, 2, "Realtek", "RTL2838UHIDIR", "00000001"},
      {0x0bda, 0x2832, 1, 3, "Realtek", std::nullopt, "00000001"},
      {0x1d50, 0x6089, 1, 4, "Great Scott Gadgets", "HackRF One", " 0000000000000000457863C82B5B6F1F\n"},
      {0x1d50, 0x604b, 1, 5, std::nullopt, std::nullopt, "457863c82b5b6f1f"},
      {0x1d50, 0xcc15, 1, 6, std::nullopt, "", std::nullopt},
      {0x046d, 0xc52b, 1, 7, "Logitech", "USB Receiver", "ABC"},
  };
  const DeviceListing got = enumerate_devices(with_usb(usb));
  // The order counts as well: dongles come before boards, and within a kind the USB order stays.
  // The HackRF serial is trimmed and put in lower case, and its label shows just the last eight
  // digits.
  const std::vector<ListedDevice> want = {
      native(DeviceDriver::rtlsdr, "00000001", "RTL2838UHIDIR (serial=00000001) (native)", false),
      native(DeviceDriver::rtlsdr, "00000001", "RTL-SDR (serial=00000001) (native)", false),
      native(DeviceDriver::hackrf, "0000000000000000457863c82b5b6f1f", "HackRF One (serial=2b5b6f1f) (native)"),
      // A serial of another length is no serial; two boards without one are not told apart.
      native(DeviceDriver::hackrf, "", "HackRF Jawbreaker (serial=) (native)", false),
      native(DeviceDriver::hackrf, "", "rad1o (serial=) (native)", false),
  };
  EXPECT_EQ(got.devices, want);
  EXPECT_TRUE(got.errors.empty());
}

TEST_F(DeviceListingTest, HackRfSerialsAreThirtyTwoHexDigitsOrNone) {
  struct Case {
    std::optional<std::string> text;
    std::string serial;
    std::string label_tail;
  };
  // White space around the digits is cut before they are counted, and upper case is folded. The
  // row with the sign has 32 characters in all, so a check of the length alone would let it
  // through, as would a number parser that takes a sign.
  const Case cases[] = {
      {"0000000000000000457863C82B5B6F1F", "0000000000000000457863c82b5b6f1f", "2b5b6f1f"},
      {"\t000000000000000000000000000000aB  ", "000000000000000000000000000000ab", "000000ab"},
      {"0000000000000000457863c82b5b6f1", "", ""},    // 31 digits
      {"+000000000000000457863c82b5b6f1f", "", ""},   // a sign is no digit
      {"0000000000000000457863c82b5b6f1g", "", ""},
      {"", "", ""},
      {std::nullopt, "", ""},
  };
  for (const Case& c : cases) {
    const DeviceListing got =
        enumerate_devices(with_usb({{0x1d50, 0x6089, 1, 2, std::nullopt, std::nullopt, c.text}}));
    // Stops the test here if the list is empty, since the lines below index its first entry. A bad
    // serial must blank the serial and not drop the board.
    ASSERT_EQ(got.devices.size(), 1u);
    EXPECT_EQ(got.devices[0].serial, c.serial) << c.text.value_or("(none)");
    EXPECT_EQ(got.devices[0].label, "HackRF One / HackRF Pro (serial=" + c.label_tail + ") (native)");
  }
}

// The result is the union of the library's list and the serials held open. The library has ff and
// 0123456789abcdef, the open ones are 0123456789abcdef and 10, and the listing gives 10, ff,
// 0123456789abcdef, each padded to 16 hex digits.
TEST_F(DeviceListingTest, AirspySerialsHeldOpenAreListedOnceInAscendingOrder) {
  sdr::testing::FakeAirspy& fake = sdr::testing::FakeAirspy::get();
  // The fake is one object for the whole process, so devices added by another test would still be
  // attached.
  fake.reset();
  fake.add(0x00000000000000ffULL, {10'000'000});
  fake.add(0x0123456789abcdefULL, {10'000'000});
  DeviceListingSeams s = bare();
  s.airspy = fake.library();
  // One held open that the library still lists, one it no longer lists.
  s.open_airspy = [] { return std::vector<std::uint64_t>{0x0123456789abcdefULL, 0x10ULL}; };
  const DeviceListing got = enumerate_devices(s);
  const std::vector<ListedDevice> want = {
      native(DeviceDriver::airspy, "0000000000000010", "Airspy R2 / Mini (serial=0000000000000010) (native)"),
      native(DeviceDriver::airspy, "00000000000000ff", "Airspy R2 / Mini (serial=00000000000000ff) (native)"),
      native(DeviceDriver::airspy, "0123456789abcdef", "Airspy R2 / Mini (serial=0123456789abcdef) (native)"),
  };
  EXPECT_EQ(got.devices, want);
  EXPECT_TRUE(got.errors.empty());

  // When the library's own list fails, the serials held open are not listed either: the kind
  // yields its error text and no devices.
  fake.fail("airspy_list_devices", -1000);
  const DeviceListing failed = enumerate_devices(s);
  EXPECT_TRUE(failed.devices.empty());
  EXPECT_EQ(failed.errors, std::vector<std::string>{"airspy: Airspy 列挙: fake: usb failed (-1000)"});
  // Takes the scripted failure away again, as it would otherwise reach the next user of the shared
  // fake.
  fake.reset();
}

TEST_F(DeviceListingTest, AMissingAirspyLibraryIsReportedOnlyWhenNamed) {
  DeviceListingSeams s = bare();
  // Neither library is found and nobody named one, so the listing equals an empty one, without
  // errors.
  EXPECT_EQ(enumerate_devices(s), DeviceListing{});
  // With the variable set, the same not_found kind becomes an error, because a path that was named
  // and cannot be loaded should not go unnoticed.
  s.airspy_override_set = [] { return true; };
  s.airspy = [] {
    return IoResult<const AirspyLib*>(
        std::unexpected(IoError{IoErrorKind::not_found, "ORVEK_AIRSPY_LIB=/nowhere/libairspy.so: dlopen failed"}));
  };
  EXPECT_EQ(enumerate_devices(s).errors,
            std::vector<std::string>{"airspy: ORVEK_AIRSPY_LIB=/nowhere/libairspy.so: dlopen failed"});
  // Any other load failure is reported with or without the variable.
  s.airspy_override_set = [] { return false; };
  s.airspy = [] { return IoResult<const AirspyLib*>(std::unexpected(IoError{IoErrorKind::other, "壊れている"})); };
  EXPECT_EQ(enumerate_devices(s).errors, std::vector<std::string>{"airspy: 壊れている"});
}

// Each kind fails in its own way: an error value from USB, an exception from the libairspy loader,
// and a load failure from SoapySDR. None may keep the HackRF board off the list, and the texts
// come in the order rtlsdr, airspy, soapy.
TEST_F(DeviceListingTest, FailingKindsAddTheirTextAndTheOthersAreStillListed) {
  DeviceListingSeams s = bare();
  int usb_calls = 0;
  // The RTL-SDR listing fails, the HackRF one (the second USB listing) finds a board.
  s.usb_devices = [&usb_calls]() -> std::expected<std::vector<DeviceInfo>, AccessError> {
    // The counter relies on the RTL-SDR listing asking first. If the order of the kinds changed,
    // the failure would land on the HackRF listing and the expected prefix would be wrong.
    if (usb_calls++ == 0)
      return std::unexpected(AccessError{rtlsdr::usb::AccessErrorKind::other, "USB が無い", std::nullopt});
    return std::vector<DeviceInfo>{{0x1d50, 0x6089, 1, 2, std::nullopt, std::nullopt, std::nullopt}};
  };
  // The throw must end as a text in errors and not leave enumerate_devices.
  s.airspy = []() -> IoResult<const AirspyLib*> { throw std::runtime_error("libairspy が落ちた"); };
  s.soapy = [] {
    return std::expected<const SoapyLib*, SoapyLoadError>(
        std::unexpected(SoapyLoadError{SoapyLoadError::Failed{"ABI が違う"}}));
  };
  const DeviceListing got = enumerate_devices(s);
  EXPECT_EQ(got.devices, (std::vector<ListedDevice>{
                             native(DeviceDriver::hackrf, "", "HackRF One / HackRF Pro (serial=) (native)")}));
  EXPECT_EQ(got.errors, (std::vector<std::string>{"rtlsdr: USB が無い", "airspy: libairspy が落ちた",
                                                  "soapy: ABI が違う"}));
  // Devices come first, then the failures after their own heading, with " / " between the parts.
  EXPECT_EQ(describe_devices(got),
            "デバイス: HackRF One / HackRF Pro (serial=) (native) / 列挙の失敗: rtlsdr: USB が無い / airspy: "
            "libairspy が落ちた / soapy: ABI が違う");
  const auto records = log_.records();
  // The one record comes from enumerate_devices; describe_devices builds its text without logging.
  // A listing with errors is logged as a warning, one without as Info.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Warn);
  EXPECT_EQ(records[0].target, "orvek_sdr::device");
}

// Five listings run in the order none, none, one, one, none, and three records remain.
TEST_F(DeviceListingTest, TheSummaryIsLoggedOnlyWhenItChanges) {
  DeviceListingSeams s = bare();
  EXPECT_EQ(describe_devices(enumerate_devices(s)), "デバイス: なし");
  enumerate_devices(s);
  const DeviceListingSeams one = with_usb({{0x0bda, 0x2838, 1, 2, std::nullopt, "RTL2838UHIDIR", "7"}});
  enumerate_devices(one);
  enumerate_devices(one);
  // Only the last summary is remembered, so going back to an earlier one counts as a change and is
  // logged again.
  enumerate_devices(s);
  EXPECT_EQ(log_.texts("orvek_sdr::device"),
            (std::vector<std::string>{"デバイス: なし", "デバイス: RTL2838UHIDIR (serial=7) (native)",
                                      "デバイス: なし"}));
  for (const auto& r : log_.records()) EXPECT_EQ(r.level, log::Level::Info);
}

TEST_F(DeviceListingTest, RandomUsbTextsNeverBreakTheListingOrItsJson) {
  // The seed is fixed and the sequence of mt19937 is set by the standard, so a failing round can
  // be run again.
  std::mt19937 rng(20261215);
  const std::uint16_t ids[][2] = {{0x0bda, 0x2838}, {0x0bda, 0x2832}, {0x1d50, 0x6089}, {0x1d50, 0x604b},
                                  {0x1d50, 0xcc15}, {0x1234, 0x5678}};
  auto text = [&]() -> std::optional<std::string> {
    if (rng() % 5 == 0) return std::nullopt;
    std::string s(rng() % 40, '\0');
    // About a third of the characters are arbitrary bytes, which often makes invalid UTF-8. The
    // others run from '0' to '?', so digits are common.
    for (char& c : s) c = static_cast<char>(rng() % 3 == 0 ? rng() % 256 : '0' + rng() % 16);
    return s;
  };
  for (int round = 0; round < 200; ++round) {
    std::vector<DeviceInfo> usb(rng() % 12);
    for (DeviceInfo& d : usb) {
      // The last id in the table belongs to no supported device, so some entries must be skipped.
      const auto& id = ids[rng() % std::size(ids)];
      // Braced initialisers are evaluated from left to right, which keeps the draws in the same
      // order under every compiler.
      d = {id[0], id[1], 1, static_cast<std::uint8_t>(rng()), text(), text(), text()};
    }
    const DeviceListing got = enumerate_devices(with_usb(usb));
    for (const ListedDevice& d : got.devices) {
      // utf8_lossy changes nothing in valid text, so equality shows that the label is already
      // valid UTF-8 after the raw USB bytes went in.
      EXPECT_EQ(utf8_lossy(d.label), d.label);
      EXPECT_EQ(utf8_lossy(d.serial), d.serial);
    }
    EXPECT_TRUE(json::parse(device_listing_json(got))) << round;
  }
}

TEST(DeviceJson, KeysComeInTheirOrder) {
  DeviceListing l;
  l.devices.push_back(native(DeviceDriver::rtlsdr, "1", "RTL-SDR (serial=1) (native)"));
  ListedDevice s;
  s.driver = DeviceDriver::soapy;
  s.label = "rtlsdr (SoapySDR)";
  s.soapy_driver = "rtlsdr";
  // Entered with serial first, yet the JSON below has driver first: args come out sorted by key.
  // The quotes in the value check the escaping.
  s.args = {{"serial", "\"x\""}, {"driver", "rtlsdr"}};
  s.serial = "\"x\"";
  l.devices.push_back(s);
  l.errors.push_back("hackrf: だめ");
  // The raw strings need the delimiter j because the text contains a closing parenthesis followed
  // by a quote, as in (native)", which would end a plain raw string early.
  EXPECT_EQ(device_listing_json(l),
            R"j({"devices":[{"driver":"rtlsdr","serial":"1","label":"RTL-SDR (serial=1) (native)","unique":true,)j"
            R"j("soapy_driver":null,"args":{}},{"driver":"soapy","serial":"\"x\"","label":"rtlsdr (SoapySDR)",)j"
            R"j("unique":true,"soapy_driver":"rtlsdr","args":{"driver":"rtlsdr","serial":"\"x\""}}],)j"
            R"j("errors":["hackrf: だめ"]})j");
  SoapyDeviceCaps caps;
  caps.gains = {{"LNA", 0, 40, 8}, {"VGA", 0, 62.5, 0}};
  caps.has_agc = true;
  // A range with equal ends is a single fixed rate. Whole numbers still get a decimal point, so
  // 2e6 is written as 2000000.0.
  caps.rate_ranges = {{2e6, 2e6}, {1e6, 2.4e7}};
  EXPECT_EQ(soapy_caps_json(caps),
            R"j({"gains":[{"name":"LNA","min_db":0.0,"max_db":40.0,"step_db":8.0},{"name":"VGA","min_db":0.0,)j"
            R"j("max_db":62.5,"step_db":0.0}],"has_agc":true,"rate_ranges":[[2000000.0,2000000.0],)j"
            R"j([1000000.0,24000000.0]],"bias_t":false})j");
  EXPECT_EQ(soapy_caps_json(SoapyDeviceCaps{}), R"j({"gains":[],"has_agc":false,"rate_ranges":[],"bias_t":false})j");
}

// ---- SoapySDR, through Debian's library and the test module ----

class SoapyListingTest : public DeviceListingTest {
 protected:
  // One module serves the whole process and keeps its scripted devices between tests, so a test
  // that uses it begins with reset and its own device lines.
  sdr::testing::SoapyModule& m_ = sdr::testing::SoapyModule::get();
  DeviceListingSeams seams() const {
    DeviceListingSeams s = bare();
    s.soapy = m_.library();
    return s;
  }
};

// One native dongle and three SoapySDR entries are expected from four scripted lines, since the
// audio driver is left out. The label comes from the entry, or from the driver name if there is
// none.
TEST_F(SoapyListingTest, SoapyDevicesAreListedWithTheirDriverAndArguments) {
  m_.reset(
      "driver=rtlsdr, label=Generic RTL2832U OEM, serial=00000001\n"
      "driver=rtlsdr, serial=00000002\n"
      "driver=audio, label=Speakers\n"
      "driver=orvektest, label=, uri=tcp://a\n");
  DeviceListingSeams s = seams();
  s.usb_devices = [] {
    return std::expected<std::vector<DeviceInfo>, AccessError>(
        std::vector<DeviceInfo>{{0x0bda, 0x2838, 1, 2, std::nullopt, "RTL2838UHIDIR", "00000001"}});
  };
  const DeviceListing got = enumerate_devices(s);
  ASSERT_EQ(got.devices.size(), 4u) << describe_devices(got);
  EXPECT_EQ(got.devices[0], native(DeviceDriver::rtlsdr, "00000001", "RTL2838UHIDIR (serial=00000001) (native)"));
  // SoapySDR lists its drivers in an order of its own.
  auto by_serial = [&](std::string_view driver, std::string_view serial) -> const ListedDevice& {
    for (const ListedDevice& d : got.devices)
      if (d.driver == DeviceDriver::soapy && d.soapy_driver == driver && d.serial == serial) return d;
    throw std::runtime_error("not listed");
  };
  const ListedDevice& a = by_serial("rtlsdr", "00000001");
  EXPECT_EQ(a.label, "Generic RTL2832U OEM (SoapySDR)");
  EXPECT_EQ(a.args.at("label"), "Generic RTL2832U OEM");
  EXPECT_EQ(a.args.at("driver"), "rtlsdr");
  // The same dongle natively and through SoapySDR: both stay unique.
  EXPECT_TRUE(got.devices[0].unique);
  EXPECT_TRUE(a.unique);
  EXPECT_EQ(by_serial("rtlsdr", "00000002").label, "rtlsdr (SoapySDR)");
  EXPECT_EQ(by_serial("orvektest", "").label, "orvektest (SoapySDR)");  // an empty label counts as none
  EXPECT_TRUE(got.errors.empty());
  // The listing refreshed the enumeration cache the openings search first.
  std::lock_guard lock(soapy_enum_cache().mutex);
  // Three and not four: the audio entry is kept out of the cache too.
  EXPECT_EQ(soapy_enum_cache().entries.size(), 3u);
}

// Driver and serial decide here. The differing label does not tell the first two apart, and the
// third shares the serial alone.
TEST_F(SoapyListingTest, TwoSoapyDevicesWithOneIdentityAreNotUnique) {
  m_.reset("driver=orvektest, serial=S\ndriver=orvektest, serial=S, label=other\ndriver=rtlsdr, serial=S\n");
  const DeviceListing got = enumerate_devices(seams());
  ASSERT_EQ(got.devices.size(), 3u);
  EXPECT_FALSE(got.devices[0].unique);
  EXPECT_FALSE(got.devices[1].unique);
  EXPECT_TRUE(got.devices[2].unique);  // another SoapySDR driver
}

class CapabilityTest : public SoapyListingTest {
 protected:
  // Queries through the test module's library. The default empty args leave driver and serial to
  // identify the device.
  IoResult<SoapyDeviceCaps> caps(const std::string& driver, const std::string& serial, SoapyArgs args = {}) {
    return device_capabilities(driver, serial, args, m_.library());
  }
  SoapyOpenParams params(std::string driver, std::string serial) const {
    SoapyOpenParams p;
    p.driver = std::move(driver);
    p.serial = std::move(serial);
    p.center_hz = 100'000'000;
    // Matches the single rate 2400000 that the scripts of the opening tests offer.
    p.sample_rate = 2'400'000;
    return p;
  }
};

// A script gives rates as low:high pairs split by semicolons, and a gain as name:min:max:step. So
// TUNER:0:49.6:0.1 must come back as an element from 0 to 49.6 dB in steps of 0.1.
TEST_F(CapabilityTest, AQueryOpensTheDeviceAsksAndClosesIt) {
  m_.reset("driver=rtlsdr, serial=A, rates=1000000:3200000;250000:250000, gains=TUNER:0:49.6:0.1, agc=1\n");
  const auto got = caps("rtlsdr", "A");
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->gains, (std::vector<SoapyGainElement>{{"TUNER", 0, 49.6, 0.1}}));
  EXPECT_TRUE(got->has_agc);
  EXPECT_EQ(got->rate_ranges, (std::vector<std::array<double, 2>>{{1e6, 3.2e6}, {250000, 250000}}));
  EXPECT_TRUE(got->bias_t);
  // After the query no device is left open and no claim is held, otherwise a later opening would
  // find the device busy. What remains is the cached answer.
  EXPECT_EQ(m_.live_devices(), 0);
  EXPECT_EQ(soapy_claims().size(), 0u);
  EXPECT_EQ(cached_soapy_caps("rtlsdr", "A", {}), got.value());

  m_.reset("driver=orvektest, serial=B, rates=2400000:2400000\n");
  const auto plain = caps("orvektest", "B");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->bias_t);  // only the drivers with a bias-tee setting
  EXPECT_FALSE(plain->has_agc);
}

// While a source holds the device, the query cannot open it, so it answers from the record that
// the opening made.
TEST_F(CapabilityTest, AStreamingDeviceAnswersWhatItsOpeningRead) {
  m_.reset("driver=orvektest, serial=D, rates=2400000:2400000, gains=IF:0:30:1\n");
  auto source = open_soapy(params("orvektest", "D"), m_.library());
  ASSERT_TRUE(source) << source.error().message;
  // Drops the calls of the opening itself, whose make would otherwise be found by the check below.
  m_.clear_calls();
  const auto got = caps("orvektest", "D");
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->gains, (std::vector<SoapyGainElement>{{"IF", 0, 30, 1}}));
  EXPECT_TRUE(m_.calls("D make").empty());  // the device was not made a second time
  // The source gives up the device here, so the opening that follows tests whether the query left
  // a claim of its own behind.
  source->reset();
  // The claim of the query ended: the next opening succeeds.
  EXPECT_TRUE(open_soapy(params("orvektest", "D"), m_.library()));
}

TEST_F(CapabilityTest, ABusyDeviceWithoutARecordAndAGoneDevice) {
  m_.reset("driver=orvektest, serial=E, rates=2400000:2400000\n");
  {
    // The named variable keeps the claim until the end of the block. The query then has neither
    // the device nor a record, and answers resource_busy.
    auto claim = claim_soapy_device("orvektest", "E", {}, false);  // as a source holds it, before any record
    ASSERT_TRUE(claim);
    const auto got = caps("orvektest", "E");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), (IoError{IoErrorKind::resource_busy, "このデバイスは使用中で、能力をまだ読めていない"}));
  }
  ASSERT_TRUE(caps("orvektest", "E"));
  // Gone from the enumeration: the record answers; without one, the not-found text.
  m_.reset("driver=orvektest, serial=E, rates=2400000:2400000\n");
  // This success leaves the record that the query after the device is gone depends on.
  ASSERT_TRUE(caps("orvektest", "E"));
  m_.set_devices("");
  {
    std::lock_guard lock(soapy_enum_cache().mutex);
    // Openings search this cache before they enumerate, so an old entry would still lead to E. The
    // lock ends with the block, before the next query does its own search.
    soapy_enum_cache().entries.clear();
  }
  EXPECT_TRUE(caps("orvektest", "E"));
  // F was never queried, so no record can step in and the not-found text comes through.
  const auto missing = caps("orvektest", "F");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "SoapySDR の列挙に無いデバイスは開けない（driver=orvektest）");
  EXPECT_EQ(soapy_claims().size(), 0u);
}

// First the device opens but a question fails with no record to fall back on, then opening itself
// fails after a good query.
TEST_F(CapabilityTest, AFailingQuestionAnswersTheRecordOrTheFailure) {
  m_.reset("driver=orvektest, serial=G, rates=2400000:2400000, fail=getSampleRateRange\n");
  const auto failed = caps("orvektest", "G");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message.find("scripted getSampleRateRange failure"), std::string::npos)
      << failed.error().message;
  // The device made for the query has to be closed on the failing path as well.
  EXPECT_EQ(m_.live_devices(), 0);
  m_.reset("driver=orvektest, serial=G, rates=2400000:2400000\n");
  const auto good = caps("orvektest", "G");
  ASSERT_TRUE(good);
  // Changes the script and leaves the record of G in place, so the failing make is covered by the
  // earlier answer.
  m_.set_devices("driver=orvektest, serial=G, rates=2400000:2400000, fail=make\n");
  const auto cached = caps("orvektest", "G");
  ASSERT_TRUE(cached) << cached.error().message;
  EXPECT_EQ(*cached, *good);
  EXPECT_EQ(soapy_claims().size(), 0u);
}

// No device is scripted, so an answer about the device would mean that the library was not checked
// first. The listing is silent about a library that is not found, but a query has to answer, so
// here it becomes a not_found error.
TEST_F(CapabilityTest, TheLibraryComesFirst) {
  auto r = device_capabilities("rtlsdr", "", {}, no_soapy);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (IoError{IoErrorKind::not_found, "SoapySDR が見つからない"}));
  r = device_capabilities("rtlsdr", "", {}, [] {
    return std::expected<const SoapyLib*, SoapyLoadError>(
        std::unexpected(SoapyLoadError{SoapyLoadError::Failed{"x"}}));
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (IoError{IoErrorKind::other, "SoapySDR を読み込めない: x"}));
}

}  // namespace
