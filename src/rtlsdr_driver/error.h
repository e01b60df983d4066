#pragma once
// RtlSdrError: what every operation of the driver returns when it fails, and its text.

#include <cstdint>
#include <expected>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "rtlsdr_driver/usb.h"

namespace orvek::rtlsdr {

struct RtlSdrError {
  // A USB failure: a failed transfer, or the platform's device access failing.
  struct Usb {
    std::variant<usb::TransferError, usb::AccessError> error;
    friend bool operator==(const Usb&, const Usb&) = default;
  };
  // An operating-system I/O error with the system's text.
  struct Io {
    int code = 0;
    std::string text;
    friend bool operator==(const Io&, const Io&) = default;
  };
  // A failure the driver found itself.
  struct Message {
    std::string text;
    friend bool operator==(const Message&, const Message&) = default;
  };

  std::variant<Usb, Io, Message> detail;

  static RtlSdrError transfer(usb::TransferError e);
  static RtlSdrError access(usb::AccessError e);
  static RtlSdrError message(std::string text);

  std::string text() const;

  friend bool operator==(const RtlSdrError&, const RtlSdrError&) = default;
};

// A read that answered fewer bytes than the driver needs: missing bytes must not be taken for zeros.
RtlSdrError short_read_error(std::size_t got, std::size_t wanted);

template <typename T>
using Result = std::expected<T, RtlSdrError>;

std::string_view to_string(usb::TransferErrorKind kind);
std::string_view to_string(usb::AccessErrorKind kind);

}  // namespace orvek::rtlsdr

template <>
struct fmt::formatter<orvek::rtlsdr::RtlSdrError> : fmt::formatter<std::string_view> {
  auto format(const orvek::rtlsdr::RtlSdrError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};
