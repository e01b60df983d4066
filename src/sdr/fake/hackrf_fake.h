#pragma once
// A HackRF device layer for tests: scripted boards whose opens, streams, gain setters and reads succeed or fail
// as told. A board's stream runs the real transfer queue: what the script delivers is pushed into it as libhackrf's
// callback would push it, so full queues drop and count exactly as on a board. Nothing waits: a read's deadline
// passes when the script says so or runs out.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "sdr/platform/hackrf_layer.h"
#include "sdr/platform/hackrf_rx_queue.h"

namespace orvek::sdr {

// What happens on a board's stream, in order, while the reader reads.
struct FakeHackRfEvent {
  // Transfers arriving back to back, all before the reader takes any of them; the burst comes `times` times,
  // the reader taking between them.
  struct Deliver {
    std::vector<std::vector<std::uint8_t>> transfers;
    std::uint64_t times = 1;
  };
  // The deadline of the current read passes.
  struct Timeout {};
  // The stream fails: reads that get nothing from then on return this text.
  struct Fail {
    std::string text;
  };
  std::variant<Deliver, Timeout, Fail> kind;
};

struct FakeHackRfBoard {
  HackRfBoard listed;
  std::optional<std::string> open_error;
  std::optional<std::string> stream_error;
  std::optional<std::string> start_error;
  std::optional<std::string> amp_error, lna_error, vga_error;
  std::deque<FakeHackRfEvent> events;
  std::size_t queue_slots = 8;
  std::size_t slot_bytes = 16384;
};

class FakeHackRfLayer final : public HackRfLayer {
 public:
  HackRfLayerResult<std::vector<HackRfBoard>> list() override;
  // Refuses what the real layer refuses before any USB traffic, then matches the serial against the boards.
  HackRfLayerResult<std::unique_ptr<HackRfDevice>> open(const HackRfOpenSettings& settings) override;

  std::vector<FakeHackRfBoard> boards;
  std::optional<std::string> list_error;

  // What the layer was asked, in order: "open serial=… frequency=… rate=… lna=… vga=… amp=… antenna=…",
  // "create_rx_stream", "start", "read", "set_amp true", "set_lna 16", "set_vga 20", "stop", "close".
  std::vector<std::string> calls;
  // The deadline of every read.
  std::vector<std::chrono::steady_clock::time_point> deadlines;
  // The queue of the latest stream, kept for tests after the stream has gone.
  std::shared_ptr<HackRfRxQueue> queue;
  // Bytes the script delivered into queues, dropped ones included.
  std::uint64_t delivered_bytes = 0;
};

}  // namespace orvek::sdr
