/*
 * Turns register, I2C and GPIO operations into USB control transfers. Callers' addresses are
 * encoded into wValue and wIndex, and everything funnels into control_out() or control_in(), which
 * refuse to run without an interface and wrap USB failures as transfer errors. An interface must
 * therefore be passed to the constructor or claimed before any other call. Multi-step operations
 * stop at the first error without undoing earlier writes.
 */
#include "rtlsdr_driver/device_handle.h"

#include <array>

#include "rtlsdr_driver/log.h"

namespace orvek::rtlsdr {

namespace {

constexpr std::uint8_t kCheckPage = 0x0a;
constexpr std::uint8_t kCheckAddr = 0x01;

RtlSdrError not_claimed() { return RtlSdrError::message("USB interface has not been claimed"); }

// Returns how many bytes of out to send. 0x1002 with len 2 gives 0x10, 0x02; a len other than 2 is
// treated as 1 and sends the low byte alone.
std::size_t value_bytes(std::uint16_t value, std::uint8_t len, std::array<std::uint8_t, 2>& out) {
  if (len == 2) {
    out = {static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value & 0xff)};
    return 2;
  }
  out[0] = static_cast<std::uint8_t>(value & 0xff);
  return 1;
}

}  // namespace

DeviceHandle::DeviceHandle(std::shared_ptr<usb::Device> d, std::shared_ptr<usb::Interface> i)
    : device(std::move(d)), interface(std::move(i)) {}

Result<void> DeviceHandle::claim_interface() {
  if (!device) return std::unexpected(RtlSdrError::message("USB device has not been opened"));
  auto claimed = device->claim_interface(0);
  if (!claimed) return std::unexpected(RtlSdrError::access(std::move(claimed.error())));
  // Assigned only after the claim succeeded, so a failed claim leaves any interface already held
  // in place.
  interface = std::move(*claimed);
  return {};
}

Result<std::size_t> DeviceHandle::control_out(std::uint16_t value, std::uint16_t index,
                                              std::span<const std::uint8_t> data) {
  if (!interface) return std::unexpected(not_claimed());
  auto r = interface->control_out({usb::kVendorOut, 0, value, index}, data, kControlTimeout);
  if (!r) return std::unexpected(RtlSdrError::transfer(r.error()));
  // This is the length requested, not a count reported by the USB layer.
  return data.size();
}

Result<std::size_t> DeviceHandle::control_in(std::uint16_t value, std::uint16_t index,
                                             std::span<std::uint8_t> buffer) {
  if (!interface) return std::unexpected(not_claimed());
  auto r = interface->control_in({usb::kVendorIn, 0, value, index}, buffer, kControlTimeout);
  if (!r) return std::unexpected(RtlSdrError::transfer(r.error()));
  // Clamped so that callers can use the count as a length within their buffer.
  return std::min(*r, buffer.size());
}

Result<std::size_t> DeviceHandle::write_reg(Block block, std::uint16_t addr, std::uint16_t value, std::uint8_t len) {
  std::array<std::uint8_t, 2> bytes{};
  const std::size_t n = value_bytes(value, len, bytes);
  // The register address travels as wValue and the block as wIndex: demod_ctl in the sys block
  // gives 0x3000 and 0x0210. The matching read uses index 0x0200, without the 0x10 write bit.
  return control_out(addr, block_write_index(block), std::span(bytes.data(), n));
}

Result<std::uint8_t> DeviceHandle::read_reg(Block block, std::uint16_t addr) {
  std::array<std::uint8_t, 1> byte{};
  auto r = control_in(addr, block_read_index(block), byte);
  if (!r) return std::unexpected(std::move(r.error()));
  // A short answer would pass a value the chip never sent (a read-modify-write of the GPIO pins would clear
  // the other pins).
  if (*r != 1) return std::unexpected(short_read_error(*r, 1));
  return byte[0];
}

Result<std::size_t> DeviceHandle::demod_write_reg(std::uint8_t page, std::uint8_t addr, std::uint16_t value,
                                                  std::uint8_t len) {
  std::array<std::uint8_t, 2> bytes{};
  const std::size_t n = value_bytes(value, len, bytes);
  // The address moves to the high byte: page 1, address 0x15 becomes wValue 0x1520 with wIndex
  // 0x11. The error log below prints this encoded form, whereas demod_read_reg logs the plain
  // address.
  const std::uint16_t w_value = demod_value(addr);
  auto r = control_out(w_value, demod_write_index(page), std::span(bytes.data(), n));
  if (!r) {
    log(LogLevel::error, target::device, "demod_write_reg failed: {} page: {:#x} addr: {:#x} val: {:#x}",
        r.error().text(), page, w_value, value);
    return r;
  }
  // A failed check read fails the whole call even though the write itself went through. Its length
  // is not tested, and on success the count returned is the write's.
  auto check = demod_read_reg(kCheckPage, kCheckAddr, 1);
  if (!check) return std::unexpected(std::move(check.error()));
  return r;
}

Result<std::vector<std::uint8_t>> DeviceHandle::demod_read_reg(std::uint8_t page, std::uint8_t addr,
                                                               std::uint8_t len) {
  std::vector<std::uint8_t> bytes(len);
  auto r = control_in(demod_value(addr), demod_read_index(page), bytes);
  if (!r) {
    log(LogLevel::error, target::device, "demod_read_reg failed: {} page: {:#x} addr: {:#x}", r.error().text(), page,
        addr);
    return std::unexpected(std::move(r.error()));
  }
  // Shrinks to what actually arrived, so the result may be shorter than len; callers must check
  // its size before indexing.
  bytes.resize(*r);
  return bytes;
}

Result<void> DeviceHandle::set_i2c_repeater(bool on) {
  // Writes the whole byte without reading it first; the two values differ only in bit 0x08.
  auto r = demod_write_reg(1, 0x01, on ? 0x18 : 0x10, 1);
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

Result<std::size_t> DeviceHandle::i2c_write(std::uint8_t i2c_addr, std::span<const std::uint8_t> data) {
  // The I2C address is passed unshifted as wValue, and the same value serves reads and writes, as
  // with 0xa0 for the EEPROM. On the tuner's side of the bridge the repeater must already be on;
  // it is not switched here.
  return control_out(i2c_addr, kI2cWriteIndex, data);
}

Result<std::size_t> DeviceHandle::i2c_read(std::uint8_t i2c_addr, std::span<std::uint8_t> buffer) {
  return control_in(i2c_addr, kI2cReadIndex, buffer);
}

Result<void> DeviceHandle::set_gpio_bit(std::uint8_t gpio, bool on) {
  // Keeps the mask within one byte: pin 8 would shift to 0x100 and be cut to 0, leaving every pin
  // unselected.
  if (gpio > 7) return std::unexpected(RtlSdrError::message(fmt::format("GPIO {} does not exist", gpio)));
  const auto mask = static_cast<std::uint8_t>(1u << gpio);
  struct Step {
    std::uint16_t addr;
    bool set;
  };
  // The level comes last, once the pin is configured as an output. A failure part way leaves the
  // earlier registers changed.
  const Step steps[] = {{reg::gpd, false}, {reg::gpoe, true}, {reg::gpo, on}};
  for (const Step& s : steps) {
    auto v = read_reg(Block::sys, s.addr);
    if (!v) return std::unexpected(std::move(v.error()));
    // Only the chosen pin's bit changes. For pin 4 the mask is 0x10, so a register reading 0x25
    // becomes 0x35 when set, and 0x35 returns to 0x25 when cleared.
    const auto next = static_cast<std::uint8_t>(s.set ? (*v | mask) : (*v & ~mask));
    auto w = write_reg(Block::sys, s.addr, next, 1);
    if (!w) return std::unexpected(std::move(w.error()));
  }
  return {};
}

}  // namespace orvek::rtlsdr
