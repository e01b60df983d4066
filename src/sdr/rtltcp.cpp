/*
 * Receives IQ bytes from an rtl_tcp server and keeps the stream going across lost connections.
 * connect_rtl_tcp does the whole handshake, for the first opening and for each reconnection alike,
 * so a new connection gets the same set-up with the gain currently held in gain_. read_chunk loops
 * between fill_block, which pulls samples through step, and reconnect, which replaces socket_ when
 * step reports a fatal error. socket_ is null while no connection stands, so code that uses it
 * tests it first. pending_ carries the odd byte that TCP may leave between two receives.
 */
#include "sdr/rtltcp.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "base/log.h"
#include "sdr/gain.h"
#include "sdr/open_source.h"
#include "sdr/rtlsdr.h"

namespace orvek::sdr {

namespace {

// Needs four readable bytes at p. Each byte is widened to 32 unsigned bits before its shift, since
// a plain uint8_t would be promoted to signed int. 00 00 01 02 gives 258.
std::uint32_t read_be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

IoError header_error(IoError error) { return with_step_context("ヘッダの受信", std::move(error)); }

// Errors that mean "nothing yet": read_header tries again on these until its deadline.
bool is_wait(IoErrorKind kind) {
  return kind == IoErrorKind::would_block || kind == IoErrorKind::timed_out || kind == IoErrorKind::interrupted;
}

// Stops at the first failure, when earlier commands may already have reached the server;
// connect_rtl_tcp then gives up the whole connection.
IoResult<void> send_commands(TcpSocket& socket, const std::vector<RtlTcpCommand>& commands) {
  for (const RtlTcpCommand& c : commands)
    if (auto r = send_all(socket, c); !r) return r;
  return {};
}

// Reads the 12-byte header by `deadline`, asking `stop` at least every poll_interval.
IoResult<std::array<std::uint8_t, kRtlTcpHeaderBytes>> read_header(TcpSocket& socket, const ConnectTimeouts& timeouts,
                                                                    const std::function<bool()>& stop,
                                                                    MonotonicClock& clock) {
  std::array<std::uint8_t, kRtlTcpHeaderBytes> header{};
  // One deadline covers the whole header, so a server sending it byte by byte cannot stretch the
  // wait.
  const auto deadline = clock.now() + timeouts.handshake_timeout;
  std::size_t received = 0;
  while (received < kRtlTcpHeaderBytes) {
    if (stop()) return std::unexpected(stop_requested());
    const auto now = clock.now();
    if (now >= deadline) return std::unexpected(header_error({IoErrorKind::timed_out, "ヘッダが届かない"}));
    // Waits no longer than the poll interval or the time left, whichever is shorter: with a 100 ms
    // interval, 300 ms left waits 100 ms and 40 ms left waits 40 ms. The check above keeps the
    // value above zero.
    const auto wait = std::min<std::chrono::nanoseconds>(deadline - now, timeouts.poll_interval);
    if (auto r = socket.set_recv_timeout(wait); !r) return std::unexpected(header_error(r.error()));
    // Asks only for the missing header bytes. Reading further would swallow the first IQ bytes,
    // which step expects to find in the socket.
    auto n = socket.recv(std::span(header).subspan(received));
    if (!n) {
      if (is_wait(n.error().kind)) continue;
      return std::unexpected(header_error(n.error()));
    }
    if (*n == 0)
      return std::unexpected(header_error({IoErrorKind::unexpected_eof, "ヘッダの途中で接続が閉じられた"}));
    received += *n;
    // Checked as soon as four bytes are in, so a wrong server is refused without waiting for all
    // twelve.
    if (received >= 4 && std::memcmp(header.data(), "RTL0", 4) != 0)
      return std::unexpected(
          header_error({IoErrorKind::invalid_data, "rtl_tcp のサーバーではない（先頭が RTL0 でない）"}));
  }
  return header;
}

}  // namespace

// The most significant byte follows the opcode: sample_rate with 2048000 (0x001F4000) becomes 02
// 00 1F 40 00.
RtlTcpCommand rtl_tcp_command(RtlTcpOpcode opcode, std::uint32_t value) {
  return {static_cast<std::uint8_t>(opcode), static_cast<std::uint8_t>(value >> 24),
          static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 8),
          static_cast<std::uint8_t>(value)};
}

std::uint32_t rtl_tcp_center(double center_hz) {
  const double f = std::round(center_hz);
  // Written as a negated comparison so that NaN ends here too, together with zero and negative
  // values.
  if (!(f > 0.0)) return 0;
  return f >= 4294967295.0 ? std::numeric_limits<std::uint32_t>::max() : static_cast<std::uint32_t>(f);
}

// Borrows the rounding and clamping of rtl_tcp_center: 12.5 dB gives 125, -1 dB gives 0.
std::uint32_t rtl_tcp_gain_tenths(float db) { return rtl_tcp_center(static_cast<double>(db) * 10.0); }

// Manual mode is switched on before the value is sent; automatic needs no value.
std::vector<RtlTcpCommand> rtl_tcp_gain_commands(const config::RtlGain& gain) {
  if (const auto* m = std::get_if<config::RtlGain::ManualDb>(&gain.mode))
    return {rtl_tcp_command(RtlTcpOpcode::gain_mode, 1),
            rtl_tcp_command(RtlTcpOpcode::tuner_gain, rtl_tcp_gain_tenths(m->db))};
  return {rtl_tcp_command(RtlTcpOpcode::gain_mode, 0)};
}

// The gain is a separate argument because params.gain stays as configured, while a reconnection
// must send the latest one.
std::vector<RtlTcpCommand> rtl_tcp_setup_commands(const RtlTcpParams& params, const config::RtlGain& gain) {
  std::vector<RtlTcpCommand> out;
  if (params.direct_sampling) out.push_back(rtl_tcp_command(RtlTcpOpcode::direct_sampling, 1));
  out.push_back(rtl_tcp_command(RtlTcpOpcode::sample_rate, params.sample_rate));
  out.push_back(rtl_tcp_command(RtlTcpOpcode::center_freq, rtl_tcp_center(params.center_hz)));
  // A negative correction travels as its two's complement bits: -3 ppm is sent as 0xFFFFFFFD.
  out.push_back(
      rtl_tcp_command(RtlTcpOpcode::freq_correction, static_cast<std::uint32_t>(rtl_ppm(params.ppm))));
  for (const RtlTcpCommand& c : rtl_tcp_gain_commands(gain)) out.push_back(c);
  // Sent for "off" as well, unlike direct sampling, which is sent only when on.
  out.push_back(rtl_tcp_command(RtlTcpOpcode::bias_tee, params.bias_t ? 1 : 0));
  return out;
}

// Every error return lets the unique_ptr release the socket, so the caller never gets a
// half-prepared connection. The seams and their clock must not be null.
IoResult<RtlTcpConnection> connect_rtl_tcp(const RtlTcpParams& params, const config::RtlGain& gain,
                                           const ConnectTimeouts& timeouts, const std::function<bool()>& stop,
                                           const std::shared_ptr<const NetSeams>& seams) {
  auto socket = connect_in_background(params.host, params.port, timeouts, stop, seams);
  if (!socket) return std::unexpected(std::move(socket.error()));
  TcpSocket& s = **socket;
  (void)s.set_nodelay();  // latency of the few commands only; the stream works without it
  auto header = read_header(s, timeouts, stop, *seams->clock);
  if (!header) return std::unexpected(std::move(header.error()));
  if (params.control) {
    // This limit stays on the socket and so also applies to later sends by set_gain. With control
    // off nothing is sent, and none is set.
    auto sent = s.set_send_timeout(timeouts.connect_timeout);
    if (sent) sent = send_commands(s, rtl_tcp_setup_commands(params, gain));
    if (!sent) return std::unexpected(with_step_context("設定の送信", sent.error()));
  }
  // Replaces the short time-out left over from the last header poll; step counts its stalls in
  // units of read_timeout.
  if (auto r = s.set_recv_timeout(timeouts.read_timeout); !r)
    return std::unexpected(with_step_context("読み出しの準備", r.error()));
  return RtlTcpConnection{std::move(*socket), read_be32(header->data() + 4), read_be32(header->data() + 8)};
}

// ---- the source ----

RtlTcpSource::RtlTcpSource(RtlTcpParams params, RtlTcpConnection connection, ConnectTimeouts timeouts,
                           std::shared_ptr<const NetSeams> seams)
    : params_(std::move(params)),
      buffer_(kRtlTcpReceiveBytes, 0),
      reporter_("rtl_tcp", params_.port),
      gain_(params_.gain),
      timeouts_(timeouts),
      seams_(std::move(seams)),
      last_connect_(seams_->clock->now()),
      socket_(std::move(connection.socket)) {}

// socket_ is null here if a stop ended a reconnection before it succeeded.
RtlTcpSource::~RtlTcpSource() {
  if (socket_) socket_->shutdown_both();
}

ChunkStep RtlTcpSource::step(std::span<Iq> rest) {
  // Never asks for more bytes than rest can hold as pairs. rest must have room for at least one
  // sample: with want at 0, an empty receive would look like a closed connection.
  const std::size_t want = std::min(kRtlTcpReceiveBytes, 2 * rest.size());
  for (;;) {
    const std::size_t offset = pending_ ? 1 : 0;
    if (pending_) buffer_[0] = *pending_;
    // Closed by a reconnection that a stop cut short.
    if (!socket_) return {ChunkStep::Fatal{{IoErrorKind::unexpected_eof, "サーバーが接続を閉じた"}}};
    auto n = socket_->recv(std::span(buffer_).subspan(offset, want - offset));
    if (!n) {
      const IoErrorKind kind = n.error().kind;
      if (kind == IoErrorKind::would_block || kind == IoErrorKind::timed_out) {
        // Counts silent reads in a row; any received data sets it back to 0. With a read_timeout
        // of 2 s and a stall_limit of 5, four reads are transient and the fifth is fatal,
        // reporting 10 seconds.
        stalls_ += 1;
        if (stalls_ >= timeouts_.stall_limit) {
          const double seconds = std::chrono::duration<double>(timeouts_.read_timeout).count() * stalls_;
          return {ChunkStep::Fatal{{IoErrorKind::timed_out, fmt::format("{:.0f} 秒間サンプルが届かない", seconds)}}};
        }
        return {ChunkStep::Transient{"サンプルが届かない", false}};
      }
      if (kind == IoErrorKind::interrupted) return {ChunkStep::Transient{"読み出しが割り込まれた", false}};
      return {ChunkStep::Fatal{n.error()}};
    }
    if (*n == 0) return {ChunkStep::Fatal{{IoErrorKind::unexpected_eof, "サーバーが接続を閉じた"}}};
    stalls_ = 0;
    const std::size_t total = *n + offset;
    // Cleared only now that data has arrived, so a time-out above leaves the held byte in place
    // for the next call.
    pending_.reset();
    if (total % 2 == 1) pending_ = buffer_[total - 1];
    const std::size_t pairs = total / 2;
    // A single byte makes no sample; it is already in pending_, so read again instead of returning
    // zero samples.
    if (pairs == 0) continue;
    // Reported when samples really flow, not when the connection merely stands.
    reporter_.report_reconnected();
    const ClipPeak cp = convert_u8_iq(std::span(buffer_).first(2 * pairs), rest.first(pairs));
    counters_.clipped += cp.clipped;
    counters_.converted += pairs;
    if (cp.peak > counters_.peak) counters_.peak = cp.peak;
    return {ChunkStep::Samples{pairs}};
  }
}

// An interrupted error goes straight to the caller. Any other error leads to a reconnection, after
// which filling starts again, so the caller sees just a longer call.
IoResult<std::size_t> RtlTcpSource::read_chunk(IqBlock& block) {
  counters_.peak = 0.0f;
  for (;;) {
    auto r = fill_block(block, chunker_, [this](std::span<Iq> rest) { return step(rest); }, stop_, kRtlTcpTarget);
    if (r || r.error().kind == IoErrorKind::interrupted) return r;
    if (auto again = reconnect(r.error().display()); !again) return std::unexpected(std::move(again.error()));
  }
}

IoResult<void> RtlTcpSource::reconnect(const std::string& reason) {
  MonotonicClock& clock = *seams_->clock;
  // Closed at once, not when a new connection replaces it: a server that keeps sending into a socket nobody reads
  // would hold its one client slot for as long as the outage lasts.
  if (socket_) socket_->shutdown_both();
  socket_.reset();
  // A byte held from the old stream would pair with the first byte of the new one and shift every
  // later pair.
  pending_.reset();
  stalls_ = 0;
  const std::function<bool()> stop = [flag = stop_] { return stop_set(flag); };
  return reconnect_until_connected(reporter_, reason, clock, last_connect_, timeouts_, stop_, [&]() -> IoResult<void> {
    // Uses gain_, so a gain chosen during the outage is applied with the set-up.
    auto connection = connect_rtl_tcp(params_, gain_, timeouts_, stop, seams_);
    if (!connection) return std::unexpected(std::move(connection.error()));
    // State changes only after the full handshake; a failed attempt leaves socket_ null. The
    // chunker starts afresh because the new stream does not continue the old one.
    socket_ = std::move(connection->socket);
    last_connect_ = clock.now();
    chunker_ = {};
    return {};
  });
}

// Stores the gain before sending, so that a later reconnection can deliver it; a failed send is
// therefore logged and still counts as success. With control off the gain is stored but not sent.
IoResult<void> RtlTcpSource::set_gain(const SourceGain& gain) {
  if (auto r = accept_gain_kind(GainBackend::rtl_tcp, gain); !r) return r;
  gain_ = std::get<SourceGain::Rtl>(gain.kind).gain;
  // Without a connection the gain waits for the next one.
  if (!params_.control || !socket_) return {};
  // Mode and value go out in one buffer, 10 bytes for manual and 5 for automatic.
  std::vector<std::uint8_t> bytes;
  for (const RtlTcpCommand& c : rtl_tcp_gain_commands(gain_)) bytes.insert(bytes.end(), c.begin(), c.end());
  if (auto r = send_all(*socket_, bytes); !r) {
    log::warn(kRtlTcpTarget, "rtl_tcp: ゲインを送れなかった（つなぎ直しのあとに送り直す）: {}", r.error().display());
    // A command cut short would leave the server reading every later byte out of step, and one not sent at all
    // would never follow: the next read finds the connection closed and the reconnection sends the gain.
    socket_->shutdown_both();
  }
  return {};
}

// Control is tested first: without it the server's gain cannot be changed, whatever gain_ holds.
GainSteps RtlTcpSource::gain_steps() const {
  if (!params_.control) return {GainSteps::ServerNoControl{}};
  if (std::holds_alternative<config::RtlGain::Auto>(gain_.mode)) return {GainSteps::TunerAuto{}};
  // The server's header may name another tuner; the 29 steps are what the server's dongle accepts.
  return {GainSteps::TunerSteps{std::vector<float>(R820T_GAIN_TABLE_DB.begin(), R820T_GAIN_TABLE_DB.end())}};
}

// ---- opening ----

IoResult<std::unique_ptr<IqSource>> open_rtl_tcp(const config::RadioConfig& radio) {
  auto source = open_rtl_tcp(radio, ConnectTimeouts{}, system_net());
  if (!source) return std::unexpected(std::move(source.error()));
  return std::unique_ptr<IqSource>(std::move(*source));
}

// A failure here is returned without a retry; reconnecting belongs to a source that already
// exists.
IoResult<std::unique_ptr<RtlTcpSource>> open_rtl_tcp(const config::RadioConfig& radio, const ConnectTimeouts& timeouts,
                                                     std::shared_ptr<const NetSeams> seams) {
  const auto* device = std::get_if<config::DeviceSelector::RtlTcp>(&radio.device.kind);
  const auto* gain = std::get_if<config::GainConfig::RtlSdr>(&radio.gain.kind);
  if (device == nullptr || gain == nullptr)
    return std::unexpected(IoError{IoErrorKind::invalid_input, "デバイス種別とゲイン設定の種別が一致しない"});
  // A local dongle served through a driver application: not available here, refused before any connection.
  if (device->launch_driver)
    return std::unexpected(with_step_context(
        "ドライバーのアプリの起動", IoError{IoErrorKind::unsupported, "この環境では、端末に挿した RTL-SDR は使えない"}));
  // Filled by position, so the order must match the fields of RtlTcpParams. The last four are all
  // bool, and swapping two would still compile.
  RtlTcpParams params{device->host,
                      gain->gain,
                      static_cast<double>(radio.center_hz),
                      radio.ppm,
                      radio.sample_rate,
                      device->port,
                      device->control,
                      gain->bias_t,
                      gain->direct_sampling,
                      device->launch_driver};
  // No stop flag exists yet: the opening ends by success, an error or its deadlines.
  auto connection = connect_rtl_tcp(params, params.gain, timeouts, [] { return false; }, seams);
  if (!connection) return std::unexpected(std::move(connection.error()));
  // Logged before the return statement, which moves params and the connection into the source.
  log::info(kRtlTcpTarget,
            "rtl_tcp: 開いた port={} tuner={} gains={} control={} rate={} 中心 {}Hz {}ppm gain={} bias_t={} direct={}",
            params.port, connection->tuner_type, connection->gain_count, params.control, params.sample_rate,
            params.center_hz, params.ppm, to_string(params.gain), params.bias_t, params.direct_sampling);
  return std::make_unique<RtlTcpSource>(std::move(params), std::move(*connection), timeouts, std::move(seams));
}

}  // namespace orvek::sdr
