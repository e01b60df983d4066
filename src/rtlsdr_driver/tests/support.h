#pragma once
// Shared test kit: a dongle model with a claimed device over it, log capture, and views of the transfer log.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "rtlsdr_driver/device.h"
#include "rtlsdr_driver/fake/fake_rtl2832.h"
#include "rtlsdr_driver/log.h"
#include "rtlsdr_driver/tuners/r82xx.h"

namespace orvek::rtlsdr::testing {

struct LogLine {
  LogLevel level;
  std::string target;
  std::string text;
  friend bool operator==(const LogLine&, const LogLine&) = default;
};

// Captures the driver's log records (targets "rtlsdr_driver…") written while it lives.
class LogCapture {
 public:
  LogCapture() : sink_(1 << 20) {}
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogLine> lines() const {
    std::vector<LogLine> out;
    for (auto& r : sink_.records())
      if (r.target.starts_with("rtlsdr_driver")) out.push_back({driver_level(r.level), r.target, r.text});
    return out;
  }

  std::vector<std::string> texts(LogLevel level) const {
    std::vector<std::string> out;
    for (const auto& l : lines())
      if (l.level == level) out.push_back(l.text);
    return out;
  }

 private:
  orvek::log::RingSink sink_;
};

// A model and a device record over it with interface 0 claimed; the log starts empty.
struct Rig {
  explicit Rig(fake::FakeRtl2832::Options options = {}) : chip(fake::FakeRtl2832::create(options)), dev(chip) {
    auto claimed = dev.claim_interface();
    if (!claimed) throw std::runtime_error(claimed.error().text());
  }
  std::shared_ptr<fake::FakeRtl2832> chip;
  RtlSdrDevice dev;
};

// An I2C message to the tuner as [register, data...].
using I2cMessage = std::vector<std::uint8_t>;

// The I2C writes in the log addressed to `i2c_addr`.
inline std::vector<I2cMessage> i2c_writes(const std::vector<fake::Transfer>& log, std::uint8_t i2c_addr) {
  std::vector<I2cMessage> out;
  for (const auto& t : log)
    if (!t.in() && t.setup.index == kI2cWriteIndex && t.setup.value == i2c_addr) out.push_back(t.data);
  return out;
}

// The register writes to the tuner (messages that carry data), each as (register, value) per byte.
struct RegWrite {
  std::uint8_t reg;
  std::uint8_t value;
  friend bool operator==(const RegWrite&, const RegWrite&) = default;
};

inline std::vector<RegWrite> tuner_reg_writes(const std::vector<fake::Transfer>& log, std::uint8_t i2c_addr) {
  std::vector<RegWrite> out;
  for (const auto& m : i2c_writes(log, i2c_addr))
    for (std::size_t i = 1; i < m.size(); ++i) out.push_back({static_cast<std::uint8_t>(m[0] + i - 1), m[i]});
  return out;
}

// A transfer's fields as compared in tests; the data of device-to-host transfers is left out.
struct Wire {
  std::uint8_t request_type;
  std::uint16_t value;
  std::uint16_t index;
  std::vector<std::uint8_t> data;  // out: sent; in: empty (compared by length)
  std::size_t length;
};

inline std::vector<Wire> wire(const std::vector<fake::Transfer>& log) {
  std::vector<Wire> out;
  for (const auto& t : log) {
    if ((t.setup.request_type & 0x60) == 0x40) {  // the chip's vendor requests
      EXPECT_EQ(t.setup.request, 0);
      EXPECT_EQ(t.timeout, std::chrono::milliseconds(300));
    }
    out.push_back({t.setup.request_type, t.setup.value, t.setup.index, t.in() ? std::vector<std::uint8_t>{} : t.data, t.length});
  }
  return out;
}

inline bool operator==(const Wire& a, const Wire& b) {
  return a.request_type == b.request_type && a.value == b.value && a.index == b.index && a.data == b.data &&
         a.length == b.length;
}

inline void PrintTo(const Wire& w, std::ostream* os) {
  *os << fmt::format("{{{:#04x} {:#06x} {:#06x} [{:02x}] len {}}}", w.request_type, w.value, w.index,
                     fmt::join(w.data, " "), w.length);
}

inline TunerInfo r820t_info() { return {"r820t", "Rafael Micro R820T", 0x34, 0x00, 0x69}; }
inline TunerInfo r828d_info() { return {"r828d", "Rafael Micro R828D", 0x74, 0x00, 0x69}; }

}  // namespace orvek::rtlsdr::testing

#include <fmt/format.h>
template <>
struct fmt::formatter<orvek::rtlsdr::testing::RegWrite> : fmt::formatter<std::string_view> {
  auto format(const orvek::rtlsdr::testing::RegWrite& w, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{:#04x}={:#04x}", w.reg, w.value);
  }
};
