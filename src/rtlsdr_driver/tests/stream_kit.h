#pragma once
// A dongle on the model, opened and streaming, with the test driving its bulk endpoint; helpers that wait for
// the reader thread without sleeping (condition waits in the model, or yielding until a state shows).

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "dongle.h"
#include "rtlsdr_driver/async_read.h"

namespace orvek::rtlsdr::testing {

inline constexpr std::chrono::seconds kPatience{20};

// Yields until `pred` holds or kPatience has passed; whether it held.
template <class Pred>
bool eventually(Pred pred) {
  const auto give_up = std::chrono::steady_clock::now() + kPatience;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::yield();
  }
  return true;
}

// The power-down's last write: the demodulator off.
inline bool powered_down_last(const std::vector<fake::Transfer>& log) {
  return !log.empty() && !log.back().in() && log.back().setup.index == 0x0210 && log.back().setup.value == 0x3000 &&
         log.back().data == std::vector<std::uint8_t>{0x20};
}

inline std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
  return b;
}

struct Streaming {
  explicit Streaming(fake::FakeRtl2832::Options options = {}) : d(std::move(options)) {
    auto r = RtlSdrDevice::start_stream(d.open());
    if (!r) throw std::runtime_error(r.error().text());
    reader.emplace(std::move(*r));
    settle();
    d.chip->clear_log();
  }

  fake::FakeBulkEndpoint& ep() { return d.chip->bulk(); }
  // Until the reader has taken every outcome and resubmitted its transfers.
  void settle() { ASSERT_TRUE(ep().wait_settled(kTransfersInFlight, kPatience)); }

  std::vector<StreamMessage> drain() {
    std::vector<StreamMessage> out;
    while (auto m = reader->try_recv()) out.push_back(std::move(*m));
    return out;
  }

  // Sends a command and waits for its reply (Disconnected when the reader ended without one).
  RecvResult<StreamReply> command(StreamSetting s) {
    Bounded<StreamReply> reply(1);
    if (!reader->commands().try_send(StreamCommand{std::move(reply.sender), std::move(s)}))
      return std::unexpected(RecvError::Disconnected);
    return reply.receiver.recv();
  }

  Dongle d;
  std::optional<AsyncReader> reader;
};

inline const StreamEvent::Block* as_block(const StreamMessage& m) {
  return m ? std::get_if<StreamEvent::Block>(&m->kind) : nullptr;
}
inline const StreamEvent::Retuned* as_retuned(const StreamMessage& m) {
  return m ? std::get_if<StreamEvent::Retuned>(&m->kind) : nullptr;
}

}  // namespace orvek::rtlsdr::testing
