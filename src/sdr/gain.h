#pragma once
// Gain values on their way to a source: the one conversion from a radio's configured gain, and the one table
// of refusals that every back-end's set_gain answers for a kind that is not its own.

#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "sdr/source.h"

namespace orvek::sdr {

// The SourceGain that set_gain is called with for a radio's configured gain. The open-time switches (bias_t,
// direct_sampling) are not carried; the SoapySDR elements become a list in ascending order of name. None for
// the kind `none`: the change leads to no call at all and counts as done.
std::optional<SourceGain> source_gain(const config::GainConfig& gain);

// The back-ends that take a gain of their own kind; the IQ file player takes none (IqSource's default).
enum class GainBackend : std::uint8_t { rtl_sdr, rtl_tcp, hack_rf, soapy, spy_server, airspy };
inline constexpr std::size_t kGainBackends = 6;
std::string_view to_string(GainBackend backend);

// Whether `backend` accepts `gain`: nothing for its own kind, else the kind invalid input with the table's text.
// A back-end calls this first, before it touches the device.
IoResult<void> accept_gain_kind(GainBackend backend, const SourceGain& gain);

// The refusal of a source that cannot change its gain at all (unsupported).
IoError gain_change_unsupported();

// Debug forms for log lines, floats in the project's float text: "Auto", "ManualDb { db: 12.5 }";
// "Rtl(Auto)", "HackRf { amp: true, lna_db: 14, vga_db: 20 }", "Soapy { elements: [(\"LNA\", 10.0)], agc: false }".
std::string to_string(const config::RtlGain& gain);
std::string to_string(const SourceGain& gain);

}  // namespace orvek::sdr
