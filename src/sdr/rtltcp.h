#pragma once
// The source of the `rtl_tcp` device kind: the IQ stream of an rtl_tcp server (a program serving an RTL2832U
// dongle over TCP). With `control` on it sets the server's dongle up with the rtl_tcp commands; when the
// connection breaks it reconnects by itself, every reconnect_delay, until the stop flag is set.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "sdr/chunker.h"
#include "sdr/net.h"
#include "sdr/source.h"

namespace orvek::sdr {

inline constexpr std::string_view kRtlTcpTarget = "orvek_sdr::rtltcp";
inline constexpr std::size_t kRtlTcpHeaderBytes = 12;
inline constexpr std::size_t kRtlTcpReceiveBytes = 65536;

// The opcodes the client sends; each command is the opcode and a 32-bit big-endian value.
enum class RtlTcpOpcode : std::uint8_t {
  center_freq = 0x01,
  sample_rate = 0x02,
  gain_mode = 0x03,
  tuner_gain = 0x04,
  freq_correction = 0x05,
  direct_sampling = 0x09,
  bias_tee = 0x0e,
};
using RtlTcpCommand = std::array<std::uint8_t, 5>;
RtlTcpCommand rtl_tcp_command(RtlTcpOpcode opcode, std::uint32_t value);

// What a connection needs, from the radio's configuration; kept for the reconnections.
struct RtlTcpParams {
  std::string host;
  config::RtlGain gain;  // as configured
  double center_hz = 0;
  double ppm = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t port = 1234;
  bool control = true;
  bool bias_t = false;
  bool direct_sampling = false;
  bool launch_driver = false;
};

// Value arithmetic of the commands, rounded half away from zero: the centre clamped to 0..2^32-1; the tenths
// of a dB with negative values and NaN as 0.
std::uint32_t rtl_tcp_center(double center_hz);
std::uint32_t rtl_tcp_gain_tenths(float db);
// 0x03 with 1 and 0x04 with the tenths, or 0x03 with 0 alone.
std::vector<RtlTcpCommand> rtl_tcp_gain_commands(const config::RtlGain& gain);
// The set-up of a connection: 0x09 (direct sampling only), 0x02, 0x01, 0x05, the gain, 0x0e.
std::vector<RtlTcpCommand> rtl_tcp_setup_commands(const RtlTcpParams& params, const config::RtlGain& gain);

struct RtlTcpConnection {
  std::unique_ptr<TcpSocket> socket;
  std::uint32_t tuner_type = 0;
  std::uint32_t gain_count = 0;
};

// Connects, reads and checks the 12-byte header, sends the set-up (control on) and leaves the socket with
// read_timeout as its receive time-out. Errors of the steps "ヘッダの受信", "設定の送信", "読み出しの準備" carry
// the step's name; a stop comes back as "停止要求".
IoResult<RtlTcpConnection> connect_rtl_tcp(const RtlTcpParams& params, const config::RtlGain& gain,
                                           const ConnectTimeouts& timeouts, const std::function<bool()>& stop,
                                           const std::shared_ptr<const NetSeams>& seams);

class RtlTcpSource final : public IqSource {
 public:
  RtlTcpSource(RtlTcpParams params, RtlTcpConnection connection, ConnectTimeouts timeouts,
               std::shared_ptr<const NetSeams> seams);
  ~RtlTcpSource() override;

  IoResult<std::size_t> read_chunk(IqBlock& block) override;
  double sample_rate_hz() const override { return static_cast<double>(params_.sample_rate); }
  double center_freq_hz() const override { return params_.center_hz; }
  std::uint64_t dropped_total() const override { return chunker_.dropped; }
  IoResult<void> set_gain(const SourceGain& gain) override;
  void set_stop_flag(StopFlag flag) override { stop_ = std::move(flag); }
  void set_reconnect_callback(ReconnectCallback callback) override { reporter_.set_callback(std::move(callback)); }
  SourceCounters counters() const override { return counters_; }
  GainSteps gain_steps() const override;

  const config::RtlGain& gain() const { return gain_; }

 private:
  ChunkStep step(std::span<Iq> rest);
  // Rides out a lost connection until a new one stands; only a stop ends it with an error.
  IoResult<void> reconnect(const std::string& reason);

  ChunkerState chunker_;
  RtlTcpParams params_;
  std::vector<std::uint8_t> buffer_;
  ReconnectReporter reporter_;
  config::RtlGain gain_;
  ConnectTimeouts timeouts_;
  std::shared_ptr<const NetSeams> seams_;
  MonotonicClock::time_point last_connect_;
  std::unique_ptr<TcpSocket> socket_;
  StopFlag stop_;
  SourceCounters counters_;
  std::uint32_t stalls_ = 0;
  std::optional<std::uint8_t> pending_;
};

// The `rtl_tcp` row of the opener: the radio's selector must be `rtl_tcp`, its gain `rtl_sdr`.
IoResult<std::unique_ptr<IqSource>> open_rtl_tcp(const config::RadioConfig& radio);
// The same with given time limits and seams (tests: short limits, scripted servers, a fake clock).
IoResult<std::unique_ptr<RtlTcpSource>> open_rtl_tcp(const config::RadioConfig& radio, const ConnectTimeouts& timeouts,
                                                     std::shared_ptr<const NetSeams> seams);

}  // namespace orvek::sdr
