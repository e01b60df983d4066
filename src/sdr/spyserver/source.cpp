#include "sdr/spyserver/source.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/log.h"
#include "sdr/gain.h"

namespace orvek::sdr {

SpyServerSource::SpyServerSource(SpyServerConfig config, std::uint32_t gain_index, SpyConnection connection,
                                 std::vector<std::uint8_t> recv_buffer, ConnectTimeouts timeouts,
                                 std::shared_ptr<const NetSeams> seams)
    : connection_(std::move(connection)),
      config_(std::move(config)),
      recv_buffer_(std::move(recv_buffer)),
      reporter_("SpyServer", config_.port),
      conditioner_(build_conditioner(connection_.plan)),
      timeouts_(timeouts),
      seams_(std::move(seams)),
      last_connect_(seams_->clock->now()),
      gain_index_(gain_index) {}

SourceCounters SpyServerSource::counters() const {
  const SpyParseState& s = connection_.state;
  return {s.clipped + clipped_total_, s.converted + converted_total_, std::max(s.peak, peak_total_)};
}

GainSteps SpyServerSource::gain_steps() const {
  return {GainSteps::SpyServer{connection_.device_info.max_gain_index,
                               connection_.state.sync.can_control.value_or(false)}};
}

std::size_t SpyServerSource::held_bytes() const {
  return recv_buffer_.capacity() + connection_.framer.body_capacity() +
         (connection_.state.samples.capacity() + pending_.capacity()) * sizeof(Iq);
}

void SpyServerSource::take_samples() {
  stalls_ = 0;
  reporter_.report_reconnected();
  pending_.clear();
  pending_pos_ = 0;
  // At the device's own rate the samples change hands without a copy; both lists keep their storage.
  if (std::holds_alternative<IqConditioner::Passthrough>(conditioner_.kind)) std::swap(pending_, connection_.state.samples);
  else condition_iq(conditioner_, connection_.state.samples, pending_);
  connection_.state.samples.clear();
}

std::optional<std::string> SpyServerSource::transient(std::string_view text) {
  const std::uint64_t count = ++chunker_.consecutive_failures;
  if ((count == 1 || count % 50 == 0) && !reporter_.reconnected()->load())
    log::warn(kSpyServerTarget, "SpyServer: SDR read 一過性エラー(継続します) x{}: {}", count, text);
  if (count > kMaxConsecutiveFailures)
    return fmt::format("SDR readが{}回連続で失敗しました(ストリーム断と判断)", kMaxConsecutiveFailures);
  return std::nullopt;
}

IoResult<std::size_t> SpyServerSource::read_chunk(IqBlock& out) {
  MonotonicClock& clock = *seams_->clock;
  connection_.state.peak = 0.0f;
  peak_total_ = 0.0f;
  auto fail = [&](IoError e) -> IoResult<std::size_t> {
    out.clear();
    return std::unexpected(std::move(e));
  };
  for (;;) {  // once more from the start after every reconnection
    out.assign(kBlockSamples, Iq{});
    std::size_t filled = 0;
    auto last_progress = clock.now();
    std::optional<std::string> lost;
    while (filled < kBlockSamples && !lost) {
      if (stop_set(stop_)) return fail(stop_requested());
      if (pending_pos_ < pending_.size()) {
        const std::size_t n = std::min(pending_.size() - pending_pos_, kBlockSamples - filled);
        std::copy_n(pending_.begin() + static_cast<std::ptrdiff_t>(pending_pos_), n,
                    out.begin() + static_cast<std::ptrdiff_t>(filled));
        pending_pos_ += n;
        filled += n;
        chunker_.consecutive_failures = 0;
        last_progress = clock.now();
        continue;
      }
      if (!connection_.state.samples.empty()) {
        take_samples();
        continue;
      }
      // Receives until samples come in or the pass ends in a failure.
      std::optional<std::string> failure;
      bool stall = false;
      for (;;) {
        if (!connection_.socket) {  // closed by a reconnection that a stop cut short
          lost = "サーバーが接続を閉じた";
          break;
        }
        auto n = connection_.socket->recv(recv_buffer_);
        if (!n) {
          const IoErrorKind kind = n.error().kind;
          if (kind == IoErrorKind::would_block || kind == IoErrorKind::timed_out) stall = true;
          else if (kind == IoErrorKind::interrupted) failure = "読み出しが割り込まれた";
          else lost = n.error().display();
          break;
        }
        if (*n == 0) {
          lost = "サーバーが接続を閉じた";
          break;
        }
        if (auto e = connection_.framer.feed(connection_.state, std::span(recv_buffer_).first(*n))) {
          lost = std::move(*e);
          break;
        }
        if (!connection_.state.samples.empty()) break;
        if (stop_set(stop_)) {
          failure = "停止要求";  // the next pass returns the stop
          break;
        }
        // Messages without samples (a flood of syncs, say) count as silence once a receive period is over.
        if (clock.now() - last_progress >= timeouts_.read_timeout) {
          stall = true;
          break;
        }
      }
      if (lost) break;
      if (stall) {
        if (++stalls_ >= timeouts_.stall_limit) {
          const double seconds = std::chrono::duration<double>(timeouts_.read_timeout).count() * stalls_;
          lost = fmt::format("{:.0f} 秒間サンプルが届かない", seconds);
          break;
        }
        failure = "サンプルが届かない";
      }
      if (failure) {
        lost = transient(*failure);
        last_progress = clock.now();
      }
    }
    if (!lost) return kBlockSamples;
    if (auto again = reconnect(*lost); !again) return fail(std::move(again.error()));
  }
}

IoResult<void> SpyServerSource::reconnect(const std::string& reason) {
  MonotonicClock& clock = *seams_->clock;
  // Closed at once, not when a new connection replaces it: a server that keeps sending into a socket nobody reads
  // would hold this client's slot (and itself) for as long as the outage lasts.
  if (connection_.socket) connection_.socket->shutdown_both();
  connection_.socket.reset();
  pending_.clear();
  pending_pos_ = 0;
  stalls_ = 0;
  const std::function<bool()> stop = [flag = stop_] { return stop_set(flag); };
  return reconnect_until_connected(reporter_, reason, clock, last_connect_, timeouts_, stop_, [&]() -> IoResult<void> {
    auto fresh = connect_spyserver(config_, gain_index_, timeouts_, recv_buffer_, stop, seams_);
    if (!fresh) return std::unexpected(std::move(fresh.error()));
    SpyConnection& old = connection_;
    if (fresh->decimation != old.decimation || fresh->device_rate != old.device_rate || fresh->plan != old.plan ||
        fresh->format != old.format)
      log::info(kSpyServerTarget, "SpyServer: サーバー（port={}）の設定が変わっていた {}", config_.port, describe(*fresh));
    lost_total_ += old.state.lost_messages;
    clipped_total_ += old.state.clipped;
    converted_total_ += old.state.converted;
    peak_total_ = std::max(peak_total_, old.state.peak);
    // A new history: the old one belongs to another stream.
    conditioner_ = build_conditioner(fresh->plan);
    connection_ = std::move(*fresh);
    last_connect_ = clock.now();
    chunker_ = {};
    return {};
  });
}

IoResult<void> SpyServerSource::set_gain(const SourceGain& gain) {
  if (auto r = accept_gain_kind(GainBackend::spy_server, gain); !r) return r;
  gain_index_ = std::get<SourceGain::SpyServer>(gain.kind).gain;
  // Refused or not yet stated by the server: kept for the commands of the next connection.
  if (connection_.state.sync.can_control != true || !connection_.socket) return {};
  const SpySettingCommand command =
      spy_setting_command(SpySetting::gain, std::min(gain_index_, connection_.device_info.max_gain_index));
  if (auto r = send_all(*connection_.socket, command); !r) {
    log::warn(kSpyServerTarget, "SpyServer: ゲインを送れなかった（つなぎ直しのあとに送り直す）: {}", r.error().display());
    // A command cut short would leave the server reading every later byte out of step, and one not sent at all
    // would never follow: the next read finds the connection closed and the reconnection sends the gain.
    connection_.socket->shutdown_both();
  }
  return {};
}

// ---- opening ----

IoResult<std::unique_ptr<IqSource>> open_spy_server(const config::RadioConfig& radio) {
  auto source = open_spy_server(radio, ConnectTimeouts{}, system_net());
  if (!source) return std::unexpected(std::move(source.error()));
  return std::unique_ptr<IqSource>(std::move(*source));
}

IoResult<std::unique_ptr<SpyServerSource>> open_spy_server(const config::RadioConfig& radio,
                                                           const ConnectTimeouts& timeouts,
                                                           std::shared_ptr<const NetSeams> seams) {
  const auto* device = std::get_if<config::DeviceSelector::SpyServer>(&radio.device.kind);
  const auto* gain = std::get_if<config::GainConfig::SpyServer>(&radio.gain.kind);
  if (device == nullptr || gain == nullptr)
    return std::unexpected(IoError{IoErrorKind::invalid_input, "デバイス種別とゲイン設定の種別が一致しない"});
  SpyServerConfig config{device->host, device->port, static_cast<double>(radio.center_hz), radio.ppm,
                         radio.sample_rate};
  std::vector<std::uint8_t> buffer(kSpyReceiveBytes, 0);
  // No stop flag exists yet: the opening ends by success, an error or its deadlines.
  auto connection = connect_spyserver(config, gain->gain, timeouts, buffer, [] { return false; }, seams);
  if (!connection) return std::unexpected(std::move(connection.error()));
  log::info(kSpyServerTarget, "SpyServer: 開いた port={} {} 中心 {}Hz {}ppm gain={}", config.port,
            describe(*connection), config.center_hz, config.ppm, gain->gain);
  return std::make_unique<SpyServerSource>(std::move(config), gain->gain, std::move(*connection), std::move(buffer),
                                           timeouts, std::move(seams));
}

}  // namespace orvek::sdr
