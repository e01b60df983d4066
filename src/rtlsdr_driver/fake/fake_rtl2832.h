#pragma once
// A model of an RTL2832U dongle behind the USB seam, for tests: the USB and SYS block registers, the
// demodulator pages, the I2C bridge with an R82xx tuner and a 256-byte EEPROM, and the GPIO pins. It records
// every transfer and fails or shortens chosen ones.
//
// What it answers (as the chip does, from its register map):
// - wIndex high byte = block (1 USB, 2 SYS, 6 I2C), bit 0x10 = write; registers hold bytes, a 2-byte write fills
//   addr and addr+1 (high byte first), reads return the bytes from addr.
// - wIndex < 0x100: demodulator page = wIndex & 0x0f, bit 0x10 = write, wValue = (addr << 8) | 0x20.
// - block 6: wValue = the device's 8-bit I2C address. The tuner answers only while the I2C repeater is on
//   (demodulator page 1 register 0x01 bit 0x08); the EEPROM at 0xa0 always.
// Anything else, or a direction that does not fit the request, stalls.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "rtlsdr_driver/fake/fake_bulk.h"
#include "rtlsdr_driver/usb.h"

namespace orvek::rtlsdr::fake {

// One control transfer as the model saw it.
struct Transfer {
  usb::ControlSetup setup;
  std::vector<std::uint8_t> data;  // out: the bytes sent; in: the bytes answered
  std::size_t length = 0;          // bytes asked for (in) or sent (out)
  std::chrono::milliseconds timeout{0};
  std::optional<usb::TransferError> error;

  bool in() const { return (setup.request_type & 0x80) != 0; }
  friend bool operator==(const Transfer&, const Transfer&) = default;
};

// The R82xx on the tuner's I2C bus. Registers hold the values as the chip means them; on the bus reads come
// back bit-reversed. Registers 0x00..0x04 are status and change only through the test.
class R82xxSlave {
 public:
  explicit R82xxSlave(std::uint8_t i2c_addr);

  std::uint8_t address() const { return address_; }
  std::uint8_t reg(std::uint8_t r) const { return regs_.at(r); }
  void set_status(std::uint8_t r, std::uint8_t value) { regs_.at(r) = value; }

  // Status bits the driver looks at.
  void set_locked(bool locked);         // register 2 bit 0x40
  void set_cal_code(std::uint8_t code);  // register 4 bits 0..3
  void set_vco_fine_tune(std::uint8_t v);  // register 4 bits 4..5
  void set_gain_status(std::uint8_t lna, std::uint8_t mix);  // register 3
  // Calibration codes shown, one per calibration, by the first status read after a write to register 0x0b;
  // once used up the code set last stays.
  void queue_cal_codes(std::vector<std::uint8_t> codes);
  // When set, the PLL shows locked only on the read after the VCO current is raised (a write to 0x12).
  void lock_after_current_raise(bool on) { lock_on_retry_ = on; }

  // Bus side.
  bool write(std::span<const std::uint8_t> bytes);
  void read(std::span<std::uint8_t> out);

  std::size_t status_reads() const { return status_reads_; }

 private:
  std::uint8_t address_;
  std::array<std::uint8_t, 32> regs_{};
  std::uint8_t pointer_ = 0;
  std::optional<std::uint8_t> last_written_;
  std::deque<std::uint8_t> cal_codes_;
  bool lock_on_retry_ = false;
  std::size_t status_reads_ = 0;
};

class FakeRtl2832 : public usb::Device, public std::enable_shared_from_this<FakeRtl2832> {
 public:
  struct Options {
    std::optional<std::uint8_t> tuner_addr = 0x34;  // 0x34 R820T, 0x74 R828D; empty: no tuner
    std::uint8_t tuner_id = 0x69;                  // what register 0x00 shows on the bus
    usb::DeviceDescriptor descriptor{0x0bda, 0x2838, 1, 2, 3};
    // String descriptors by index (0: the language list), as raw descriptor bytes.
    std::map<std::uint8_t, std::vector<std::uint8_t>> strings = {
        {0, {4, 3, 0x09, 0x04}},
        {1, string_descriptor(u"Realtek")},
        {2, string_descriptor(u"RTL2838UHIDIR")},
        {3, string_descriptor(u"00000001")}};
    // Interface 0's current setting.
    std::vector<usb::EndpointDescriptor> endpoints = {{0x81, usb::kBulkType, 512}};
  };

  // A well-formed string descriptor holding `text` in UTF-16LE.
  static std::vector<std::uint8_t> string_descriptor(std::u16string_view text);

  static std::shared_ptr<FakeRtl2832> create(Options options);
  static std::shared_ptr<FakeRtl2832> create() { return create(Options{}); }

  // usb::Device. String descriptors are read with a GET_DESCRIPTOR control transfer (recorded in the log).
  usb::DeviceDescriptor descriptor() const override;
  std::expected<std::vector<std::uint8_t>, usb::TransferError> string_descriptor(std::uint8_t index,
                                                                                 std::uint16_t lang_id) override;
  std::expected<std::shared_ptr<usb::Interface>, usb::AccessError> claim_interface(std::uint8_t number) override;
  void fail_claim(usb::AccessError e);
  bool claimed() const;
  void release_interface();

  // What the chip answers to one control transfer. `data` is the data stage: the bytes to write, or the
  // buffer to fill. Returns the bytes moved. Recorded in the log.
  std::expected<std::size_t, usb::TransferError> control(const usb::ControlSetup& setup, std::span<std::uint8_t> data,
                                                         std::chrono::milliseconds timeout);

  // Failure injection, by the transfer's position in the log (0 = the first transfer the model sees).
  void fail_at(std::size_t index, usb::TransferError error);
  // The transfer at `index` answers only `count` bytes (a device-to-host transfer).
  void short_read_at(std::size_t index, std::size_t count);

  // The transfer at `index` waits inside the model until resume() (for tests that act while the driver is in
  // the middle of an operation); wait_paused() returns once a transfer waits there.
  void pause_at(std::size_t index);
  bool wait_paused(std::chrono::milliseconds limit);
  void resume();

  // The log.
  std::vector<Transfer> log() const;
  std::size_t transfer_count() const;
  void clear_log();

  // Chip state.
  std::uint8_t block_reg(std::uint8_t block, std::uint16_t addr) const;
  void set_block_reg(std::uint8_t block, std::uint16_t addr, std::uint8_t value);
  std::uint8_t demod_reg(std::uint8_t page, std::uint8_t addr) const;
  void set_demod_reg(std::uint8_t page, std::uint8_t addr, std::uint8_t value);
  bool repeater_on() const;
  // The level of a GPIO pin driven as an enabled output; empty when it is not.
  std::optional<bool> gpio_output(std::uint8_t pin) const;
  std::array<std::uint8_t, 256> eeprom() const;
  void set_eeprom(std::size_t addr, std::uint8_t value);

  // The bulk-IN endpoint 0x81 and the endpoints the interface declares.
  FakeBulkEndpoint& bulk() { return bulk_; }
  const std::vector<usb::EndpointDescriptor>& endpoints() const { return endpoints_; }
  // One transfer queue at a time, as the system allows; false when one is open already.
  bool open_bulk_queue();
  void close_bulk_queue();
  bool bulk_queue_open() const;

  bool has_tuner() const { return tuner_.has_value(); }
  // The tuner (requires a tuner).
  R82xxSlave& tuner();
  const R82xxSlave& tuner() const;

 private:
  explicit FakeRtl2832(Options options);
  std::expected<std::size_t, usb::TransferError> answer(const usb::ControlSetup& setup, std::span<std::uint8_t> data);
  std::expected<std::size_t, usb::TransferError> i2c(bool write, std::uint16_t addr, std::span<std::uint8_t> data);

  mutable std::mutex mutex_;
  std::map<std::uint32_t, std::uint8_t> block_regs_;  // (block << 16) | addr
  std::map<std::uint16_t, std::uint8_t> demod_regs_;  // (page << 8) | addr
  std::optional<R82xxSlave> tuner_;
  std::array<std::uint8_t, 256> eeprom_{};
  std::uint8_t eeprom_pointer_ = 0;
  std::vector<Transfer> log_;
  std::size_t seen_ = 0;
  std::map<std::size_t, usb::TransferError> failures_;
  std::map<std::size_t, std::size_t> short_reads_;
  std::optional<std::size_t> pause_at_;
  bool paused_ = false;
  std::condition_variable pause_changed_;
  bool claimed_ = false;
  std::optional<usb::AccessError> claim_error_;
  usb::DeviceDescriptor descriptor_;
  std::map<std::uint8_t, std::vector<std::uint8_t>> strings_;
  std::vector<usb::EndpointDescriptor> endpoints_;
  FakeBulkEndpoint bulk_;
  bool bulk_open_ = false;
};

// A USB bus of model dongles: lists them with the texts the system would report and opens them.
class FakeBus : public usb::Backend {
 public:
  void add(usb::DeviceInfo info, std::shared_ptr<FakeRtl2832> chip);
  void fail_listing(usb::AccessError e) { list_error_ = std::move(e); }
  void fail_open(usb::AccessError e) { open_error_ = std::move(e); }

  std::expected<std::vector<usb::DeviceInfo>, usb::AccessError> list_devices() override;
  std::expected<std::shared_ptr<usb::Device>, usb::AccessError> open(const usb::DeviceInfo& info) override;

  // The bus positions opened, in order.
  const std::vector<std::pair<std::uint8_t, std::uint8_t>>& opened() const { return opened_; }

 private:
  std::vector<std::pair<usb::DeviceInfo, std::shared_ptr<FakeRtl2832>>> devices_;
  std::optional<usb::AccessError> list_error_;
  std::optional<usb::AccessError> open_error_;
  std::vector<std::pair<std::uint8_t, std::uint8_t>> opened_;
};

}  // namespace orvek::rtlsdr::fake
