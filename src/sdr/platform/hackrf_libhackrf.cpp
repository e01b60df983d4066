// The HackRF device layer over libhackrf.

#include <libhackrf/hackrf.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <mutex>

#include "sdr/platform/hackrf_layer.h"
#include "sdr/platform/hackrf_rx_queue.h"

namespace orvek::sdr {
namespace {

// Half a second of samples at the board's rate, at least this many transfers.
constexpr std::size_t kMinQueueTransfers = 8;
constexpr double kQueueSeconds = 0.5;

// Turns a libhackrf code into the layer's text. Not found, busy and USB API version become the
// layer's fixed constants; the remaining codes keep the library's own name behind a prefix that
// tells transfer, stream and other USB errors apart.
std::string error_text(int code) {
  const char* name = hackrf_error_name(static_cast<hackrf_error>(code));
  switch (code) {
    case HACKRF_ERROR_NOT_FOUND: return kHackRfNotFound;
    case HACKRF_ERROR_BUSY: return kHackRfBusy;
    case HACKRF_ERROR_USB_API_VERSION: return kHackRfUnsupported;
    case HACKRF_ERROR_THREAD:
    case HACKRF_ERROR_STREAMING_THREAD_ERR: return fmt::format("USB transfer error: {}", name);
    case HACKRF_ERROR_STREAMING_STOPPED:
    case HACKRF_ERROR_STREAMING_EXIT_CALLED: return fmt::format("stream closed: {}", name);
    default: return fmt::format("USB error: {}", name);
  }
}

// Only HACKRF_SUCCESS passes. HACKRF_TRUE is a different value and would come out as an error,
// which is why read() compares the streaming state itself.
HackRfLayerResult<void> check(int code) {
  if (code == HACKRF_SUCCESS) return {};
  return std::unexpected(error_text(code));
}

std::string board_kind(hackrf_usb_board_id id) {
  switch (id) {
    case USB_BOARD_ID_JAWBREAKER: return "HackRF Jawbreaker";
    case USB_BOARD_ID_HACKRF_ONE: return "HackRF One / HackRF Pro";
    case USB_BOARD_ID_RAD1O: return "rad1o";
    case USB_BOARD_ID_INVALID: break;
  }
  // Reached for the invalid id and for ids the switch does not name, so a listed board has a kind
  // in either case.
  return "HackRF One / HackRF Pro";
}

HackRfLayerResult<void> init_once() {
  // The static runs hackrf_init() once, even with concurrent first callers, and keeps its code:
  // after a failed start, later calls report the same failure without trying again.
  static const int code = hackrf_init();
  return check(code);
}

// The library's list, freed with the object.
struct DeviceList {
  hackrf_device_list_t* list = hackrf_device_list();
  ~DeviceList() {
    if (list != nullptr) hackrf_device_list_free(list);
  }
};

// Runs on the library's transfer thread with the raw queue pointer given to hackrf_start_rx(), so
// the queue has to outlive the callbacks. A negative length is clamped to 0, and push() ignores an
// empty transfer.
int rx_callback(hackrf_transfer* transfer) {
  auto* queue = static_cast<HackRfRxQueue*>(transfer->rx_ctx);
  const int n = std::clamp(transfer->valid_length, 0, transfer->buffer_length);
  queue->push(std::span<const std::uint8_t>(transfer->buffer, static_cast<std::size_t>(n)));
  return 0;  // keep receiving
}

class LibStream final : public HackRfRxStream {
 public:
  LibStream(hackrf_device* device, std::shared_ptr<HackRfRxQueue> queue) : device_(device), queue_(std::move(queue)) {}
  // Stopping switches the transceiver off; a failure to stop changes nothing for the caller.
  ~LibStream() override {
    // A stream that was never started, or whose start failed, leaves the transceiver alone.
    if (started_) hackrf_stop_rx(device_);
  }

  HackRfLayerResult<void> start() override {
    auto r = check(hackrf_start_rx(device_, rx_callback, queue_.get()));
    if (r) started_ = true;
    return r;
  }

  HackRfLayerResult<std::size_t> read(std::span<Iq> out, std::chrono::steady_clock::time_point deadline) override {
    // fill() converts what is queued, then waits for more until the deadline; the wait returns
    // false when time runs out with nothing queued.
    const std::size_t n = queue_->fill(out, [&] { return queue_->wait_until(deadline); });
    if (n == 0) {
      // The stream's state is asked for only when no sample came out, so samples queued before a
      // stop are still delivered first. With the stream running, 0 simply means that the deadline
      // passed.
      const int streaming = hackrf_is_streaming(device_);
      if (streaming != HACKRF_TRUE) return std::unexpected(error_text(streaming));
    }
    return n;
  }

  std::uint64_t dropped_transfers() const override { return queue_->dropped_transfers(); }

 private:
  hackrf_device* device_;
  std::shared_ptr<HackRfRxQueue> queue_;
  bool started_ = false;
};

class LibDevice final : public HackRfDevice {
 public:
  LibDevice(hackrf_device* device, std::uint32_t rate) : device_(device), rate_(rate) {}
  // Closing ends the library's transfer thread, so no callback can reach the queue after it.
  ~LibDevice() override {
    hackrf_close(device_);
    queue_.reset();
  }

  HackRfLayerResult<std::unique_ptr<HackRfRxStream>> create_rx_stream() override {
    // At least 1, because the next line divides by it.
    const std::size_t bytes = std::max<std::size_t>(hackrf_get_transfer_buffer_size(device_), 1);
    // Two bytes per sample, rounded up to whole transfers. With 262144-byte transfers, 20 MHz
    // gives 20,000,000 / 262144 = 76.3, so 77 slots; 2 MHz gives 7.6, so 8.
    const auto wanted = static_cast<std::size_t>(std::ceil(kQueueSeconds * 2.0 * rate_ / static_cast<double>(bytes)));
    queue_ = std::make_shared<HackRfRxQueue>(std::max(kMinQueueTransfers, wanted), bytes);
    // The device keeps its own reference to the queue: destroying the stream alone does not free
    // memory that the callback's raw pointer may still reach.
    return std::make_unique<LibStream>(device_, queue_);
  }
  HackRfLayerResult<void> set_amp(bool on) override { return check(hackrf_set_amp_enable(device_, on ? 1 : 0)); }
  HackRfLayerResult<void> set_lna_gain(std::uint8_t db) override { return check(hackrf_set_lna_gain(device_, db)); }
  HackRfLayerResult<void> set_vga_gain(std::uint8_t db) override { return check(hackrf_set_vga_gain(device_, db)); }

 private:
  hackrf_device* device_;
  std::uint32_t rate_;
  std::shared_ptr<HackRfRxQueue> queue_;
};

class LibLayer final : public HackRfLayer {
 public:
  HackRfLayerResult<std::vector<HackRfBoard>> list() override {
    if (auto r = init_once(); !r) return std::unexpected(r.error());
    DeviceList l;
    // The list call returns no code of its own, so a null list is reported as a libusb error.
    if (l.list == nullptr) return std::unexpected(error_text(HACKRF_ERROR_LIBUSB));
    std::vector<HackRfBoard> boards;
    for (int i = 0; i < l.list->devicecount; ++i) {
      const char* text = l.list->serial_numbers[i];
      const auto serial = text != nullptr ? parse_hackrf_serial_digits(text) : std::nullopt;
      // A board whose serial is missing or does not parse stays in the list with serial 0. In
      // open() such a board matches only when no serial was asked for.
      boards.push_back({serial.value_or(0), board_kind(l.list->usb_board_ids[i])});
    }
    return boards;
  }

  HackRfLayerResult<std::unique_ptr<HackRfDevice>> open(const HackRfOpenSettings& s) override {
    // Comes before init_once(), so a refused frequency or rate never starts the library.
    if (auto r = check_hackrf_settings(s); !r) return std::unexpected(r.error());
    if (auto r = init_once(); !r) return std::unexpected(r.error());
    hackrf_device* raw = nullptr;
    {
      DeviceList l;
      if (l.list == nullptr) return std::unexpected(error_text(HACKRF_ERROR_LIBUSB));
      // The library matches serials as text; the number matches whatever case and leading zeros were written.
      int index = -1;
      for (int i = 0; i < l.list->devicecount && index < 0; ++i) {
        const char* text = l.list->serial_numbers[i];
        const auto serial = text != nullptr ? parse_hackrf_serial_digits(text) : std::nullopt;
        // Without a requested serial the first board matches at index 0; the loop condition ends
        // the search at the first match.
        if (!s.serial || (serial && *serial == *s.serial)) index = i;
      }
      if (index < 0) return std::unexpected(std::string(kHackRfNotFound));
      // The open needs the list alive, so the list is freed only at the end of this block; the
      // opened handle lives on without it.
      if (auto r = check(hackrf_device_list_open(l.list, index, &raw)); !r) return std::unexpected(r.error());
    }
    auto device = std::make_unique<LibDevice>(raw, s.sample_rate_hz);
    // In this order, stopping at the first failure; the device closes with the object.
    const double rate = s.sample_rate_hz;
    // The board's anti-alias filter: the widest of its bandwidths within three quarters of the rate.
    const auto filter = hackrf_compute_baseband_filter_bw(static_cast<std::uint32_t>(0.75 * rate));
    // The rate has to come before the filter: hackrf_set_sample_rate() also picks a filter
    // bandwidth and would overwrite an earlier choice. At 10 MHz the filter is computed from 7.5
    // MHz.
    HackRfLayerResult<void> r = check(hackrf_set_sample_rate(raw, rate));
    if (r) r = check(hackrf_set_baseband_filter_bandwidth(raw, filter));
    if (r) r = check(hackrf_set_freq(raw, s.frequency_hz));
    if (r) r = device->set_lna_gain(s.lna_db);
    if (r) r = device->set_vga_gain(s.vga_db);
    if (r) r = device->set_amp(s.amp);
    // Last, so the antenna port gets power only once all other settings were accepted; false
    // switches it off explicitly.
    if (r) r = check(hackrf_set_antenna_enable(raw, s.antenna_power ? 1 : 0));
    if (!r) return std::unexpected(r.error());
    return device;
  }
};

}  // namespace

HackRfLayer& libhackrf_layer() {
  // Built on first call; the library itself is initialised only when list() or open() needs it.
  static LibLayer layer;
  return layer;
}

}  // namespace orvek::sdr
