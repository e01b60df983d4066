/*
 * Plays a HackRF from a script: calls are recorded in the layer, configured errors are returned,
 * and reads work through the board's events. The layer opens a device, which creates a stream, and
 * both keep references to the layer and its board, so these must outlive them and `boards` must
 * not be reallocated meanwhile. Events are used up on the board itself, so a later stream
 * continues where the earlier one stopped.
 */
#include "sdr/fake/hackrf_fake.h"

#include <fmt/format.h>

namespace orvek::sdr {
namespace {

// Copies the error, so a configured failure repeats on every call.
HackRfLayerResult<void> outcome(const std::optional<std::string>& error) {
  if (error) return std::unexpected(*error);
  return {};
}

class FakeStream final : public HackRfRxStream {
 public:
  FakeStream(FakeHackRfLayer& layer, FakeHackRfBoard& board) : layer_(layer), board_(board) {
    // Replaces the layer's pointer to any earlier queue; an earlier stream keeps its own through
    // shared ownership.
    layer_.queue = std::make_shared<HackRfRxQueue>(board.queue_slots, board.slot_bytes);
    queue_ = layer_.queue;
  }
  ~FakeStream() override { layer_.calls.push_back("stop"); }

  HackRfLayerResult<void> start() override {
    layer_.calls.push_back("start");
    return outcome(board_.start_error);
  }

  HackRfLayerResult<std::size_t> read(std::span<Iq> out, std::chrono::steady_clock::time_point deadline) override {
    layer_.calls.push_back("read");
    // The deadline is only recorded; nothing here waits for it.
    layer_.deadlines.push_back(deadline);
    const std::size_t n = queue_->fill(out, [&] { return next_event(); });
    // Samples already gathered are returned first. The failure stays set, so later empty reads
    // report it again.
    if (n == 0 && failed_) return std::unexpected(*failed_);
    return n;
  }

  std::uint64_t dropped_transfers() const override { return queue_->dropped_transfers(); }

 private:
  // Runs the script up to the next point where a read must return; false there.
  bool next_event() {
    if (failed_ || board_.events.empty()) return false;
    FakeHackRfEvent& e = board_.events.front();
    if (auto* d = std::get_if<FakeHackRfEvent::Deliver>(&e.kind)) {
      for (const auto& t : d->transfers) {
        // Counted whether or not the queue keeps the transfer.
        layer_.delivered_bytes += t.size();
        queue_->push(t);
      }
      // With `times` = 3 the count goes 3, 2, 1 and the event is removed on the third delivery; 0
      // still delivers once.
      if (d->times <= 1) {
        board_.events.pop_front();
      } else {
        --d->times;
      }
      return true;
    }
    // An event of any other kind just ends this read, and the next read goes on with the event
    // after it.
    if (auto* f = std::get_if<FakeHackRfEvent::Fail>(&e.kind)) failed_ = std::move(f->text);
    board_.events.pop_front();
    return false;
  }

  FakeHackRfLayer& layer_;
  FakeHackRfBoard& board_;
  std::shared_ptr<HackRfRxQueue> queue_;
  std::optional<std::string> failed_;
};

class FakeDevice final : public HackRfDevice {
 public:
  FakeDevice(FakeHackRfLayer& layer, FakeHackRfBoard& board) : layer_(layer), board_(board) {}
  ~FakeDevice() override { layer_.calls.push_back("close"); }

  HackRfLayerResult<std::unique_ptr<HackRfRxStream>> create_rx_stream() override {
    layer_.calls.push_back("create_rx_stream");
    if (board_.stream_error) return std::unexpected(*board_.stream_error);
    return std::make_unique<FakeStream>(layer_, board_);
  }
  HackRfLayerResult<void> set_amp(bool on) override {
    layer_.calls.push_back(fmt::format("set_amp {}", on));
    return outcome(board_.amp_error);
  }
  HackRfLayerResult<void> set_lna_gain(std::uint8_t db) override {
    layer_.calls.push_back(fmt::format("set_lna {}", db));
    return outcome(board_.lna_error);
  }
  HackRfLayerResult<void> set_vga_gain(std::uint8_t db) override {
    layer_.calls.push_back(fmt::format("set_vga {}", db));
    return outcome(board_.vga_error);
  }

 private:
  FakeHackRfLayer& layer_;
  FakeHackRfBoard& board_;
};

}  // namespace

HackRfLayerResult<std::vector<HackRfBoard>> FakeHackRfLayer::list() {
  calls.push_back("list");
  if (list_error) return std::unexpected(*list_error);
  std::vector<HackRfBoard> out;
  for (const auto& b : boards) out.push_back(b.listed);
  return out;
}

HackRfLayerResult<std::unique_ptr<HackRfDevice>> FakeHackRfLayer::open(const HackRfOpenSettings& s) {
  // Refused settings return before the call is recorded.
  if (auto r = check_hackrf_settings(s); !r) return std::unexpected(r.error());
  calls.push_back(fmt::format("open serial={} frequency={} rate={} lna={} vga={} amp={} antenna={}",
                              s.serial ? hackrf_serial_text(*s.serial) : "any", s.frequency_hz, s.sample_rate_hz,
                              s.lna_db, s.vga_db, s.amp, s.antenna_power));
  for (auto& b : boards) {
    if (s.serial && b.listed.serial != *s.serial) continue;
    // The first matching board decides: its error ends the search even if a later board would
    // match too.
    if (b.open_error) return std::unexpected(*b.open_error);
    return std::make_unique<FakeDevice>(*this, b);
  }
  return std::unexpected(std::string(kHackRfNotFound));
}

}  // namespace orvek::sdr
