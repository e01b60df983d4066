/*
 * Holds what the receiver back-ends share: names for error and gain kinds, the errors built from
 * an errno value or a stop request, and the default answers of IqSource for sources that lack gain
 * control, reconnecting or markers.
 */
#include "sdr/source.h"

#include <cerrno>
#include <cstring>

#include "sdr/gain.h"

namespace orvek::sdr {

std::string_view to_string(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::not_found: return "not_found";
    case IoErrorKind::invalid_input: return "invalid_input";
    case IoErrorKind::invalid_data: return "invalid_data";
    case IoErrorKind::timed_out: return "timed_out";
    case IoErrorKind::interrupted: return "interrupted";
    case IoErrorKind::unsupported: return "unsupported";
    case IoErrorKind::unexpected_eof: return "unexpected_eof";
    case IoErrorKind::would_block: return "would_block";
    case IoErrorKind::resource_busy: return "resource_busy";
    case IoErrorKind::other: return "other";
  }
  // Reached only by a value outside the enumerators; with no default case, compilers can warn when
  // a new kind is not handled.
  return "?";
}

// An errno value without a case keeps the kind other, but still gets the system's text.
IoError os_error(int errnum) {
  IoErrorKind kind = IoErrorKind::other;
  switch (errnum) {
    case ENOENT: kind = IoErrorKind::not_found; break;
    case EINVAL: kind = IoErrorKind::invalid_input; break;
    case ETIMEDOUT: kind = IoErrorKind::timed_out; break;
    case EINTR: kind = IoErrorKind::interrupted; break;
    case EOPNOTSUPP: kind = IoErrorKind::unsupported; break;
    case EAGAIN: kind = IoErrorKind::would_block; break;
    case EBUSY: kind = IoErrorKind::resource_busy; break;
    default: break;
  }
  char buf[256];
  // GNU strerror_r returns the text, which may or may not be the buffer.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  // The message copies the text, so it outlives the local buffer.
  return IoError{kind, text};
}

IoError stop_requested() { return IoError{IoErrorKind::interrupted, "停止要求"}; }

std::string_view to_string(GainKind kind) {
  switch (kind) {
    case GainKind::rtl: return "Rtl";
    case GainKind::airspy: return "Airspy";
    case GainKind::hack_rf: return "HackRf";
    case GainKind::soapy: return "Soapy";
    case GainKind::spy_server: return "SpyServer";
  }
  return "?";
}

// Relies on GainKind numbering the alternatives in the variant's order: Soapy has index 3 and
// GainKind::soapy is 3. Reordering one without the other would mislabel gains.
GainKind gain_kind(const SourceGain& gain) { return static_cast<GainKind>(gain.kind.index()); }

IoResult<void> IqSource::set_gain(const SourceGain&) { return std::unexpected(gain_change_unsupported()); }

void IqSource::set_reconnect_callback(ReconnectCallback callback) {
  // Not a reconnecting source: the callable (and whatever it captured) goes now.
  [[maybe_unused]] ReconnectCallback gone = std::move(callback);
}

std::optional<SourceMarker> IqSource::take_marker() { return std::nullopt; }

}  // namespace orvek::sdr
