#pragma once
// USB string descriptors: the language to read them in and their UTF-16 text.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "rtlsdr_driver/usb.h"

namespace orvek::rtlsdr {

inline constexpr std::uint16_t kUsEnglish = 0x0409;

// The first language of descriptor 0; US English when it is malformed or lists none.
std::uint16_t first_language(std::span<const std::uint8_t> descriptor0);

// The text of a string descriptor as UTF-8; an unpaired surrogate becomes U+FFFD. Nothing when the length byte
// differs from the descriptor's size or its type is not 3.
std::optional<std::string> decode_string_descriptor(std::span<const std::uint8_t> descriptor);

struct UsbStrings {
  std::optional<std::string> manufacturer;
  std::optional<std::string> product;
  std::optional<std::string> serial;
};

// Reads the three texts from the device's string descriptors; a text that cannot be read stays missing.
UsbStrings read_usb_strings(usb::Device& device);

// Fills each missing text of `info` from the device; a text the system reported stays as it was.
void fill_usb_strings(usb::DeviceInfo& info, usb::Device& device);

}  // namespace orvek::rtlsdr
