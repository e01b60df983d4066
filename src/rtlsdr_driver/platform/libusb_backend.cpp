/*
 * Reaches USB dongles through libusb-1.0, behind the seam's backend, device, interface and bulk
 * queue types. The backend lists devices and opens one; the device claims an interface, which does
 * blocking control transfers and opens a queue of asynchronous bulk reads. Ownership runs the
 * other way: interface and queue each share the device, and the device holds the libusb context,
 * so the handle closes and the context exits only after their last user is gone. libusb's codes
 * leave here as the seam's error kinds.
 */
#include "rtlsdr_driver/platform/libusb_backend.h"

#include <deque>
#include <fstream>
#include <map>

#include <fmt/format.h>
#include <libusb.h>

namespace orvek::rtlsdr::platform {

namespace {

using Context = std::shared_ptr<libusb_context>;

std::expected<Context, usb::AccessError> new_context() {
  libusb_context* ctx = nullptr;
  if (int rc = libusb_init(&ctx); rc != 0) return std::unexpected(access_error_from_libusb(rc, "libusb_init"));
  // libusb_exit is the deleter, so the context ends with its last owner. A failed init has
  // returned before this and leaves nothing to exit.
  return Context(ctx, libusb_exit);
}

// Gives nullopt when the file cannot be opened, but an empty string when it exists and is empty.
// The kernel ends an attribute with a newline, so "5\n" comes back as "5".
std::optional<std::string> read_attr(const std::filesystem::path& dir, const char* name) {
  std::ifstream in(dir / name, std::ios::binary);
  if (!in) return std::nullopt;
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

struct SysfsTexts {
  std::optional<std::string> manufacturer, product, serial;
};

// The kernel's texts of each device, keyed by (bus, address).
std::map<std::pair<int, int>, SysfsTexts> sysfs_texts(const std::filesystem::path& root) {
  std::map<std::pair<int, int>, SysfsTexts> out;
  // With an error code the iterator's constructor yields an empty range for a missing directory
  // instead of throwing; devices are then listed without texts.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(root, ec)) {
    const auto bus = read_attr(entry.path(), "busnum");
    const auto dev = read_attr(entry.path(), "devnum");
    if (!bus || !dev) continue;  // an interface, not a device
    // std::stoi throws on text that is not a number; such an entry is left out and the scan goes
    // on.
    try {
      out[{std::stoi(*bus), std::stoi(*dev)}] = {read_attr(entry.path(), "manufacturer"),
                                                 read_attr(entry.path(), "product"), read_attr(entry.path(), "serial")};
    } catch (const std::exception&) {
    }
  }
  return out;
}

class LibusbDevice;

// wait_oldest calls this only for a status other than COMPLETED. A status without a kind of its
// own becomes other and carries the raw value.
usb::TransferError bulk_status_error(libusb_transfer_status status) {
  using K = usb::TransferErrorKind;
  switch (status) {
    case LIBUSB_TRANSFER_TIMED_OUT: return {K::timed_out};
    case LIBUSB_TRANSFER_CANCELLED: return {K::cancelled};
    case LIBUSB_TRANSFER_STALL: return {K::stall};
    case LIBUSB_TRANSFER_NO_DEVICE: return {K::disconnected};
    case LIBUSB_TRANSFER_ERROR:
    case LIBUSB_TRANSFER_OVERFLOW: return {K::fault};
    case LIBUSB_TRANSFER_COMPLETED: break;
  }
  return {K::other, static_cast<std::int32_t>(status)};
}

// Asynchronous transfers on one bulk-IN endpoint. The thread that waits runs libusb's event handling itself, so
// completions need no thread of their own; they are handed out in submission order.
class LibusbBulkQueue final : public usb::BulkInQueue {
 public:
  LibusbBulkQueue(std::shared_ptr<void> keep, std::shared_ptr<int> mark, libusb_context* ctx,
                  libusb_device_handle* handle, std::uint8_t ep)
      : keep_(std::move(keep)), mark_(std::move(mark)), ctx_(ctx), handle_(handle), ep_(ep) {}
  ~LibusbBulkQueue() override {
    // Cancelling is only a request: libusb still reports each transfer through on_done. The loop
    // therefore runs its event handling, at most 0.1 s at a time, because a transfer in flight may
    // not be freed.
    cancel_all();
    for (auto& s : slots_) {
      while (!s->done) {
        timeval tv{0, 100'000};
        if (libusb_handle_events_timeout_completed(ctx_, &tv, &s->done) < 0) break;
      }
      if (s->done) libusb_free_transfer(s->transfer);  // else still owned by libusb: leaked rather than freed live
    }
  }

  // The buffer is not copied: libusb writes into it until the transfer ends, so the caller must
  // keep it alive and in place until then. The tag comes back unchanged in the completion.
  std::expected<void, usb::TransferError> submit(std::size_t tag, std::span<std::uint8_t> buffer) override {
    auto slot = std::make_unique<Slot>();
    slot->tag = tag;
    slot->transfer = libusb_alloc_transfer(0);
    if (!slot->transfer) return std::unexpected(transfer_error_from_libusb(LIBUSB_ERROR_NO_MEM));
    // The slot's address goes to libusb as user data; it stays valid when the unique_ptr moves
    // into the deque. The final 0 means no timeout, so the transfer waits for data or for
    // cancel_all.
    libusb_fill_bulk_transfer(slot->transfer, handle_, ep_, buffer.data(), static_cast<int>(buffer.size()),
                              &LibusbBulkQueue::on_done, slot.get(), 0);
    // A transfer that was not accepted gets no callback, so it is freed here and never enters
    // slots_.
    if (int rc = libusb_submit_transfer(slot->transfer); rc < 0) {
      libusb_free_transfer(slot->transfer);
      return std::unexpected(transfer_error_from_libusb(rc));
    }
    slots_.push_back(std::move(slot));
    return {};
  }

  // Waits for the front slot only. If A and B were submitted in that order and B finishes first, B
  // stays queued until A has been handed out. nullopt means an empty queue or a timeout.
  std::optional<usb::BulkCompletion> wait_oldest(std::chrono::milliseconds timeout) override {
    if (slots_.empty()) return std::nullopt;
    Slot& s = *slots_.front();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!s.done) {
      // Event handling may return for another transfer, so the time left is worked out anew on
      // each pass. A timeout of 0 ends the loop before any events are handled and finds only a
      // transfer already marked done.
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      // timeval wants seconds and microseconds apart: 1'250'000 us left becomes 1 s and 250'000
      // us.
      timeval tv{static_cast<time_t>(left.count() / 1'000'000), static_cast<suseconds_t>(left.count() % 1'000'000)};
      if (int rc = libusb_handle_events_timeout_completed(ctx_, &tv, &s.done); rc < 0 && rc != LIBUSB_ERROR_INTERRUPTED)
        break;
    }
    // After a timeout the slot stays at the front, and the next call goes on waiting for the same
    // transfer.
    if (!s.done) return std::nullopt;
    libusb_transfer* t = s.transfer;
    // Tag and length are copied now because pop_front destroys the slot that s refers to. The
    // length is filled in for failed transfers too, which may have received part of their data.
    usb::BulkCompletion c{s.tag, static_cast<std::size_t>(t->actual_length)};
    if (t->status != LIBUSB_TRANSFER_COMPLETED) c.result = std::unexpected(bulk_status_error(t->status));
    libusb_free_transfer(t);
    slots_.pop_front();
    return c;
  }

  // Cancelled transfers keep their slots: they still count in submitted() and come out of
  // wait_oldest, usually with the kind cancelled.
  void cancel_all() override {
    for (auto& s : slots_)
      if (!s->done) libusb_cancel_transfer(s->transfer);  // NOT_FOUND: it has completed meanwhile
  }

  std::size_t submitted() const override { return slots_.size(); }

 private:
  struct Slot {
    std::size_t tag = 0;
    libusb_transfer* transfer = nullptr;
    // An int and not a bool, since libusb's event function takes an int* as its completion flag.
    int done = 0;
  };
  // libusb calls this while it handles events. It only sets the flag; freeing the transfer is left
  // to wait_oldest or the destructor.
  static void LIBUSB_CALL on_done(libusb_transfer* t) { static_cast<Slot*>(t->user_data)->done = 1; }

  std::shared_ptr<void> keep_;  // the device: its handle and context outlive the transfers
  // Watched by the interface's bulk_open_, which expires when the queue is gone and so lets
  // another be opened.
  std::shared_ptr<int> mark_;
  libusb_context* ctx_;
  libusb_device_handle* handle_;
  std::uint8_t ep_;
  std::deque<std::unique_ptr<Slot>> slots_;
};

class LibusbInterface final : public usb::Interface {
 public:
  LibusbInterface(std::shared_ptr<LibusbDevice> device, libusb_context* ctx, libusb_device_handle* handle, int number)
      : device_(std::move(device)), ctx_(ctx), handle_(handle), number_(number) {}
  // Runs before device_ is dropped, so the handle is still open for the release.
  ~LibusbInterface() override { libusb_release_interface(handle_, number_); }

  std::expected<std::size_t, usb::TransferError> control_out(const usb::ControlSetup& s,
                                                             std::span<const std::uint8_t> data,
                                                             std::chrono::milliseconds timeout) override {
    // libusb takes a non-const buffer for both directions; an OUT transfer only reads it.
    return transfer(s, const_cast<std::uint8_t*>(data.data()), data.size(), timeout);
  }

  std::expected<std::size_t, usb::TransferError> control_in(const usb::ControlSetup& s, std::span<std::uint8_t> buffer,
                                                            std::chrono::milliseconds timeout) override {
    return transfer(s, buffer.data(), buffer.size(), timeout);
  }

  std::vector<usb::EndpointDescriptor> endpoints() const override {
    std::vector<usb::EndpointDescriptor> out;
    libusb_config_descriptor* config = nullptr;
    // On failure the list is empty, which a caller cannot tell from an interface without
    // endpoints.
    if (libusb_get_active_config_descriptor(libusb_get_device(handle_), &config) != 0) return out;
    for (int i = 0; i < config->bNumInterfaces; ++i) {
      const libusb_interface& itf = config->interface[i];
      // The driver never selects an alternate setting: the current one is the first.
      if (itf.num_altsetting < 1 || itf.altsetting[0].bInterfaceNumber != number_) continue;
      const libusb_interface_descriptor& alt = itf.altsetting[0];
      for (int e = 0; e < alt.bNumEndpoints; ++e)
        out.push_back({alt.endpoint[e].bEndpointAddress, alt.endpoint[e].bmAttributes, alt.endpoint[e].wMaxPacketSize});
    }
    libusb_free_config_descriptor(config);
    return out;
  }

  std::expected<std::unique_ptr<usb::BulkInQueue>, usb::AccessError> open_bulk_in(std::uint8_t address) override {
    // One mark serves the whole interface, so while a queue lives a second one is refused, even
    // for another address.
    if (bulk_open_.lock()) return std::unexpected(usb::AccessError{usb::AccessErrorKind::busy, "endpoint already in use", {}});
    auto keep = std::shared_ptr<void>(device_, device_.get());
    auto mark = std::make_shared<int>(0);  // while the queue lives the endpoint counts as in use
    bulk_open_ = mark;
    return std::make_unique<LibusbBulkQueue>(std::move(keep), std::move(mark), ctx_, handle_, address);
  }

 private:
  // The direction is part of s.request_type, so both public methods can share this. The result is
  // the number of bytes moved, which may be less than len; callers that need an exact count must
  // compare. libusb takes a timeout of 0 as no limit.
  std::expected<std::size_t, usb::TransferError> transfer(const usb::ControlSetup& s, std::uint8_t* data,
                                                          std::size_t len, std::chrono::milliseconds timeout) {
    const int rc = libusb_control_transfer(handle_, s.request_type, s.request, s.value, s.index, data,
                                           static_cast<std::uint16_t>(len), static_cast<unsigned>(timeout.count()));
    if (rc < 0) return std::unexpected(transfer_error_from_libusb(rc));
    return static_cast<std::size_t>(rc);
  }

  std::shared_ptr<LibusbDevice> device_;  // keeps the handle open
  libusb_context* ctx_;
  libusb_device_handle* handle_;
  int number_;
  std::weak_ptr<int> bulk_open_;
};

class LibusbDevice final : public usb::Device, public std::enable_shared_from_this<LibusbDevice> {
 public:
  LibusbDevice(Context ctx, libusb_device_handle* handle, usb::DeviceDescriptor desc)
      : ctx_(std::move(ctx)), handle_(handle), desc_(desc) {}
  // The handle is closed in the body, before ctx_ is released, as libusb requires handles to be
  // closed before the context exits.
  ~LibusbDevice() override { libusb_close(handle_); }

  usb::DeviceDescriptor descriptor() const override { return desc_; }

  std::expected<std::vector<std::uint8_t>, usb::TransferError> string_descriptor(std::uint8_t index,
                                                                                 std::uint16_t lang_id) override {
    // A descriptor's length field is one byte, so 255 bytes hold the longest. The result is the
    // raw descriptor, header included: "AB" takes 2 + 2 * 2 = 6 bytes.
    std::vector<std::uint8_t> buf(255);
    const int rc = libusb_get_string_descriptor(handle_, index, lang_id, buf.data(), static_cast<int>(buf.size()));
    if (rc < 0) return std::unexpected(transfer_error_from_libusb(rc));
    buf.resize(static_cast<std::size_t>(rc));
    return buf;
  }

  std::expected<std::shared_ptr<usb::Interface>, usb::AccessError> claim_interface(std::uint8_t number) override {
    // The kernel's DVB driver binds these dongles; libusb gives it back when the interface is released.
    libusb_set_auto_detach_kernel_driver(handle_, 1);
    if (int rc = libusb_claim_interface(handle_, number); rc != 0) {
      return std::unexpected(access_error_from_libusb(rc, fmt::format("claiming interface {}", number)));
    }
    // shared_from_this needs the device to be owned by a shared_ptr already, which
    // LibusbBackend::open sees to.
    return std::make_shared<LibusbInterface>(shared_from_this(), ctx_.get(), handle_, number);
  }

 private:
  Context ctx_;
  libusb_device_handle* handle_;
  usb::DeviceDescriptor desc_;
};

}  // namespace

usb::TransferError transfer_error_from_libusb(int code) {
  using K = usb::TransferErrorKind;
  switch (code) {
    case LIBUSB_ERROR_TIMEOUT: return {K::timed_out};
    case LIBUSB_ERROR_PIPE: return {K::stall};
    case LIBUSB_ERROR_NO_DEVICE: return {K::disconnected};
    case LIBUSB_ERROR_IO:
    case LIBUSB_ERROR_OVERFLOW: return {K::fault};
    case LIBUSB_ERROR_INVALID_PARAM: return {K::invalid_argument};
    // Only this case keeps libusb's code; the kinds above replace it.
    default: return {K::other, code};
  }
}

usb::AccessError access_error_from_libusb(int code, std::string_view what) {
  using K = usb::AccessErrorKind;
  K kind = K::other;
  switch (code) {
    case LIBUSB_ERROR_NOT_FOUND: kind = K::not_found; break;
    case LIBUSB_ERROR_ACCESS: kind = K::access_denied; break;
    case LIBUSB_ERROR_BUSY: kind = K::busy; break;
    case LIBUSB_ERROR_NO_DEVICE: kind = K::disconnected; break;
    case LIBUSB_ERROR_NOT_SUPPORTED: kind = K::unsupported; break;
    default: break;
  }
  // The code is kept for every kind. LIBUSB_ERROR_BUSY from claiming interface 0 gives the kind
  // busy and a text that starts with "claiming interface 0: ".
  return {kind, fmt::format("{}: {}", what, libusb_strerror(code)), code};
}

LibusbBackend::LibusbBackend(std::filesystem::path sysfs_devices) : sysfs_(std::move(sysfs_devices)) {}

// Returns every device whose descriptor can be read, not just known dongles; the caller filters.
std::expected<std::vector<usb::DeviceInfo>, usb::AccessError> LibusbBackend::list_devices() {
  auto ctx = new_context();
  if (!ctx) return std::unexpected(ctx.error());
  libusb_device** list = nullptr;
  const ssize_t n = libusb_get_device_list(ctx->get(), &list);
  if (n < 0) return std::unexpected(access_error_from_libusb(static_cast<int>(n), "listing devices"));
  const auto texts = sysfs_texts(sysfs_);
  std::vector<usb::DeviceInfo> out;
  for (ssize_t i = 0; i < n; ++i) {
    libusb_device_descriptor d{};
    if (libusb_get_device_descriptor(list[i], &d) != 0) continue;
    usb::DeviceInfo info;
    info.vendor_id = d.idVendor;
    info.product_id = d.idProduct;
    info.bus = libusb_get_bus_number(list[i]);
    info.address = libusb_get_device_address(list[i]);
    // Bus and address join libusb's view to the kernel's. Without a match the three texts stay
    // unset.
    if (auto t = texts.find({info.bus, info.address}); t != texts.end()) {
      info.manufacturer = t->second.manufacturer;
      info.product = t->second.product;
      info.serial = t->second.serial;
    }
    out.push_back(std::move(info));
  }
  // The 1 also drops the list's reference to each device; out holds copies and needs none of them.
  libusb_free_device_list(list, 1);
  return out;
}

std::expected<std::shared_ptr<usb::Device>, usb::AccessError> LibusbBackend::open(const usb::DeviceInfo& info) {
  auto ctx = new_context();
  if (!ctx) return std::unexpected(ctx.error());
  libusb_device** list = nullptr;
  const ssize_t n = libusb_get_device_list(ctx->get(), &list);
  if (n < 0) return std::unexpected(access_error_from_libusb(static_cast<int>(n), "listing devices"));
  libusb_device* found = nullptr;
  libusb_device_descriptor d{};
  for (ssize_t i = 0; i < n && !found; ++i) {
    // The list is searched afresh because info holds plain values, no libusb pointer. An address
    // can be reused after replugging, so the vendor and product must match too; otherwise the
    // result is disconnected.
    if (libusb_get_bus_number(list[i]) == info.bus && libusb_get_device_address(list[i]) == info.address &&
        libusb_get_device_descriptor(list[i], &d) == 0 && d.idVendor == info.vendor_id &&
        d.idProduct == info.product_id)
      found = list[i];
  }
  libusb_device_handle* handle = nullptr;
  const int rc = found ? libusb_open(found, &handle) : LIBUSB_ERROR_NO_DEVICE;
  // Freed only after libusb_open, which takes its own reference to the device; before that the
  // list's reference keeps found alive.
  libusb_free_device_list(list, 1);
  if (rc != 0) return std::unexpected(access_error_from_libusb(rc, "opening the device"));
  // The loop stopped at the match, so d still describes the opened device. The context moves along
  // because the handle belongs to it.
  return std::make_shared<LibusbDevice>(
      std::move(*ctx), handle,
      usb::DeviceDescriptor{d.idVendor, d.idProduct, d.iManufacturer, d.iProduct, d.iSerialNumber});
}

}  // namespace orvek::rtlsdr::platform
