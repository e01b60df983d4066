#pragma once
// The source of the `spy_server` device kind: the IQ stream of a SpyServer, converted from the server's rate to
// the radio's wanted rate. A silent or broken connection is reported and replaced by a new one, every
// reconnect_delay and without limit, until the stop flag is set; counters add up over the connections.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "sdr/chunker.h"
#include "sdr/conditioner.h"
#include "sdr/net.h"
#include "sdr/source.h"
#include "sdr/spyserver/handshake.h"

namespace orvek::sdr {

class SpyServerSource final : public IqSource {
 public:
  SpyServerSource(SpyServerConfig config, std::uint32_t gain_index, SpyConnection connection,
                  std::vector<std::uint8_t> recv_buffer, ConnectTimeouts timeouts,
                  std::shared_ptr<const NetSeams> seams);
  ~SpyServerSource() override = default;

  IoResult<std::size_t> read_chunk(IqBlock& block) override;
  double sample_rate_hz() const override { return static_cast<double>(config_.sample_rate); }
  double center_freq_hz() const override { return config_.center_hz; }
  std::uint64_t dropped_total() const override {
    return connection_.state.lost_messages + lost_total_ + chunker_.dropped;
  }
  IoResult<void> set_gain(const SourceGain& gain) override;
  void set_stop_flag(StopFlag flag) override { stop_ = std::move(flag); }
  void set_reconnect_callback(ReconnectCallback callback) override { reporter_.set_callback(std::move(callback)); }
  SourceCounters counters() const override;
  GainSteps gain_steps() const override;

  std::uint32_t gain_index() const { return gain_index_; }
  const SpyConnection& connection() const { return connection_; }
  // Bytes of the buffers the source keeps between reads (the receive buffer, the framer's body buffer, the
  // protocol state's and the pending samples).
  std::size_t held_bytes() const;

 private:
  // Why a pass of the read did not copy samples.
  struct Lost {
    std::string text;
  };
  // Rides out a lost connection until a new one stands; only a stop ends it with an error.
  IoResult<void> reconnect(const std::string& reason);
  // The protocol state's samples through the conditioner into `pending_`.
  void take_samples();
  // Counts a transient failure; the text of the lost connection once a run is too long.
  std::optional<std::string> transient(std::string_view text);

  ChunkerState chunker_;
  SpyConnection connection_;
  SpyServerConfig config_;
  std::vector<std::uint8_t> recv_buffer_;
  std::vector<Iq> pending_;
  std::size_t pending_pos_ = 0;
  ReconnectReporter reporter_;
  IqConditioner conditioner_;
  ConnectTimeouts timeouts_;
  std::shared_ptr<const NetSeams> seams_;
  MonotonicClock::time_point last_connect_;
  StopFlag stop_;
  std::uint64_t lost_total_ = 0;
  std::uint64_t clipped_total_ = 0;
  std::uint64_t converted_total_ = 0;
  float peak_total_ = 0.0f;
  std::uint32_t gain_index_ = 0;
  std::uint32_t stalls_ = 0;
};

// The `spy_server` row of the opener: the radio's selector and gain must both be `spy_server`.
IoResult<std::unique_ptr<IqSource>> open_spy_server(const config::RadioConfig& radio);
// The same with given time limits and seams (tests: short limits, scripted servers, a fake clock).
IoResult<std::unique_ptr<SpyServerSource>> open_spy_server(const config::RadioConfig& radio,
                                                           const ConnectTimeouts& timeouts,
                                                           std::shared_ptr<const NetSeams> seams);

}  // namespace orvek::sdr
