// Opening a dongle: find it by serial, claim it, initialise the demodulator, find and initialise the tuner,
// read the EEPROM's options.

#include <array>

#include "rtlsdr_driver/device.h"
#include "rtlsdr_driver/known_devices.h"
#include "rtlsdr_driver/log.h"
#include "rtlsdr_driver/platform/libusb_backend.h"
#include "rtlsdr_driver/tuners/r82xx.h"
#include "rtlsdr_driver/usb_strings.h"

namespace orvek::rtlsdr {

namespace {

// Both chips are recognised by 0x69 in register 0x00, so the I2C address, 0x34 or 0x74, is what
// tells them apart. probe_tuner tries the rows in this order and takes the first match.
const TunerInfo kKnownTuners[] = {
    {"r820t", "Rafael Micro R820T", 0x34, 0x00, 0x69},
    {"r828d", "Rafael Micro R828D", 0x74, 0x00, 0x69},
};

}  // namespace

std::span<const TunerInfo> known_tuners() { return kKnownTuners; }

// Both texts must be present and match in full: "Blog V4L" is not taken for V4, and "Blog V4" from
// another manufacturer gives None.
BlogVariant detect_blog_model(const std::optional<std::string>& manufacturer,
                              const std::optional<std::string>& product) {
  if (!manufacturer || !product || *manufacturer != "RTLSDRBlog") return BlogVariant::None;
  if (*product == "Blog V4") return BlogVariant::V4;
  if (*product == "Blog V4L") return BlogVariant::V4L;
  return BlogVariant::None;
}

// Selects the register by writing its address, then reads one byte back. A failed transfer counts
// as no chip at that address: it is logged and the next row is tried, so nullopt means that no row
// matched.
std::optional<TunerInfo> probe_tuner(DeviceHandle& handle) {
  for (const TunerInfo& t : kKnownTuners) {
    log(LogLevel::info, target::rtlsdr, "Probing I2C address {:#x} checking address {:#x}", t.i2c_addr,
        t.check_addr);
    auto w = handle.i2c_write(t.i2c_addr, std::span(&t.check_addr, 1));
    std::uint8_t value = 0;
    // After a failed write nothing is read; the 0 is only a placeholder, and the log line below
    // takes its error from w.
    Result<std::size_t> r = w ? handle.i2c_read(t.i2c_addr, std::span(&value, 1)) : Result<std::size_t>(0);
    if (w && r && *r != 1) r = std::unexpected(short_read_error(*r, 1));
    if (!w || !r) {
      log(LogLevel::error, target::rtlsdr, "Reading failed, continuing. Err: {}", (!w ? w : r).error().text());
      continue;
    }
    if (value == t.check_val) return t;
  }
  return std::nullopt;
}

Result<RtlSdrDevice> RtlSdrDevice::open(const std::string& serial) {
  // The backend may end with this call, since an opened device holds its own libusb context.
  platform::LibusbBackend usb;
  return open(usb, serial);
}

Result<RtlSdrDevice> RtlSdrDevice::open(usb::Backend& usb, const std::string& wanted) {
  // 1. The first known dongle with that serial.
  auto listed = usb.list_devices();
  if (!listed) {
    RtlSdrError e = RtlSdrError::access(std::move(listed.error()));
    log(LogLevel::info, target::device_handle, "Failed to get devices: {}", e.text());
    return std::unexpected(std::move(e));
  }
  const usb::DeviceInfo* found = nullptr;
  for (const usb::DeviceInfo& d : *listed) {
    // A dongle listed without a serial cannot match, as string descriptors are read only after the
    // open. Of several with the same serial, the first listed wins.
    if (is_known_rtl_device(d.vendor_id, d.product_id) && d.serial && *d.serial == wanted) {
      found = &d;
      break;
    }
  }
  if (!found) return std::unexpected(RtlSdrError::message(fmt::format("No device found with serial {}", wanted)));
  log(LogLevel::info, target::device_handle, "Opening device with serial {}", wanted);

  // 2, 3. Open it; texts the system did not report come from the string descriptors.
  usb::DeviceInfo info = *found;
  auto opened = usb.open(info);
  if (!opened) {
    RtlSdrError e = RtlSdrError::access(std::move(opened.error()));
    log(LogLevel::info, target::device_handle, "Failed to open device: {}", e.text());
    return std::unexpected(std::move(e));
  }
  fill_usb_strings(info, **opened);

  // 4. The record. Until the open has succeeded its release must not run the power-down sequence.
  RtlSdrDevice dev(std::move(*opened));
  dev.manufacturer = std::move(info.manufacturer);
  dev.product = std::move(info.product);
  dev.serial = std::move(info.serial);
  dev.powered_down = true;
  auto fail = [](RtlSdrError e) -> Result<RtlSdrDevice> { return std::unexpected(std::move(e)); };

  // Control transfers belong to the claimed interface, not to the device, so the claim has to come
  // before the first register write.
  if (auto r = dev.claim_interface(); !r) return fail(std::move(r.error()));

  // 5, 6. Demodulator.
  if (auto r = dev.write_reg(Block::usb, reg::usb_sysctl, 0x09, 1); !r) return fail(std::move(r.error()));
  if (auto r = dev.init_baseband(); !r) return fail(std::move(r.error()));

  // 7. RTL-SDR Blog model.
  dev.blog = detect_blog_model(dev.manufacturer, dev.product);
  if (dev.blog != BlogVariant::None) log(LogLevel::info, target::rtlsdr, "RTL-SDR Blog {} detected", to_string(dev.blog));

  // 8, 9. Tuner.
  const std::optional<TunerInfo> found_tuner = probe_tuner(dev);
  if (!found_tuner) {
    log(LogLevel::error, target::rtlsdr, "Failed to find tuner, aborting");
    return fail(RtlSdrError::message("Failed to find tuner, aborting"));
  }
  log(LogLevel::info, target::rtlsdr, "Got tuner ID {}", found_tuner->id);
  // Any id but "r828d" counts as an R820T, which holds for the two rows of kKnownTuners; a new row
  // needs a case here.
  const R82xxChip chip = found_tuner->id == "r828d" ? R82xxChip::R828D : R82xxChip::R820T;
  // An R828D takes kR828dXtal unless it sits on a Blog V4; that one and the R820T use dev.xtal.
  // The field keeps the nominal rate, and only the tuner object gets the ppm-corrected one.
  dev.tuner_xtal = chip == R82xxChip::R828D && dev.blog != BlogVariant::V4 ? kR828dXtal : dev.xtal;
  dev.tuner = std::make_unique<R82xx>(*found_tuner, chip, dev.blog, corrected_xtal(dev.tuner_xtal, dev.ppm));

  // 10. Demodulator settings for the R82xx.
  if (auto r = dev.demod_write_reg(1, 0xb1, 0x1a, 1); !r) return fail(std::move(r.error()));
  if (auto r = dev.demod_write_reg(0, 0x08, 0x4d, 1); !r) return fail(std::move(r.error()));
  if (auto r = dev.set_if_freq(3'570'000); !r) return fail(std::move(r.error()));
  if (auto r = dev.demod_write_reg(1, 0x15, 0x01, 1); !r) return fail(std::move(r.error()));

  // 11. EEPROM options.
  std::array<std::uint8_t, kEepromSize> eeprom{};
  if (auto r = dev.read_eeprom(eeprom); !r) return fail(std::move(r.error()));
  // Bit 1 works inverted: when clear it forces the bias tee, while bit 0 swaps when set. A byte of
  // 0x02 gives false for both, 0x00 only the bias tee, 0x03 only the swap.
  dev.force_bias_tee = (eeprom[7] & 0x02) == 0;
  dev.direct_sampling_swap = (eeprom[7] & 0x01) != 0;

  // 12. Tuner initialisation, I2C gate closed.
  log(LogLevel::info, target::rtlsdr, "Init tuner");
  if (auto r = dev.tuner->init(dev); !r) return fail(std::move(r.error()));
  if (auto r = dev.set_i2c_repeater(false); !r) return fail(std::move(r.error()));
  log(LogLevel::info, target::rtlsdr, "Init complete");
  dev.powered_down = false;
  return dev;
}

}  // namespace orvek::rtlsdr
