/*
 * Turns USB string descriptors into UTF-8 text and uses them to complete the names in a
 * DeviceInfo. The language is settled once, from descriptor 0, and then used for all three texts.
 * Each text is read and decoded on its own, so one failure leaves the others intact.
 */
#include "rtlsdr_driver/usb_strings.h"

#include "base/unicode.h"

namespace orvek::rtlsdr {

namespace {

// The size test comes first so that the two header bytes can be read; a span longer than 255 bytes
// fails because its length byte cannot match.
bool well_formed(std::span<const std::uint8_t> d) { return d.size() >= 2 && d[0] == d.size() && d[1] == 3; }

std::optional<std::string> read_one(usb::Device& device, std::uint8_t index, std::uint16_t lang) {
  // Index 0 means the device has no such string; descriptor 0 holds language codes and must not be
  // decoded as text.
  if (index == 0) return std::nullopt;
  auto raw = device.string_descriptor(index, lang);
  if (!raw) return std::nullopt;
  return decode_string_descriptor(*raw);
}

}  // namespace

std::uint16_t first_language(std::span<const std::uint8_t> d) {
  if (!well_formed(d) || d.size() < 4) return kUsEnglish;
  // Low byte first: the bytes 09 04 give 0x0409.
  return static_cast<std::uint16_t>(d[2] | d[3] << 8);
}

std::optional<std::string> decode_string_descriptor(std::span<const std::uint8_t> d) {
  if (!well_formed(d)) return std::nullopt;
  std::string out;
  const std::size_t units = (d.size() - 2) / 2;  // an odd trailing byte holds no code unit
  auto unit = [&](std::size_t i) { return static_cast<char16_t>(d[2 + 2 * i] | d[3 + 2 * i] << 8); };
  for (std::size_t i = 0; i < units; ++i) {
    const char16_t u = unit(i);
    // The i + 1 < units test keeps the look-ahead inside the descriptor. A high surrogate without
    // its partner falls to the next branch, and the unit after it is then decoded normally.
    if (u >= 0xd800 && u <= 0xdbff && i + 1 < units && unit(i + 1) >= 0xdc00 && unit(i + 1) <= 0xdfff) {
      // The pair d83d de00 gives 0x10000 + (0x3d << 10) + 0x200 = 0x1f600; the extra ++i skips the
      // low half just used.
      append_utf8(out, 0x10000 + ((char32_t{u} - 0xd800) << 10) + (char32_t{unit(i + 1)} - 0xdc00));
      ++i;
    } else if (u >= 0xd800 && u <= 0xdfff) {
      append_utf8(out, 0xfffd);
    } else {
      append_utf8(out, u);
    }
  }
  return out;
}

UsbStrings read_usb_strings(usb::Device& device) {
  const usb::DeviceDescriptor desc = device.descriptor();
  std::uint16_t lang = kUsEnglish;
  if (auto langs = device.string_descriptor(0, 0)) lang = first_language(*langs);
  return {read_one(device, desc.manufacturer_index, lang), read_one(device, desc.product_index, lang),
          read_one(device, desc.serial_index, lang)};
}

void fill_usb_strings(usb::DeviceInfo& info, usb::Device& device) {
  // With all three texts present the device is not asked at all.
  if (info.manufacturer && info.product && info.serial) return;
  UsbStrings read = read_usb_strings(device);
  if (!info.manufacturer) info.manufacturer = std::move(read.manufacturer);
  if (!info.product) info.product = std::move(read.product);
  if (!info.serial) info.serial = std::move(read.serial);
}

}  // namespace orvek::rtlsdr
