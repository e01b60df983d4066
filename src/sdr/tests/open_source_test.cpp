/*
 * Checks that open_source reaches the back-end belonging to the configured device and refuses a
 * gain meant for another kind before anything is opened. A fixture writes a tiny recording and its
 * JSON side file into a fresh directory, and two helper lists supply one selector per device kind
 * and one setting per gain kind, which the tests pair up. Of these devices the recording is the
 * one that opens; receivers and servers must fail with their own back-end's error, which shows
 * that the right one was called. The expected errors depend on the machine: no receiver attached
 * and nothing listening on port 1.
 */
#include "sdr/open_source.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace orvek::sdr;
using orvek::config::DeviceSelector;
using orvek::config::GainConfig;
using orvek::config::RadioConfig;
namespace fs = std::filesystem;

// The position matters: tests compare the index with device_kind and use it to look up the
// required gain kind, so a new entry must go where its enumerator stands.
std::vector<DeviceSelector> every_device(const fs::path& recording) {
  return {{DeviceSelector::RtlSdr{"1"}},
          {DeviceSelector::HackRf{"a"}},
          {DeviceSelector::Airspy{"b"}},
          {DeviceSelector::Cu8{recording}},
          {DeviceSelector::Soapy{"rtlsdr", "", {}}},
          {DeviceSelector::RtlTcp{"127.0.0.1", 1, true, false}},
          {DeviceSelector::SpyServer{"127.0.0.1", 1}}};
}

// Six gain kinds cover seven device kinds, because the RtlSdr settings also belong to rtl_tcp and
// a recording demands no particular kind.
std::vector<GainConfig> every_gain() {
  return {{GainConfig::RtlSdr{}},   {GainConfig::HackRf{}},    {GainConfig::Airspy{}},
          {GainConfig::Soapy{}},    {GainConfig::SpyServer{}}, {GainConfig::None{}}};
}

class OpenSource : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X's in place, so the template has to be a writable string;
    // afterwards it holds the real directory name.
    std::string templ = (fs::temp_directory_path() / "open_source_XXXXXX").string();
    if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp");
    dir_ = templ;
    recording_ = dir_ / "r.cu8";
    // Ten bytes make five I/Q pairs, the count a read must return. The stream is a temporary, so
    // the file is flushed and closed at the end of the statement, before a test opens it.
    std::ofstream(recording_, std::ios::binary) << std::string(10, '\x80');
    // Rate and centre differ from those in radio(), so a test can tell which of the two a source
    // reports.
    std::ofstream(dir_ / "r.json") << R"({"sample_rate":2048000,"center_hz":158000000})";
  }
  void TearDown() override { fs::remove_all(dir_); }

  RadioConfig radio(DeviceSelector device, GainConfig gain) const {
    RadioConfig r;
    r.device = std::move(device);
    r.gain = std::move(gain);
    r.sample_rate = 1024000;
    r.center_hz = 150000000;
    return r;
  }

  fs::path dir_, recording_;
};

TEST_F(OpenSource, TheTableHasOneRowPerKindInOrder) {
  for (std::size_t i = 0; i < kDeviceKinds; ++i) EXPECT_EQ(static_cast<std::size_t>(kSourceOpeners[i].kind), i);
  const auto devices = every_device(recording_);
  for (std::size_t i = 0; i < devices.size(); ++i) EXPECT_EQ(static_cast<std::size_t>(device_kind(devices[i])), i);
}

// The kind check comes first, before anything opens: every pair of a device kind and a gain kind.
TEST_F(OpenSource, DeviceAndGainKindsMustBelongTogether) {
  // Indexed like every_device: entry d is the gain kind that device d needs.
  const GainConfigKind required[] = {GainConfigKind::rtl_sdr, GainConfigKind::hack_rf, GainConfigKind::airspy,
                                     GainConfigKind::none /* unused: cu8 takes any */,
                                     GainConfigKind::soapy, GainConfigKind::rtl_sdr, GainConfigKind::spy_server};
  const auto devices = every_device(recording_);
  for (std::size_t d = 0; d < devices.size(); ++d) {
    for (const GainConfig& gain : every_gain()) {
      const DeviceKind kind = device_kind(devices[d]);
      auto r = open_source(radio(devices[d], gain));
      // Of the 7 * 6 = 42 pairs, 30 are mismatches, 6 open the recording, and 6 match and go on to
      // a back-end that fails.
      const bool mismatch = kind != DeviceKind::cu8 && gain_config_kind(gain) != required[d];
      const std::string what = fmt::format("{} with {}", to_string(kind), to_string(gain_config_kind(gain)));
      if (mismatch) {
        ASSERT_FALSE(r) << what;
        EXPECT_EQ(r.error(), (IoError{IoErrorKind::invalid_input, "デバイス種別とゲイン設定の種別が一致しない"})) << what;
      } else if (kind == DeviceKind::cu8) {
        ASSERT_TRUE(r) << what << ": " << r.error().message;
      } else if (kind == DeviceKind::airspy) {
        // Debian's libairspy by soname, and no receiver attached.
        ASSERT_FALSE(r) << what;
        EXPECT_EQ(r.error(), (IoError{IoErrorKind::not_found, "Airspy open: AIRSPY_ERROR_NOT_FOUND (-5)"})) << what;
      } else if (kind == DeviceKind::rtl_sdr || kind == DeviceKind::hack_rf) {
        // The back-end opens and finds no such device on this machine.
        ASSERT_FALSE(r) << what;
        EXPECT_EQ(r.error().message, kind == DeviceKind::rtl_sdr
                                         ? "デバイスを開く: No device found with serial 1"
                                         : "デバイスを開く（周波数・サンプルレート・ゲインの設定を含む）: no matching HackRF device found")
            << what;
      } else if (kind == DeviceKind::soapy) {
        // Debian's libSoapySDR by soname, with no device module installed.
        ASSERT_FALSE(r) << what;
        EXPECT_EQ(r.error(), (IoError{IoErrorKind::not_found, "SoapySDR の列挙に無いデバイスは開けない（driver=rtlsdr）"}))
            << what;
      } else if (kind == DeviceKind::rtl_tcp || kind == DeviceKind::spy_server) {
        // The back-end connects and nothing listens on port 1 of this machine.
        ASSERT_FALSE(r) << what;
        EXPECT_EQ(r.error().message, "接続: Connection refused") << what;
      } else {
        // Reached when a new device kind is paired with its gain but has no branch above, so the
        // test must grow with the enumeration.
        ADD_FAILURE() << what << ": every kind has a back-end now";
      }
    }
  }
}

TEST_F(OpenSource, ARecordingOpensWithItsSideFilesRatesAndNoControl) {
  auto r = open_source(radio(DeviceSelector{DeviceSelector::Cu8{recording_}}, GainConfig{GainConfig::None{}}));
  ASSERT_TRUE(r) << r.error().message;
  IqSource& s = **r;
  EXPECT_EQ(s.sample_rate_hz(), 2048000);
  EXPECT_EQ(s.center_freq_hz(), 158000000);
  // Without a control the end is an empty block and no marker.
  orvek::sdr::IqBlock block;
  // 10 bytes at 2 per sample give 5 samples, far less than a whole block; the next read reports
  // the end as 0 and not as an error.
  ASSERT_EQ(*s.read_chunk(block), 5u);
  ASSERT_EQ(*s.read_chunk(block), 0u);
  EXPECT_FALSE(s.take_marker());

  // With the side file gone, the configured rate and centre apply. The gain is an RtlSdr one this
  // time, which a recording accepts as well.
  fs::remove(dir_ / "r.json");
  auto configured = open_source(radio(DeviceSelector{DeviceSelector::Cu8{recording_}}, GainConfig{GainConfig::RtlSdr{}}));
  ASSERT_TRUE(configured);
  EXPECT_EQ((*configured)->sample_rate_hz(), 1024000);
  EXPECT_EQ((*configured)->center_freq_hz(), 150000000);

  auto missing = open_source(radio(DeviceSelector{DeviceSelector::Cu8{dir_ / "none.cu8"}}, GainConfig{GainConfig::None{}}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, IoErrorKind::not_found);
}

TEST_F(OpenSource, RtlTcpWithALaunchedDriverIsRefusedByItsStep) {
  // A loopback address, a name that cannot resolve and an empty host give the same error, so the
  // refusal does not depend on the address.
  for (const std::string host : {"127.0.0.1", "example.invalid", ""}) {
    auto r = open_source(radio(DeviceSelector{DeviceSelector::RtlTcp{host, 9, false, true}},
                               GainConfig{GainConfig::RtlSdr{{orvek::config::RtlGain::ManualDb{12.5f}}, true, true}}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (IoError{IoErrorKind::other,
                                  "ドライバーのアプリの起動: この環境では、端末に挿した RTL-SDR は使えない"}));
  }
  // The kind check still comes first.
  auto r = open_source(radio(DeviceSelector{DeviceSelector::RtlTcp{"h", 9, true, true}}, GainConfig{GainConfig::HackRf{}}));
  EXPECT_EQ(r.error().message, "デバイス種別とゲイン設定の種別が一致しない");
}

TEST(StepContext, NamesTheStepExceptForAStop) {
  // The step goes in front of the text and the kind becomes `other`, even for a time-out. An
  // interruption keeps both kind and text, so a caller can still tell a stop from a failure.
  EXPECT_EQ(with_step_context("接続", IoError{IoErrorKind::timed_out, "時間切れ"}),
            (IoError{IoErrorKind::other, "接続: 時間切れ"}));
  EXPECT_EQ(with_step_context("接続", IoError{IoErrorKind::interrupted, "停止要求"}),
            (IoError{IoErrorKind::interrupted, "停止要求"}));
}

}  // namespace
