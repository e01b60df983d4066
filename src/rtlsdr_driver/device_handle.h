#pragma once
// Register access of an RTL2832U over its claimed USB interface: the chip's register blocks, the demodulator
// pages, the I2C bridge to the tuner and the EEPROM, the I2C repeater and the GPIO pins. Every exchange is one
// vendor control transfer (bRequest 0) with a 300 ms time-out; nothing is retried here.

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "rtlsdr_driver/error.h"
#include "rtlsdr_driver/usb.h"

namespace orvek::rtlsdr {

inline constexpr std::chrono::milliseconds kControlTimeout{300};

// Register blocks outside the demodulator.
enum class Block : std::uint8_t { usb = 1, sys = 2, i2c = 6 };

// Registers used by the driver.
namespace reg {
inline constexpr std::uint16_t usb_sysctl = 0x2000;
inline constexpr std::uint16_t usb_epa_ctl = 0x2148;
inline constexpr std::uint16_t usb_epa_maxpkt = 0x2158;
inline constexpr std::uint16_t demod_ctl = 0x3000;
inline constexpr std::uint16_t gpo = 0x3001;   // GPIO output levels
inline constexpr std::uint16_t gpoe = 0x3003;  // GPIO output enable
inline constexpr std::uint16_t gpd = 0x3004;   // GPIO direction (bit clear: output)
inline constexpr std::uint16_t demod_ctl_1 = 0x300b;
}  // namespace reg

inline constexpr std::uint16_t kI2cWriteIndex = 0x0610;
inline constexpr std::uint16_t kI2cReadIndex = 0x0600;

// wValue and wIndex of each kind of access.
constexpr std::uint16_t block_write_index(Block b) { return static_cast<std::uint16_t>(static_cast<unsigned>(b) << 8 | 0x10); }
constexpr std::uint16_t block_read_index(Block b) { return static_cast<std::uint16_t>(static_cast<unsigned>(b) << 8); }
constexpr std::uint16_t demod_value(std::uint8_t addr) { return static_cast<std::uint16_t>(addr << 8 | 0x20); }
constexpr std::uint16_t demod_write_index(std::uint8_t page) { return static_cast<std::uint16_t>(0x10 | page); }
constexpr std::uint16_t demod_read_index(std::uint8_t page) { return page; }

// The USB device and, once claimed, its interface 0. The tuner is handed this to reach its chip.
class DeviceHandle {
 public:
  explicit DeviceHandle(std::shared_ptr<usb::Device> device, std::shared_ptr<usb::Interface> interface = nullptr);

  // Claims interface 0 and keeps it.
  Result<void> claim_interface();

  // One host-to-device transfer; returns the data length.
  Result<std::size_t> control_out(std::uint16_t value, std::uint16_t index, std::span<const std::uint8_t> data);
  // One device-to-host transfer asking for the buffer's length; returns how many bytes were copied into it
  // (the rest of the buffer is left untouched).
  Result<std::size_t> control_in(std::uint16_t value, std::uint16_t index, std::span<std::uint8_t> buffer);

  // `len` 2 sends the value's high byte then its low byte; `len` 1 its low byte alone.
  Result<std::size_t> write_reg(Block block, std::uint16_t addr, std::uint16_t value, std::uint8_t len);
  Result<std::uint8_t> read_reg(Block block, std::uint16_t addr);
  // The write, then the check read (page 0x0a, address 0x01) whose byte is discarded.
  Result<std::size_t> demod_write_reg(std::uint8_t page, std::uint8_t addr, std::uint16_t value, std::uint8_t len);
  Result<std::vector<std::uint8_t>> demod_read_reg(std::uint8_t page, std::uint8_t addr, std::uint8_t len);

  Result<void> set_i2c_repeater(bool on);
  Result<std::size_t> i2c_write(std::uint8_t i2c_addr, std::span<const std::uint8_t> data);
  Result<std::size_t> i2c_read(std::uint8_t i2c_addr, std::span<std::uint8_t> buffer);

  // Drives GPIO `gpio` (0..7) as an output at the given level: direction, output enable, level, each a read
  // and a write of one SYS-block byte (six transfers, whatever the pin's state was).
  Result<void> set_gpio_bit(std::uint8_t gpio, bool on);

  std::shared_ptr<usb::Device> device;
  std::shared_ptr<usb::Interface> interface;  // empty until claimed
};

}  // namespace orvek::rtlsdr
