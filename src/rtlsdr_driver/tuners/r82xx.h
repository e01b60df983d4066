#pragma once
// The Rafael Micro R820T and R828D tuners, with the input and band switching of the RTL-SDR Blog V4 and V4L.
// Registers 0x00..0x04 are read-only status; 0x05..0x1f are write-only and kept in a shadow, so every write is
// a masked change of the shadow and the chip is never read back before a write. The chip returns read bytes
// with their bits reversed.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "rtlsdr_driver/tuner.h"

namespace orvek::rtlsdr {

enum class R82xxChip : std::uint8_t { R820T = 0, R828D = 1 };
enum class XtalCap : std::uint8_t { XtalLowCap30p, XtalLowCap20p, XtalLowCap10p, XtalLowCap0p, XtalHighCap0p };
enum class TunerInput : std::uint8_t { Cable1 = 0, Cable2 = 1, AirIn = 2 };

std::string_view to_string(R82xxChip c);
std::string_view to_string(XtalCap c);
std::string_view to_string(TunerInput i);

inline constexpr std::size_t NUM_CACHE_REGS = 27;
inline constexpr std::uint8_t kR82xxShadowStart = 0x05;

// Registers 0x05..0x1f as the chip starts.
extern const std::array<std::uint8_t, NUM_CACHE_REGS> kR82xxInitArray;
// The gain steps of get_gains, tenths of a dB.
extern const std::array<std::int32_t, 29> kR82xxGains;

// The chip's bit order: bit 0 of a read byte is the register's bit 7.
std::uint8_t r82xx_bit_reverse(std::uint8_t b);

class R82xx final : public Tuner {
 public:
  // A record as the device creates it after the probe: the shadow holds the initialisation array, nothing
  // is selected or calibrated yet.
  R82xx(TunerInfo info, R82xxChip chip, BlogVariant blog, std::uint32_t xtal_hz);

  std::string debug_string() const override;
  Result<void> init(DeviceHandle& handle) override;
  TunerInfo get_info() const override { return info; }
  std::vector<std::int32_t> get_gains() const override;
  Result<std::int32_t> get_gain(DeviceHandle& handle) override;
  Result<void> set_gain(DeviceHandle& handle, const TunerGain& gain) override;
  Result<void> set_freq(DeviceHandle& handle, std::uint32_t freq_hz) override;
  Result<void> set_bandwidth(DeviceHandle& handle, std::int32_t bw_hz, std::uint32_t sample_rate_hz) override;
  std::uint32_t get_if_freq() const override { return int_freq; }
  std::uint32_t get_xtal_freq() const override { return xtal; }
  void set_xtal_freq(std::uint32_t xtal_hz) override { xtal = xtal_hz; }
  Result<void> exit(DeviceHandle& handle) override;

  // Programs the PLL to `freq_hz`. Taken at full width: an LO above 4.29 GHz (a high centre plus the IF) is
  // refused rather than wrapped to a few MHz.
  Result<void> set_pll(DeviceHandle& handle, std::uint64_t freq_hz);

  // Shadow first, then I2C messages [register, up to 8 data bytes]; the range lies within 0x05..0x1f.
  Result<void> write_regs(DeviceHandle& handle, std::uint8_t start, std::span<const std::uint8_t> bytes);
  // new = (shadow & ~mask) | (value & mask), written with write_regs.
  Result<void> write_reg_mask(DeviceHandle& handle, std::uint8_t reg, std::uint8_t value, std::uint8_t mask);
  // n status bytes from register 0x00, bit order corrected.
  Result<std::vector<std::uint8_t>> read_regs(DeviceHandle& handle, std::size_t n);

  // The shadow value of a register 0x05..0x1f.
  std::uint8_t shadow(std::uint8_t reg) const { return regs[reg - kR82xxShadowStart]; }

  TunerInfo info;
  std::array<std::uint8_t, NUM_CACHE_REGS> regs{};
  std::uint32_t int_freq = 0;
  XtalCap xtal_cap_sel = XtalCap::XtalLowCap30p;
  std::uint32_t xtal = 0;
  bool use_predetect = false;
  bool has_lock = false;
  std::uint8_t fil_cal_code = 0;
  bool init_done = false;
  R82xxChip chip;
  std::uint16_t i2c_addr;
  BlogVariant blog;
  std::optional<TunerInput> last_input_sel;

 private:
  Result<void> select_input(DeviceHandle& handle, std::uint32_t freq_hz);
  Result<void> apply(DeviceHandle& handle, std::span<const std::array<std::uint8_t, 3>> writes);
};

}  // namespace orvek::rtlsdr
