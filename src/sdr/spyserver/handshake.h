#pragma once
// Opening a SpyServer connection: connect, greet, wait for the device description and the client sync, choose
// the server-side decimation from the wanted rate, configure and start the IQ stream, wait for its first
// samples. The source calls it when it opens and at every reconnection.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "sdr/net.h"
#include "sdr/spyserver/protocol.h"
#include "sdr/tune.h"

namespace orvek::sdr {

// What a connection needs, from the radio's configuration; kept for the reconnections.
struct SpyServerConfig {
  std::string host;
  std::uint16_t port = 5555;
  double center_hz = 0;
  double ppm = 0;
  std::uint32_t sample_rate = 0;  // the wanted rate
};

struct SpyConnection {
  RatePlan plan;
  double device_rate = 0;  // Hz, the rate the server streams at
  SpyFramer framer;
  SpyParseState state;  // holds the first samples when the handshake returns
  std::unique_ptr<TcpSocket> socket;
  SpyDeviceInfo device_info;
  std::uint32_t decimation = 0;
  SpyIqFormat format = SpyIqFormat::i16;

  SpyConnection() = default;
  SpyConnection(SpyConnection&&) = default;
  SpyConnection& operator=(SpyConnection&&) = default;
  // Shut down both ways before the socket closes.
  ~SpyConnection();
};

// The set-setting commands of a connection in the order they go out: streaming mode, IQ format, decimation,
// frequency, the gain (capped at max_gain_index; only when the server allows control), digital gain, streaming on.
std::vector<SpySettingCommand> spy_setup_commands(SpyIqFormat format, std::uint32_t stage, std::uint32_t frequency,
                                                  std::uint32_t gain_index, const SpyDeviceInfo& info,
                                                  bool can_control);

// "device=… max_rate=… 段=… hw_rate=… 変換=… control=… format=…" for log lines.
std::string describe(const SpyConnection& connection);

// Connects and runs the handshake. `buffer` is the caller's receive scratch space; `stop` is polled at least
// every poll_interval while waiting. Errors carry their step ("接続", "応答の受信", "設定の送信", "ストリームの開始",
// "読み出しの準備"), except the refusals of the format, the rate and the band; a stop is "停止要求".
IoResult<SpyConnection> connect_spyserver(const SpyServerConfig& config, std::uint32_t gain_index,
                                          const ConnectTimeouts& timeouts, std::span<std::uint8_t> buffer,
                                          const std::function<bool()>& stop,
                                          const std::shared_ptr<const NetSeams>& seams);

}  // namespace orvek::sdr
