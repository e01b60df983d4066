/*
 * Builds the driver's error values and turns them into text. The factories put a failed transfer,
 * a failed access or a plain message into the error's variant, and text() later visits that
 * variant, going one level deeper for a USB failure, to choose the wording. The to_string
 * overloads stand apart from that path and give short enumerator names instead of sentences.
 */
#include "rtlsdr_driver/error.h"

namespace orvek::rtlsdr {

namespace {

// Joins several lambdas into one callable so that std::visit picks the branch by the alternative's
// type. An alternative that no lambda accepts is a compile error.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};

std::string transfer_text(const usb::TransferError& e) {
  switch (e.kind) {
    case usb::TransferErrorKind::timed_out: return "USB transfer timed out";
    case usb::TransferErrorKind::cancelled: return "transfer was cancelled";
    case usb::TransferErrorKind::stall: return "endpoint stalled";
    case usb::TransferErrorKind::disconnected: return "device disconnected";
    case usb::TransferErrorKind::fault: return "hardware fault or protocol violation";
    case usb::TransferErrorKind::invalid_argument: return "invalid or unsupported argument";
    case usb::TransferErrorKind::other: return fmt::format("unknown (error {})", e.code);
  }
  // Reached only if kind holds a value outside the cases above. Without a default label the
  // compiler can warn when a new enumerator has no case.
  return "unknown";
}

std::string access_text(const usb::AccessError& e) {
  // Tests whether a code is present, not its value, so a code of 0 is printed too: "busy" with
  // code 0 gives "busy (error 0)".
  if (e.code) return fmt::format("{} (error {})", e.message, *e.code);
  return e.message;
}

}  // namespace

// Built in place: moving a whole Usb alternative makes g++ 12 warn about the string of the other one.
RtlSdrError RtlSdrError::transfer(usb::TransferError e) {
  RtlSdrError r;
  // emplace<Usb>() starts the inner variant on its first alternative, TransferError, so this
  // std::get cannot throw.
  std::get<usb::TransferError>(r.detail.emplace<Usb>().error) = e;
  return r;
}

RtlSdrError RtlSdrError::access(usb::AccessError e) {
  RtlSdrError r;
  // The inner variant starts as TransferError, so it has to be switched with emplace;
  // std::get<AccessError> would throw here.
  r.detail.emplace<Usb>().error.emplace<usb::AccessError>(std::move(e));
  return r;
}

RtlSdrError RtlSdrError::message(std::string text) {
  RtlSdrError r;
  r.detail.emplace<Message>(std::move(text));
  return r;
}

RtlSdrError short_read_error(std::size_t got, std::size_t wanted) {
  return RtlSdrError::message(fmt::format("short read: {} of {} bytes", got, wanted));
}

std::string RtlSdrError::text() const {
  return std::visit(Overload{
                        [](const Usb& u) {
                          return std::visit(Overload{[](const usb::TransferError& e) { return transfer_text(e); },
                                                     [](const usb::AccessError& e) { return access_text(e); }},
                                            u.error);
                        },
                        [](const Io& io) { return io.text; },
                        [](const Message& m) { return m.text; },
                    },
                    detail);
}

// The views point at string literals, so they stay valid for the whole run.
std::string_view to_string(usb::TransferErrorKind kind) {
  switch (kind) {
    case usb::TransferErrorKind::timed_out: return "timed_out";
    case usb::TransferErrorKind::cancelled: return "cancelled";
    case usb::TransferErrorKind::stall: return "stall";
    case usb::TransferErrorKind::disconnected: return "disconnected";
    case usb::TransferErrorKind::fault: return "fault";
    case usb::TransferErrorKind::invalid_argument: return "invalid_argument";
    case usb::TransferErrorKind::other: return "other";
  }
  return "?";
}

std::string_view to_string(usb::AccessErrorKind kind) {
  switch (kind) {
    case usb::AccessErrorKind::not_found: return "not_found";
    case usb::AccessErrorKind::access_denied: return "access_denied";
    case usb::AccessErrorKind::busy: return "busy";
    case usb::AccessErrorKind::disconnected: return "disconnected";
    case usb::AccessErrorKind::unsupported: return "unsupported";
    case usb::AccessErrorKind::other: return "other";
  }
  return "?";
}

}  // namespace orvek::rtlsdr
