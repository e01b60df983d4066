/*
 * Brings the demodulator up from register tables, loads its filter, reads the EEPROM and powers
 * the dongle down. Each operation is a run of register writes through the inherited DeviceHandle
 * methods; the first failing transfer ends it, and registers already written keep their new
 * values. Power-down goes from close() to deinit_baseband(), which reaches the tuner through
 * with_repeater() and records success in powered_down, so that it runs to completion once only.
 */
#include "rtlsdr_driver/device.h"

#include <cmath>
#include <limits>

#include "rtlsdr_driver/log.h"

namespace orvek::rtlsdr {

namespace {

// One register write held as data. For page0 and page1 rows write_row narrows addr to 8 bits, so
// those addresses must stay below 0x100.
struct Row {
  enum Where : std::uint8_t { usb_block, sys_block, page0, page1 } where;
  std::uint16_t addr;
  std::uint16_t value;
  std::uint8_t len;
};

Result<void> write_row(DeviceHandle& h, const Row& r) {
  Result<std::size_t> w = [&] {
    switch (r.where) {
      case Row::usb_block: return h.write_reg(Block::usb, r.addr, r.value, r.len);
      case Row::sys_block: return h.write_reg(Block::sys, r.addr, r.value, r.len);
      case Row::page0: return h.demod_write_reg(0, static_cast<std::uint8_t>(r.addr), r.value, r.len);
      case Row::page1: return h.demod_write_reg(1, static_cast<std::uint8_t>(r.addr), r.value, r.len);
    }
    // Each enumerator returns above; this only gives the lambda a result for a value outside the
    // enum.
    return Result<std::size_t>(0);
  }();
  if (!w) return std::unexpected(std::move(w.error()));
  return {};
}

Result<void> write_rows(DeviceHandle& h, std::span<const Row> rows) {
  for (const Row& r : rows) {
    if (auto w = write_row(h, r); !w) return w;
  }
  return {};
}

// Rows 1-5 and 8-14 of the baseband initialisation; the soft reset and the FIR sit between and after.
constexpr Row kBasebandStart[] = {
    {Row::usb_block, reg::usb_sysctl, 0x09, 1},      {Row::usb_block, reg::usb_epa_maxpkt, 0x0002, 2},
    {Row::usb_block, reg::usb_epa_ctl, 0x1002, 2},   {Row::sys_block, reg::demod_ctl_1, 0x22, 1},
    {Row::sys_block, reg::demod_ctl, 0xe8, 1},
};
constexpr Row kBasebandIf[] = {
    {Row::page1, 0x15, 0x00, 1}, {Row::page1, 0x16, 0x0000, 2}, {Row::page1, 0x16, 0x00, 1},
    {Row::page1, 0x17, 0x00, 1}, {Row::page1, 0x18, 0x00, 1},   {Row::page1, 0x19, 0x00, 1},
    {Row::page1, 0x1a, 0x00, 1},
};
// The last row stores the same value as set_i2c_repeater(true), so a successful init_baseband
// leaves the tuner reachable over I2C.
constexpr Row kBasebandEnd[] = {
    {Row::page0, 0x19, 0x05, 1}, {Row::page1, 0x93, 0xf0, 1}, {Row::page1, 0x94, 0x0f, 1},
    {Row::page1, 0x11, 0x00, 1}, {Row::page1, 0x04, 0x00, 1}, {Row::page0, 0x61, 0x60, 1},
    {Row::page0, 0x06, 0x80, 1}, {Row::page1, 0xb1, 0x1b, 1}, {Row::page0, 0x0d, 0x83, 1},
    {Row::page1, 0x01, 0x18, 1},  // I2C repeater on
};

}  // namespace

// The product is truncated, not rounded: 28,800,000 Hz at 1 ppm is 28,800,028.8 and gives
// 28,800,028. A ppm of -1,000,000 or lower gives 0.
std::uint32_t corrected_xtal(std::uint32_t xtal_hz, std::int32_t ppm) {
  return saturating_u32(static_cast<double>(xtal_hz) * (1.0 + static_cast<double>(ppm) / 1e6));
}

std::uint32_t saturating_u32(double v) {
  // Written as a negation because every comparison with NaN is false, so NaN lands here too.
  // Converting an out-of-range double to an integer is undefined, hence both bounds are tested
  // before the cast.
  if (!(v > 0)) return 0;
  if (v >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

std::array<std::uint8_t, 20> fir_bytes(const std::array<std::int32_t, 16>& fir) {
  std::array<std::uint8_t, 20> out{};
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(fir[i] & 0xff);
  // Two coefficients share three bytes: the top 8 bits of a, then a's low 4 bits beside b's top 4,
  // then b's low 8. The default's last pair, 404 (0x194) and 421 (0x1a5), becomes 0x19, 0x41,
  // 0xa5.
  for (int i = 0; i < 4; ++i) {
    const std::int32_t a = fir[8 + 2 * i];
    const std::int32_t b = fir[9 + 2 * i];
    out[8 + 3 * i] = static_cast<std::uint8_t>((a >> 4) & 0xff);
    out[9 + 3 * i] = static_cast<std::uint8_t>(((a << 4) | (b >> 8)) & 0xff);
    out[10 + 3 * i] = static_cast<std::uint8_t>(b & 0xff);
  }
  return out;
}

RtlSdrDevice::RtlSdrDevice(std::shared_ptr<usb::Device> d, std::shared_ptr<usb::Interface> i)
    : DeviceHandle(std::move(d), std::move(i)), tuner(std::make_unique<NoTuner>()) {}

RtlSdrDevice::~RtlSdrDevice() { close(); }

// The tuner must outlive deinit_baseband(), which calls its exit(). Clearing both handles makes a
// second call, such as the destructor's after an explicit close, return at once.
void RtlSdrDevice::close() {
  if (!device && !interface) return;  // closed already, or moved from
  if (auto r = deinit_baseband(); !r) {
    log(LogLevel::error, target::driver, "Failed to power down on close: {}", r.error().text());
  }
  tuner.reset();
  interface.reset();
  device.reset();
  manufacturer.reset();
  product.reset();
  serial.reset();
}

Result<void> RtlSdrDevice::deinit_baseband() {
  if (powered_down) return {};
  // Tuner standby comes first because its I2C path runs through the demodulator's repeater, which
  // the next write powers off. If either step fails, powered_down stays false and a later call
  // repeats the whole sequence.
  if (auto r = with_repeater([&] { return tuner->exit(*this); }); !r) return r;
  if (auto r = write_reg(Block::sys, reg::demod_ctl, 0x20, 1); !r) return std::unexpected(std::move(r.error()));
  powered_down = true;
  return {};
}

// Each step runs only when the one before it succeeded, so after a failing tuner_call the repeater
// is still on.
Result<void> RtlSdrDevice::with_repeater(const std::function<Result<void>()>& tuner_call) {
  if (auto r = set_i2c_repeater(true); !r) return r;
  if (auto r = tuner_call(); !r) return r;
  return set_i2c_repeater(false);
}

// Sets and then clears bit 0x04 of the register that also holds the repeater bit; the final 0x10
// therefore leaves the repeater off.
Result<void> RtlSdrDevice::reset_demod() {
  constexpr Row kReset[] = {{Row::page1, 0x01, 0x14, 1}, {Row::page1, 0x01, 0x10, 1}};
  return write_rows(*this, kReset);
}

Result<void> RtlSdrDevice::set_fir() {
  const auto bytes = fir_bytes(fir);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // The 20 bytes go one at a time to page 1, addresses 0x1c to 0x2f.
    auto w = demod_write_reg(1, static_cast<std::uint8_t>(0x1c + i), bytes[i], 1);
    if (!w) return std::unexpected(std::move(w.error()));
  }
  return {};
}

Result<void> RtlSdrDevice::init_baseband() {
  if (auto r = write_rows(*this, kBasebandStart); !r) return r;
  if (auto r = reset_demod(); !r) return r;
  if (auto r = write_rows(*this, kBasebandIf); !r) return r;
  if (auto r = set_fir(); !r) return r;
  return write_rows(*this, kBasebandEnd);
}

Result<std::size_t> RtlSdrDevice::read_eeprom(std::span<std::uint8_t, kEepromSize> buffer) {
  const std::uint8_t from = 0x00;
  // The read position is set to 0 once; the single-byte reads then rely on the EEPROM advancing
  // its own address. On failure the buffer keeps the bytes read so far.
  if (auto w = i2c_write(kEepromI2cAddr, std::span(&from, 1)); !w) return w;
  for (std::size_t i = 0; i < kEepromSize; ++i) {
    auto r = i2c_read(kEepromI2cAddr, buffer.subspan(i, 1));
    if (!r) return r;
    if (*r != 1) return std::unexpected(short_read_error(*r, 1));
  }
  return kEepromSize;
}

}  // namespace orvek::rtlsdr
