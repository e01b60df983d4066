#pragma once
// The tuner behind the RTL2832U's I2C bus: the interface the device drives it through, and NoTuner, which a
// device holds until its tuner has been identified. The caller opens the I2C repeater around every call that
// reaches the chip; a tuner never switches it.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "rtlsdr_driver/device_handle.h"
#include "rtlsdr_driver/error.h"

namespace orvek::rtlsdr {

// The RTL-SDR Blog model of a dongle, found from its USB texts.
enum class BlogVariant : std::uint8_t { None = 0, V4 = 1, V4L = 2 };
std::string_view to_string(BlogVariant b);  // "None", "V4", "V4L"

// One known tuner: how to find it on the I2C bus and what it is called.
struct TunerInfo {
  std::string id;    // e.g. "r820t"
  std::string name;  // e.g. "Rafael Micro R820T"
  std::uint8_t i2c_addr = 0;
  std::uint8_t check_addr = 0;  // register read to identify the chip
  std::uint8_t check_val = 0;   // the value that register must hold
  friend bool operator==(const TunerInfo&, const TunerInfo&) = default;
};

// Automatic gain, or a manual gain in tenths of a dB.
struct TunerGain {
  struct Auto {
    friend bool operator==(const Auto&, const Auto&) = default;
  };
  struct Manual {
    std::int32_t tenths_db = 0;
    friend bool operator==(const Manual&, const Manual&) = default;
  };
  std::variant<Auto, Manual> value;

  static TunerGain automatic() { return {Auto{}}; }
  static TunerGain manual(std::int32_t tenths_db) { return {Manual{tenths_db}}; }
  friend bool operator==(const TunerGain&, const TunerGain&) = default;
};

class Tuner {
 public:
  virtual ~Tuner() = default;

  // The type and its fields, for the log.
  virtual std::string debug_string() const = 0;
  virtual Result<void> init(DeviceHandle& handle) = 0;
  virtual TunerInfo get_info() const = 0;
  // The gain steps offered to the user, tenths of a dB.
  virtual std::vector<std::int32_t> get_gains() const = 0;
  // The gain read back from the chip, tenths of a dB.
  virtual Result<std::int32_t> get_gain(DeviceHandle& handle) = 0;
  virtual Result<void> set_gain(DeviceHandle& handle, const TunerGain& gain) = 0;
  virtual Result<void> set_freq(DeviceHandle& handle, std::uint32_t freq_hz) = 0;
  // The IF filter for `bw_hz`; the sample rate is not used by the R82xx.
  virtual Result<void> set_bandwidth(DeviceHandle& handle, std::int32_t bw_hz, std::uint32_t sample_rate_hz) = 0;
  virtual std::uint32_t get_if_freq() const = 0;
  virtual std::uint32_t get_xtal_freq() const = 0;
  virtual void set_xtal_freq(std::uint32_t xtal_hz) = 0;
  // Standby.
  virtual Result<void> exit(DeviceHandle& handle) = 0;
};

// Every operation succeeds and does nothing.
class NoTuner final : public Tuner {
 public:
  std::string debug_string() const override { return "NoTuner"; }
  Result<void> init(DeviceHandle&) override { return {}; }
  TunerInfo get_info() const override { return {}; }
  std::vector<std::int32_t> get_gains() const override { return {}; }
  Result<std::int32_t> get_gain(DeviceHandle&) override { return 0; }
  Result<void> set_gain(DeviceHandle&, const TunerGain&) override { return {}; }
  Result<void> set_freq(DeviceHandle&, std::uint32_t) override { return {}; }
  Result<void> set_bandwidth(DeviceHandle&, std::int32_t, std::uint32_t) override { return {}; }
  std::uint32_t get_if_freq() const override { return 0; }
  std::uint32_t get_xtal_freq() const override { return 0; }
  void set_xtal_freq(std::uint32_t) override {}
  Result<void> exit(DeviceHandle&) override { return {}; }
};

}  // namespace orvek::rtlsdr

template <>
struct fmt::formatter<orvek::rtlsdr::Tuner> : fmt::formatter<std::string_view> {
  auto format(const orvek::rtlsdr::Tuner& t, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(t.debug_string(), ctx);
  }
};
