/*
 * Builds a ready SpyServer stream in two waits with a configuration step between them. Both waits
 * pull bytes through receive_step, which feeds them to the connection's framer; the framer changes
 * the parse state, and the waits look only at that state to see whether they are done. The first
 * wait brings the device description and a sync, from which the format and decimation stage are
 * chosen. The settings are then sent, and the second wait ends at the first converted samples. An
 * early return destroys the connection, so the caller gets either a streaming connection or an
 * error.
 */
#include "sdr/spyserver/handshake.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "sdr/open_source.h"

namespace orvek::sdr {

namespace {

// Every error of the step carries its name, an interruption too.
IoError in_step(std::string_view step, const IoError& error) {
  // The original kind is replaced by other, so a caller can tell the cause only from the text.
  return IoError{IoErrorKind::other, fmt::format("{}: {}", step, error.display())};
}

bool is_wait(IoErrorKind kind) {
  return kind == IoErrorKind::would_block || kind == IoErrorKind::timed_out || kind == IoErrorKind::interrupted;
}

// One receive of a handshake wait, bounded by the deadline and poll_interval, its bytes fed to the framer.
// Nothing: go on waiting.
std::optional<IoError> receive_step(SpyConnection& c, std::span<std::uint8_t> buffer, const ConnectTimeouts& timeouts,
                                    MonotonicClock::time_point deadline, MonotonicClock& clock,
                                    std::string_view closed_text) {
  const auto left = deadline - clock.now();
  // The lower bound of 1 ms keeps a zero or negative timeout from reaching the socket when the
  // deadline passes between the caller's check and this line. With 30 ms left and a poll interval
  // of 100 ms the wait is 30 ms; with -5 ms left it is 1 ms.
  const auto wait = std::max<std::chrono::nanoseconds>(std::min<std::chrono::nanoseconds>(left, timeouts.poll_interval),
                                                       std::chrono::milliseconds(1));
  if (auto r = c.socket->set_recv_timeout(wait); !r) return r.error();
  const std::size_t most = std::min<std::size_t>(buffer.size(), std::numeric_limits<std::int32_t>::max());
  auto n = c.socket->recv(buffer.first(most));
  if (!n) {
    // A quiet interval is no failure: the caller's loop comes round again and looks at stop and
    // the deadline.
    if (is_wait(n.error().kind)) return std::nullopt;
    return n.error();
  }
  if (*n == 0) return IoError{IoErrorKind::unexpected_eof, std::string(closed_text)};
  // Messages completed before the faulty one have already changed the state.
  if (auto e = c.framer.feed(c.state, buffer.first(*n))) return IoError{IoErrorKind::invalid_data, std::move(*e)};
  return std::nullopt;
}

constexpr std::string_view kClosedMidway = "応答の途中で接続が閉じられた";

IoResult<void> await_device_description(SpyConnection& c, std::span<std::uint8_t> buffer,
                                        const ConnectTimeouts& timeouts, const std::function<bool()>& stop,
                                        MonotonicClock& clock) {
  const auto deadline = clock.now() + timeouts.handshake_timeout;
  // can_control is an optional, so this tests whether a sync has arrived, not its answer: a server
  // that refuses control ends the wait as well.
  while (!c.state.device_info || !c.state.sync.can_control) {
    if (stop()) return std::unexpected(stop_requested());
    if (clock.now() >= deadline)
      return std::unexpected(IoError{IoErrorKind::timed_out, c.state.device_info ? "同期が届かない" : "デバイス情報が届かない"});
    // A close before any device information gets its own text, since the server then accepted the
    // connection but described nothing.
    const std::string_view closed =
        c.state.device_info ? kClosedMidway
                            : "サーバーが応答せずに接続を閉じた（同時接続の上限に達しているか、サーバーが受信機を開けなかった可能性がある）";
    if (auto e = receive_step(c, buffer, timeouts, deadline, clock, closed)) return std::unexpected(std::move(*e));
  }
  return {};
}

IoResult<void> await_first_samples(SpyConnection& c, std::span<std::uint8_t> buffer, const ConnectTimeouts& timeouts,
                                   const std::function<bool()>& stop, MonotonicClock::time_point deadline,
                                   MonotonicClock& clock) {
  for (;;) {
    // The state is examined before each receive, so a message that already settled the matter
    // costs no further wait, even at the deadline.
    if (!c.state.samples.empty()) return {};
    if (iq_center_outside_band(c.state)) return {};  // the band check reports it
    if (stop()) return std::unexpected(stop_requested());
    if (clock.now() >= deadline) return std::unexpected(IoError{IoErrorKind::timed_out, "サンプルが届かない"});
    if (auto e = receive_step(c, buffer, timeouts, deadline, clock, kClosedMidway)) return std::unexpected(std::move(*e));
  }
}

std::string mhz(std::uint32_t hz) { return fmt::format("{:.3f}", hz / 1e6); }

}  // namespace

// A moved-from connection holds no socket, hence the test.
SpyConnection::~SpyConnection() {
  if (socket) socket->shutdown_both();
}

std::vector<SpySettingCommand> spy_setup_commands(SpyIqFormat format, std::uint32_t stage, std::uint32_t frequency,
                                                  std::uint32_t gain_index, const SpyDeviceInfo& info,
                                                  bool can_control) {
  std::vector<SpySettingCommand> out;
  out.push_back(spy_setting_command(SpySetting::streaming_mode, kSpyStreamIqOnly));
  out.push_back(spy_setting_command(SpySetting::iq_format, static_cast<std::uint32_t>(format)));
  out.push_back(spy_setting_command(SpySetting::iq_decimation, stage));
  out.push_back(spy_setting_command(SpySetting::iq_frequency, frequency));
  // An index of 30 against a maximum of 21 goes out as 21.
  if (can_control) out.push_back(spy_setting_command(SpySetting::gain, std::min(gain_index, info.max_gain_index)));
  out.push_back(spy_setting_command(SpySetting::iq_digital_gain, spy_digital_gain(stage)));
  // Streaming is switched on last, so the server has been sent the format, stage and frequency
  // before it starts.
  out.push_back(spy_setting_command(SpySetting::streaming_enabled, 1));
  return out;
}

std::string describe(const SpyConnection& c) {
  // A connection without a sync yet is printed as control=false.
  return fmt::format("device={} max_rate={} 段={} hw_rate={:.0f} 変換={} control={} format={}", c.device_info.device_type,
                     c.device_info.max_sample_rate, c.decimation, c.device_rate, to_string(c.plan.conversion),
                     c.state.sync.can_control.value_or(false), to_string(c.format));
}

IoResult<SpyConnection> connect_spyserver(const SpyServerConfig& config, std::uint32_t gain_index,
                                          const ConnectTimeouts& timeouts, std::span<std::uint8_t> buffer,
                                          const std::function<bool()>& stop,
                                          const std::shared_ptr<const NetSeams>& seams) {
  MonotonicClock& clock = *seams->clock;
  auto socket = connect_in_background(config.host, config.port, timeouts, stop, seams);
  if (!socket) return std::unexpected(std::move(socket.error()));
  // From here every return drops the connection, which shuts the socket down and frees its buffers.
  SpyConnection c;
  c.socket = std::move(*socket);
  TcpSocket& s = *c.socket;

  (void)s.set_nodelay();  // latency of the few commands only
  // The timeout stays in force for the setting commands sent further down. The greeting is skipped
  // if setting it fails, and either failure is reported under the same step.
  auto greeted = s.set_send_timeout(timeouts.connect_timeout);
  if (greeted) greeted = send_all(s, spy_hello_command());
  if (!greeted) return std::unexpected(in_step("接続", greeted.error()));

  // Set before the first receive, because the band check compares the server's range with this
  // value.
  c.state.tuned_frequency = spy_tuned_frequency(config.center_hz, config.ppm);

  if (auto r = await_device_description(c, buffer, timeouts, stop, clock); !r)
    return std::unexpected(with_step_context("応答の受信", r.error()));
  // The wait succeeds only with a device description present, so the optional can be read here.
  const SpyDeviceInfo info = *c.state.device_info;

  // Checked before the cast below, which would otherwise produce a format outside the enum.
  if (info.forced_iq_format > 4)
    return std::unexpected(IoError{IoErrorKind::invalid_data,
                                   fmt::format("サーバーが未対応の IQ の形式（{}）を強制している", info.forced_iq_format)});
  c.format = info.forced_iq_format == 0 ? SpyIqFormat::i16 : static_cast<SpyIqFormat>(info.forced_iq_format);

  const std::vector<SpyOfferedRate> offered = spy_offered_rates(info);
  std::vector<RateRange> ranges;
  // Each offered rate becomes a range of a single point, as the server has no rates between its
  // stages.
  for (const SpyOfferedRate& o : offered) ranges.push_back({o.rate, o.rate});
  const auto plan = choose_rate_plan(static_cast<double>(config.sample_rate), ranges);
  // The plan names a rate, not a stage, so the stage is looked up again; 1 Hz of tolerance absorbs
  // fractional rates such as 39062.5.
  const auto stage = plan ? std::find_if(offered.begin(), offered.end(),
                                         [&](const SpyOfferedRate& o) { return std::abs(o.rate - plan->rate) <= 1.0; })
                          : offered.end();
  if (stage == offered.end()) {
    std::string why = "サーバーがレートを知らせていない";
    if (!offered.empty()) {
      std::vector<std::string> rates;
      for (const SpyOfferedRate& o : offered) rates.push_back(fmt::format("{:.0f}", o.rate));
      why = fmt::format("出せるのは {} Hz", fmt::join(rates, " / "));
    }
    return std::unexpected(IoError{IoErrorKind::invalid_input,
                                   fmt::format("サーバーはサンプルレート {} Hz を出せない（{}）", config.sample_rate, why)});
  }
  c.plan = *plan;
  c.device_rate = stage->rate;
  c.decimation = stage->stage;
  c.device_info = info;

  // Only the flag is reset: the band check now waits for a sync received after this point, while
  // can_control from the earlier one is still read below.
  c.state.sync_seen = false;
  // Must be set before the next receive, or the first IQ messages would be counted but not
  // converted and the wait would not see them.
  c.state.streaming = true;
  c.state.samples.clear();
  // Each command whole: a send cut off inside one would put the server's reading of every later byte out of step.
  for (const SpySettingCommand& command : spy_setup_commands(c.format, c.decimation, c.state.tuned_frequency,
                                                             gain_index, info, *c.state.sync.can_control)) {
    if (auto r = send_all(s, command); !r) return std::unexpected(in_step("設定の送信", r.error()));
  }

  // The deadline starts after the last command is sent, with twice the handshake timeout.
  if (auto r = await_first_samples(c, buffer, timeouts, stop, clock.now() + 2 * timeouts.handshake_timeout, clock); !r)
    return std::unexpected(with_step_context("ストリームの開始", r.error()));

  // Checked again even when samples ended the wait, since a sync in the same receive may have
  // shown the band to be wrong.
  if (auto band = iq_center_outside_band(c.state))
    return std::unexpected(IoError{
        IoErrorKind::invalid_input,
        fmt::format("中心周波数 {} MHz が、サーバーの受けている帯域（IQ の中心 {}〜{} MHz）の外にある。サーバーは制御を許していない",
                    mhz(c.state.tuned_frequency), mhz(band->first), mhz(band->second))});

  // Replaces the short polling timeout that receive_step left on the socket.
  if (auto r = s.set_recv_timeout(timeouts.read_timeout); !r)
    return std::unexpected(in_step("読み出しの準備", r.error()));
  // Switched on last, so syncs that arrive during the handshake are not logged as changes.
  c.state.report_changes = true;
  return c;
}

}  // namespace orvek::sdr
