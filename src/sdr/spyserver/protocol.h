#pragma once
// The client side of the SpyServer protocol: the commands this client sends, the framing of the server's
// messages, the messages it understands, the conversion of IQ payloads into samples with clip and peak
// accounting, and the accounting of gaps in the messages' sequence numbers. All integers on the wire are
// little-endian.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sdr/full_scale.h"
#include "sdr/source.h"

namespace orvek::sdr {

inline constexpr std::string_view kSpyServerTarget = "orvek_sdr::spyserver::source";

inline constexpr std::uint32_t kSpyProtocolVersion = 0x020006A4;  // major 2, minor 0, build 1700
inline constexpr std::string_view kSpyClientName = "orvek-receiver";
inline constexpr std::size_t kSpyHeaderBytes = 20;
inline constexpr std::uint32_t kSpyMaxBody = 1048576;
inline constexpr std::size_t kSpyReceiveBytes = 65536;

// ---- commands (client to server) ----

enum class SpyCommand : std::uint32_t { hello = 0, set_setting = 2 };

enum class SpySetting : std::uint32_t {
  streaming_mode = 0,
  streaming_enabled = 1,
  gain = 2,
  iq_format = 100,
  iq_frequency = 101,
  iq_decimation = 102,
  iq_digital_gain = 103,
};
inline constexpr std::uint32_t kSpyStreamIqOnly = 1;

using SpySettingCommand = std::array<std::uint8_t, 16>;

// Type 0, the body size, the version, then the client name without a terminator.
std::vector<std::uint8_t> spy_hello_command();
// Type 2, body size 8, the setting id, the value.
SpySettingCommand spy_setting_command(SpySetting setting, std::uint32_t value);

// ---- messages (server to client) ----

enum class SpyMessageType : std::uint32_t {
  device_info = 0,
  client_sync = 1,
  iq_u8 = 100,
  iq_i16 = 101,
  iq_i24 = 102,
  iq_f32 = 103,
};

// A message header, the 16-bit fields widened.
struct SpyHeader {
  std::uint32_t protocol_id = 0;  // byte 3: the protocol's major version, must be 2
  std::uint32_t message_type = 0;
  std::uint32_t gain_db = 0;      // digital gain of an IQ payload
  std::uint32_t stream_type = 0;  // read, not used
  std::uint32_t sequence = 0;
  std::uint32_t body_size = 0;
  bool operator==(const SpyHeader&) const = default;
};

SpyHeader parse_spy_header(std::span<const std::uint8_t, kSpyHeaderBytes> bytes);

// The sample format of IQ payloads; the codes are the wire's.
enum class SpyIqFormat : std::uint32_t { u8 = 1, i16 = 2, i24 = 3, f32 = 4 };
// "U8", "I16", "I24", "F32".
std::string_view to_string(SpyIqFormat format);

struct SpyDeviceInfo {
  std::uint32_t device_type = 0;
  std::uint32_t serial = 0;
  std::uint32_t max_sample_rate = 0;  // Hz, before decimation
  std::uint32_t max_bandwidth = 0;
  std::uint32_t decimation_stages = 0;
  std::uint32_t gain_stages = 0;
  std::uint32_t max_gain_index = 0;
  std::uint32_t min_frequency = 0;
  std::uint32_t max_frequency = 0;
  std::uint32_t resolution = 0;
  std::uint32_t min_iq_decimation = 0;
  std::uint32_t forced_iq_format = 0;  // 0: the client chooses; 1..4 a SpyIqFormat
  bool operator==(const SpyDeviceInfo&) const = default;
};
inline constexpr std::size_t kSpyDeviceInfoBytes = 48;
inline constexpr std::size_t kSpySyncBytes = 36;

struct SpySync {
  std::uint32_t gain = 0;
  std::uint32_t device_center = 0;
  std::uint32_t iq_center = 0;
  std::uint32_t iq_min = 0;
  std::uint32_t iq_max = 0;
  std::optional<bool> can_control;  // absent until the first client sync
  bool operator==(const SpySync&) const = default;
};

// The protocol state of one connection.
struct SpyParseState {
  std::vector<Iq> samples;  // converted, not yet taken by the reader
  bool seq_valid = false;
  std::uint32_t last_seq = 0;
  SpySync sync;
  std::uint64_t lost_messages = 0;
  std::uint64_t gap_events = 0;
  std::uint64_t clipped = 0;
  std::uint64_t converted = 0;
  float peak = 0.0f;
  std::optional<SpyDeviceInfo> device_info;
  std::uint32_t tuned_frequency = 0;  // Hz, what this client asks for
  bool sync_seen = false;
  bool streaming = false;  // while false IQ messages only advance the sequence numbers
  bool report_changes = false;
};

// One IQ payload converted and appended to `out` (room for the whole message reserved first): g = 10^(dB/20);
// trailing bytes that make no whole sample are ignored; a sample counts as clipped once; the peak is taken on
// the raw values and capped at 1.0.
ClipPeak convert_spy_iq(SpyIqFormat format, std::uint32_t gain_db, std::span<const std::uint8_t> body,
                        std::vector<Iq>& out);

// Counts the gap between the last sequence number and `sequence` (wrapping; a step back counts 1) and warns
// on the first gap and every 50th. Then `sequence` is the last one.
void account_sequence(SpyParseState& state, std::uint32_t sequence);

// Handles one complete message; returns the error text that makes the connection useless.
std::optional<std::string> parse_spyserver_message(SpyParseState& state, const SpyHeader& header,
                                                   std::span<const std::uint8_t> body);

// (iq_min, iq_max) when the server forbids control and the tuned frequency lies outside its IQ range.
std::optional<std::pair<std::uint32_t, std::uint32_t>> iq_center_outside_band(const SpyParseState& state);

// The framing state of one connection: completes headers and bodies from received bytes and hands each complete
// message to parse_spyserver_message, in place when its body lies whole in the received bytes.
class SpyFramer {
 public:
  // Returns the first error text met; the bytes after it are not looked at.
  std::optional<std::string> feed(SpyParseState& state, std::span<const std::uint8_t> bytes);

  std::size_t body_capacity() const { return body_.capacity(); }

 private:
  std::array<std::uint8_t, kSpyHeaderBytes> header_bytes_{};
  std::size_t header_fill_ = 0;
  bool in_body_ = false;
  SpyHeader header_;
  std::vector<std::uint8_t> body_;
};

// ---- handshake arithmetic ----

// center / (1 + ppm 1e-6) when both are finite and the divisor is above 0, else the centre; rounded half away
// from zero and clamped to 0..2^32-1 (not a number: 0).
std::uint32_t spy_tuned_frequency(double center_hz, double ppm);
// round(d x 3.01), clamped.
std::uint32_t spy_digital_gain(std::uint32_t stage);

struct SpyOfferedRate {
  std::uint32_t stage = 0;
  double rate = 0;  // Hz
};
// The stages min_iq_decimation ..= min(decimation_stages, 31) whose rate max >> d is not 0, ascending.
std::vector<SpyOfferedRate> spy_offered_rates(const SpyDeviceInfo& info);

}  // namespace orvek::sdr
