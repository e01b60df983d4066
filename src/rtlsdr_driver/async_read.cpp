#include "rtlsdr_driver/async_read.h"

#include <algorithm>

#include "rtlsdr_driver/log.h"

namespace orvek::rtlsdr {

namespace {

// Everything the reader thread owns.
struct ReaderState {
  RtlSdrDevice device;
  std::unique_ptr<usb::BulkInQueue> queue;
  Sender<StreamMessage> blocks;
  Receiver<StreamCommand> commands;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<std::atomic<std::uint64_t>> dropped;
  std::shared_ptr<std::atomic<std::uint64_t>> in_flight;
};

class Reader {
 public:
  explicit Reader(ReaderState s) : s_(std::move(s)), buffers_(kTransfersInFlight) {}

  void run() {
    for (std::size_t i = 0; i < buffers_.size(); ++i) {
      buffers_[i].resize(kTransferLength);
      if (auto r = s_.queue->submit(i, buffers_[i]); !r) return fail(RtlSdrError::transfer(r.error()));
    }
    for (;;) {
      if (s_.queue->submitted() == 0 || stop_requested()) return exit();
      if (auto command = s_.commands.try_recv()) {
        if (!handle(std::move(*command))) return exit();
        continue;
      }
      std::optional<usb::BulkCompletion> done = s_.queue->wait_oldest(kCompletionWait);
      if (!done) continue;
      if (!done->result) return fail(RtlSdrError::transfer(done->result.error()));
      if (const std::size_t n = *done->result; n > 0) {
        if (!take_slot()) {
          // The consumer is 30 blocks behind: this block goes, without a copy.
          s_.dropped->fetch_add(1, std::memory_order_relaxed);
        } else {
          const auto& buf = buffers_[done->tag];
          StreamEvent::Block block{std::vector<std::uint8_t>(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n)),
                                   generation_};
          if (!s_.blocks.try_send(StreamEvent{std::move(block)})) {
            s_.in_flight->fetch_sub(1, std::memory_order_relaxed);
            return exit();
          }
        }
      }
      if (auto r = s_.queue->submit(done->tag, buffers_[done->tag]); !r) return fail(RtlSdrError::transfer(r.error()));
    }
  }

 private:
  bool stop_requested() const { return s_.stop->load(std::memory_order_acquire); }

  // Raises the in-flight count unless it has reached the limit.
  bool take_slot() {
    std::uint64_t now = s_.in_flight->load(std::memory_order_relaxed);
    while (now < kUnconsumedBlockLimit) {
      if (s_.in_flight->compare_exchange_weak(now, now + 1, std::memory_order_relaxed)) return true;
    }
    return false;
  }

  // Cancels every submitted transfer and waits until all have come back; their tags, in that order.
  std::vector<std::size_t> cancel_and_drain() {
    std::vector<std::size_t> back;
    s_.queue->cancel_all();
    while (s_.queue->submitted() > 0) {
      if (auto c = s_.queue->wait_oldest(kCompletionWait)) back.push_back(c->tag);
    }
    return back;
  }

  Result<void> apply(const StreamSetting& setting) {
    RtlSdrDevice& d = s_.device;
    if (const auto* f = std::get_if<SetCenterFreq>(&setting)) return d.set_center_freq(f->hz);
    if (const auto* r = std::get_if<SetSampleRate>(&setting)) return d.set_sample_rate(r->hz);
    // The repeater on, the tuner's gain, the repeater off; a failure stops there.
    return d.set_tuner_gain(std::get<SetTunerGain>(setting).gain);
  }

  // Applies one command between transfers; false when the reader must end.
  bool handle(StreamCommand command) {
    const std::vector<std::size_t> kept = cancel_and_drain();
    if (auto r = apply(command.setting); !r) {
      (void)command.reply.try_send(std::unexpected(std::move(r.error())));
    } else {
      if (auto reset = s_.device.reset_buffer(); !reset) {
        (void)command.reply.try_send(std::unexpected(
            RtlSdrError::message(fmt::format("failed to reset buffer after reconfiguration: {}", reset.error().text()))));
        return false;
      }
      ++generation_;
      (void)command.reply.try_send(generation_);  // a consumer that stopped waiting loses it
      if (!send_retuned(command.setting)) return false;
    }
    if (stop_requested()) return false;
    for (std::size_t tag : kept) {
      if (auto r = s_.queue->submit(tag, buffers_[tag]); !r) {
        fail(RtlSdrError::transfer(r.error()));
        return false;
      }
    }
    return true;
  }

  // GCC 12 sees the Block alternative's fields as maybe uninitialised when a Retuned event is moved into the
  // channel (a false positive of the variant's move, in optimised sanitizer builds).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
  bool send_retuned(const StreamSetting& setting) {
    return s_.blocks.try_send(StreamEvent{StreamEvent::Retuned{setting, generation_}}).has_value();
  }
#pragma GCC diagnostic pop

  // A transfer failed: the other transfers come back, the consumer hears why, then the reader ends.
  void fail(RtlSdrError e) {
    cancel_and_drain();
    (void)s_.blocks.try_send(std::unexpected(std::move(e)));
    exit();
  }

  void exit() {
    if (exited_) return;
    exited_ = true;
    cancel_and_drain();
    s_.queue.reset();
    s_.stop->store(true, std::memory_order_release);
    (void)s_.device.deinit_baseband();  // close() repeats it once if this failed, and logs that
    s_.device.close();
  }

  ReaderState s_;
  std::vector<std::vector<std::uint8_t>> buffers_;
  std::uint64_t generation_ = 0;
  bool exited_ = false;
};

}  // namespace

Result<AsyncReader> RtlSdrDevice::start_stream(RtlSdrDevice device) {
  if (!device.interface) return std::unexpected(RtlSdrError::message("USB interface has not been claimed"));
  const auto endpoints = device.interface->endpoints();
  const auto ep = std::find_if(endpoints.begin(), endpoints.end(),
                               [](const usb::EndpointDescriptor& e) { return e.address == kBulkInEndpoint; });
  if (ep == endpoints.end())
    return std::unexpected(RtlSdrError::message("specified endpoint does not exist on this interface"));
  if ((ep->attributes & 3) != usb::kBulkType) return std::unexpected(RtlSdrError::message("incorrect endpoint type"));
  auto queue = device.interface->open_bulk_in(kBulkInEndpoint);
  if (!queue) return std::unexpected(RtlSdrError::access(std::move(queue.error())));

  AsyncReader reader;
  Unbounded<StreamCommand> commands;
  Unbounded<StreamMessage> blocks;
  reader.commands_ = std::move(commands.sender);
  reader.blocks_.emplace(std::move(blocks.receiver));
  reader.stop_ = std::make_shared<std::atomic<bool>>(false);
  reader.dropped_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  reader.in_flight_ = std::make_shared<std::atomic<std::uint64_t>>(0);

  auto state = std::make_unique<ReaderState>(ReaderState{std::move(device), std::move(*queue), std::move(blocks.sender),
                                                         std::move(commands.receiver), reader.stop_, reader.dropped_,
                                                         reader.in_flight_});
  auto thread = spawn_thread({}, [s = std::move(state)]() mutable {
    Reader(std::move(*s)).run();
    s.reset();
  });
  if (!thread) {
    // The body never ran: its state went with it, the endpoint first, then the device, powered down.
    return std::unexpected(RtlSdrError::message(fmt::format("failed to start the reader thread: {}", thread.error())));
  }
  reader.thread_ = std::move(*thread);
  return reader;
}

AsyncReader::~AsyncReader() {
  if (!stop_) return;  // moved from
  stop_->store(true, std::memory_order_release);
  blocks_.reset();
  (void)thread_.join();
}

std::optional<StreamMessage> AsyncReader::try_recv() {
  if (!blocks_) return std::nullopt;
  auto m = blocks_->try_recv();
  if (!m) return std::nullopt;
  if (m->has_value() && std::holds_alternative<StreamEvent::Block>((*m)->kind))
    in_flight_->fetch_sub(1, std::memory_order_relaxed);
  return std::move(*m);
}

}  // namespace orvek::rtlsdr
