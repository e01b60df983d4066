#pragma once
// A scripted SpyServer for tests and benchmarks: listens on a loopback address only, describes a receiver whose
// maximum rate is the recording's and that offers no decimation stages, answers with a client sync, and once the
// client enables streaming sends the recording's bytes as numbered IQ messages in the format the client asked
// for (or the one it forces). Faults can be scripted: gaps in the numbering, a changed description, silence,
// a close, a forced format, no control.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "rtl_tcp_server.h"

namespace orvek::iqserve {

// The codes of the IQ formats on the wire.
enum class SpyWireFormat : std::uint32_t { u8 = 1, i16 = 2, i24 = 3, f32 = 4 };
// "U8", "I16", "I24", "F32"; nothing for another text.
std::optional<SpyWireFormat> spy_wire_format(std::string_view name);

// One IQ message body from recording bytes (pairs of unsigned bytes centred at 128): U8 as they are, I16 as
// (b - 128) x 256, I24 as (b - 128) x 65536, F32 as (b - 128) / 128. Appends to `out`.
void encode_spy_iq(SpyWireFormat format, std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& out);

struct SpyScript {
  std::uint32_t max_rate = 0;  // Hz, the recording's rate
  std::uint32_t max_gain_index = 10;
  std::uint32_t forced_format = 0;  // the device info's field: 0 lets the client choose
  bool no_control = false;
  std::uint64_t samples_per_message = 16384;
  std::uint64_t gap_every = 0;          // one sequence number skipped after every N messages
  std::uint64_t close_after = 0;        // the connection closed after N messages
  std::uint64_t silence_after = 0;      // nothing more after N messages, the connection left open
  std::uint64_t change_info_after = 0;  // a description with twice the rate after N messages
};

// One command a client sent: its type and body.
struct SpyClientCommand {
  std::uint32_t type = 0;
  std::vector<std::uint8_t> body;
};

class SpyServerScript {
 public:
  static std::expected<std::unique_ptr<SpyServerScript>, std::string> listen(const std::string& host,
                                                                             std::uint16_t port);
  ~SpyServerScript();
  SpyServerScript(const SpyServerScript&) = delete;
  SpyServerScript& operator=(const SpyServerScript&) = delete;

  std::uint16_t port() const { return listener_.port; }
  const std::string& address() const { return listener_.address; }

  using Chunks = RtlTcpServer::Chunks;

  // Accepts one client and serves it by `script` with the bytes `next` gives; every command the client sends
  // reaches `on_command` on a reader thread of its own. Returns once the data is sent (or the script ended the
  // stream) and the client has closed, or the client left.
  std::expected<void, std::string> serve_one(const SpyScript& script, const Chunks& next,
                                             const std::function<void(const SpyClientCommand&)>& on_command);

 private:
  explicit SpyServerScript(LoopbackListener listener) : listener_(std::move(listener)) {}
  LoopbackListener listener_;
};

}  // namespace orvek::iqserve
