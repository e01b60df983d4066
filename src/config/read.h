#pragma once
// Readers of the configuration records. A read yields the whole record or one line of error text; nothing of a
// partly read record survives.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/json/read.h"
#include "base/json/value.h"
#include "config/config.h"

namespace orvek::config {

json::ReadResult<AppConfig> read_app_config(const json::Value& v, const json::ReadContext& ctx = {});
json::ReadResult<RadioConfig> read_radio_config(const json::Value& v, const json::ReadContext& ctx = {});
json::ReadResult<DisplayConfig> read_display_config(const json::Value& v, const json::ReadContext& ctx = {});
json::ReadResult<OutputConfig> read_output_config(const json::Value& v, const json::ReadContext& ctx = {});
json::ReadResult<TcpSinkConfig> read_tcp_sink_config(const json::Value& v,
                                                            const json::ReadContext& ctx = {});
json::ReadResult<DeviceSelector> read_device_selector(const json::Value& v,
                                                             const json::ReadContext& ctx = {});
json::ReadResult<GainConfig> read_gain_config(const json::Value& v, const json::ReadContext& ctx = {});
// The value of an "rtl_sdr" gain's "gain" member; its "mode" may also be a variant position (0 or 1).
json::ReadResult<RtlGain> read_rtl_gain(const json::Value& v, const json::ReadContext& ctx = {});
json::ReadResult<Cu8Command> read_cu8_command(const json::Value& v, const json::ReadContext& ctx = {});
// The small readers of a gain variant's fields: an 8-bit gain step (HackRF "lna_db", "vga_db"; Airspy "lna",
// "mixer", "vga") and the SoapySDR element map, name -> dB.
json::ReadResult<std::uint8_t> read_gain_step(const json::Value& v, const json::ReadContext& ctx = {});
json::ReadResult<std::map<std::string, double>> read_gain_elements(const json::Value& v,
                                                                   const json::ReadContext& ctx = {});

using json::read_string_map;

// Parses a text and reads it as a configuration; the error is the parser's message or the reader's text.
json::ReadResult<AppConfig> read_app_config_text(std::string_view text, const json::ReadContext& ctx = {});

}  // namespace orvek::config
