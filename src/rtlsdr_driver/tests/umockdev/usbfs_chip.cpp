/*
 * Turns the ioctls made on the faked device node into calls on the chip model and answers them
 * with a result or an errno. Requests enter through on_ioctl and handle. A submitted URB passes
 * through finish into done_, a control URB at once and a bulk URB after a stay in waiting_. reap
 * takes from the front of done_ or, when blocking on an empty queue, leaves its client in
 * blocked_reap_ for finish to wake. mutex_ guards this shared state and is released before calls
 * into the chip model.
 */
#include "usbfs_chip.h"

#include <sys/ioctl.h>

#include <linux/usbdevice_fs.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace orvek::rtlsdr::testing {

namespace {

// Gives the negative errno that usbfs reports in a URB's status field, so a stall in the model
// reaches libusb as -EPIPE.
int urb_status(const usb::TransferError& e) {
  using K = usb::TransferErrorKind;
  switch (e.kind) {
    case K::timed_out: return -ETIMEDOUT;
    case K::cancelled: return -ENOENT;
    case K::stall: return -EPIPE;
    case K::disconnected: return -ENODEV;
    case K::fault: return -EPROTO;
    case K::invalid_argument: return -EINVAL;
    // A nonzero code passes through unchanged, sign included. Zero would read as success, so it
    // becomes -EIO.
    case K::other: return e.code != 0 ? e.code : -EIO;
  }
  return -EIO;
}

// The strings are the keys of counts_, and the tests look them up literally, so a renamed one must
// change there too.
std::string name_of(gulong request) {
  switch (request) {
    case USBDEVFS_GET_CAPABILITIES: return "GET_CAPABILITIES";
    case USBDEVFS_CLAIMINTERFACE: return "CLAIMINTERFACE";
    case USBDEVFS_RELEASEINTERFACE: return "RELEASEINTERFACE";
    case USBDEVFS_DISCONNECT_CLAIM: return "DISCONNECT_CLAIM";
    case USBDEVFS_SUBMITURB: return "SUBMITURB";
    case USBDEVFS_REAPURB: return "REAPURB";
    case USBDEVFS_REAPURBNDELAY: return "REAPURBNDELAY";
    case USBDEVFS_DISCARDURB: return "DISCARDURB";
    default: return "other";
  }
}

}  // namespace

// One submitted URB: umockdev's copy of the client's struct and of its buffer, kept until it is reaped.
struct UsbfsChip::Urb {
  UMockdevIoctlData* urb = nullptr;     // struct usbdevfs_urb
  UMockdevIoctlData* buffer = nullptr;  // its data
  std::uint64_t bulk_id = 0;
  // Only urb is released: submit takes a reference on it alone, and buffer was resolved through
  // it.
  ~Urb() {
    if (urb) g_object_unref(urb);
  }
  usbdevfs_urb& get() { return *reinterpret_cast<usbdevfs_urb*>(urb->data); }
};

UsbfsChip::UsbfsChip(UMockdevTestbed* bed, std::string devnode, std::shared_ptr<fake::FakeRtl2832> chip)
    : bed_(bed), devnode_(std::move(devnode)), chip_(std::move(chip)), handler_(umockdev_ioctl_base_new()) {
  // Connected before the handler is attached to the node, so that no ioctl can arrive with nobody
  // to answer it.
  g_signal_connect(handler_, "handle-ioctl", G_CALLBACK(&UsbfsChip::on_ioctl), this);
  GError* err = nullptr;
  if (!umockdev_testbed_attach_ioctl(bed_, devnode_.c_str(), handler_, &err)) {
    std::string text = err ? err->message : "attach_ioctl failed";
    if (err) g_error_free(err);
    throw std::runtime_error(text);
  }
}

UsbfsChip::~UsbfsChip() {
  // Detaching comes first so that no new ioctl reaches the handler; then the callback that holds
  // this goes, and last the handler itself.
  umockdev_testbed_detach_ioctl(bed_, devnode_.c_str(), nullptr);
  g_signal_handlers_disconnect_by_data(handler_, this);
  g_object_unref(handler_);
}

std::set<unsigned> UsbfsChip::claimed() const {
  std::lock_guard lock(mutex_);
  return claimed_;
}

std::map<std::string, int> UsbfsChip::counts() const {
  std::lock_guard lock(mutex_);
  return counts_;
}

std::size_t UsbfsChip::outstanding() const {
  std::lock_guard lock(mutex_);
  return waiting_.size() + done_.size();
}

gboolean UsbfsChip::on_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
  static_cast<UsbfsChip*>(self)->handle(client);
  // TRUE tells umockdev that the request was taken, which includes those answered with an error
  // and a reap left blocked.
  return TRUE;
}

void UsbfsChip::handle(UMockdevIoctlClient* client) {
  const gulong request = umockdev_ioctl_client_get_request(client);
  {
    // Counted before the dispatch, so refused requests count too. The lock must end with this
    // block because the branches below lock the same non-recursive mutex.
    std::lock_guard lock(mutex_);
    ++counts_[name_of(request)];
  }
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  switch (request) {
    case USBDEVFS_GET_CAPABILITIES: {
      UMockdevIoctlData* caps = umockdev_ioctl_data_resolve(arg, 0, sizeof(std::uint32_t), nullptr);
      // One URB per transfer, whatever its length.
      const std::uint32_t value = USBDEVFS_CAP_NO_PACKET_SIZE_LIM;
      std::memcpy(caps->data, &value, sizeof value);
      umockdev_ioctl_client_complete(client, 0, 0);
      return;
    }
    case USBDEVFS_CLAIMINTERFACE:
    case USBDEVFS_RELEASEINTERFACE: {
      UMockdevIoctlData* n = umockdev_ioctl_data_resolve(arg, 0, sizeof(unsigned), nullptr);
      unsigned number = 0;
      std::memcpy(&number, n->data, sizeof number);
      std::lock_guard lock(mutex_);
      if (request == USBDEVFS_CLAIMINTERFACE) claimed_.insert(number);
      else claimed_.erase(number);
      umockdev_ioctl_client_complete(client, 0, 0);
      return;
    }
    case USBDEVFS_DISCONNECT_CLAIM: {  // the claim of libusb's automatic kernel-driver detach
      UMockdevIoctlData* dc = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_disconnect_claim), nullptr);
      const auto* claim = reinterpret_cast<const usbdevfs_disconnect_claim*>(dc->data);
      std::lock_guard lock(mutex_);
      claimed_.insert(claim->interface);
      umockdev_ioctl_client_complete(client, 0, 0);
      return;
    }
    case USBDEVFS_SUBMITURB: submit(client); return;
    case USBDEVFS_REAPURB: reap(client, true); return;
    case USBDEVFS_REAPURBNDELAY: reap(client, false); return;
    case USBDEVFS_DISCARDURB: discard(client); return;
    // ENOTTY is the usual errno for an ioctl that a device does not know.
    default: umockdev_ioctl_client_complete(client, -1, ENOTTY); return;
  }
}

void UsbfsChip::submit(UMockdevIoctlClient* client) {
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  auto urb = std::make_shared<Urb>();
  urb->urb = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
  if (!urb->urb) {
    umockdev_ioctl_client_complete(client, -1, EFAULT);
    return;
  }
  // Keeps the resolved struct alive after the submit ioctl has completed; the Urb destructor drops
  // this reference.
  g_object_ref(urb->urb);
  usbdevfs_urb& u = urb->get();
  urb->buffer = umockdev_ioctl_data_resolve(urb->urb, offsetof(usbdevfs_urb, buffer),
                                            static_cast<gsize>(u.buffer_length), nullptr);
  if (!urb->buffer) {
    umockdev_ioctl_client_complete(client, -1, EFAULT);
    return;
  }
  // A control buffer starts with the 8-byte setup packet, its 16-bit fields low byte first: b[2] =
  // 0x34 and b[3] = 0x12 give 0x1234. The data follows at offset 8.
  if (u.type == USBDEVFS_URB_TYPE_CONTROL && u.buffer_length >= 8) {
    const std::uint8_t* b = urb->buffer->data;
    const usb::ControlSetup setup{b[0], b[1], static_cast<std::uint16_t>(b[2] | b[3] << 8),
                                  static_cast<std::uint16_t>(b[4] | b[5] << 8)};
    const std::size_t length = static_cast<std::size_t>(b[6] | b[7] << 8);
    // usbfs carries no time-out: libusb keeps it. The log shows 0.
    auto r = chip_->control(setup, std::span<std::uint8_t>(urb->buffer->data + 8, length), std::chrono::milliseconds(0));
    // A failed transfer is still a successful submit: the error goes into the URB's status and
    // shows when it is reaped. The URB is finished before the submit returns, so a reap that
    // follows need not wait for it.
    finish(urb, r ? 0 : urb_status(r.error()), r ? static_cast<int>(*r) : 0);
    umockdev_ioctl_client_complete(client, 0, 0);
    return;
  }
  if (u.type == USBDEVFS_URB_TYPE_BULK && u.endpoint == 0x81) {
    // The URB must be in waiting_ before the endpoint gets the buffer, since the completion
    // callback finds it only by this address.
    const gulong address = urb->urb->client_addr;  // the URB's address in the client, as DISCARDURB names it
    std::weak_ptr<Urb> weak = urb;
    {
      std::lock_guard lock(mutex_);
      waiting_[address] = urb;
    }
    // The submit returns first; the endpoint completes the URB now or when the test steps it.
    umockdev_ioctl_client_complete(client, 0, 0);
    const std::uint64_t id = chip_->bulk().submit(
        std::span<std::uint8_t>(urb->buffer->data, static_cast<std::size_t>(u.buffer_length)),
        [this, address](fake::FakeBulkEndpoint::Result r) {
          std::shared_ptr<Urb> done;
          {
            // Lookup and removal share one lock, so a URB is finished once. The lock ends before
            // finish, which takes the same mutex.
            std::lock_guard lock(mutex_);
            auto it = waiting_.find(address);
            if (it == waiting_.end()) return;
            done = it->second;
            waiting_.erase(it);
          }
          finish(done, r ? 0 : urb_status(r.error()), r ? static_cast<int>(*r) : 0);
        });
    if (auto u2 = weak.lock()) u2->bulk_id = id;
    return;
  }
  // Reached by a control URB under 8 bytes, a bulk URB for another endpoint, and other URB types.
  umockdev_ioctl_client_complete(client, -1, EINVAL);
}

void UsbfsChip::finish(const std::shared_ptr<Urb>& urb, int status, int actual) {
  UMockdevIoctlClient* wake = nullptr;
  std::shared_ptr<Urb> give;
  {
    std::lock_guard lock(mutex_);
    usbdevfs_urb& u = urb->get();
    u.status = status;
    u.actual_length = actual;
    done_.push_back(urb);
    // A reap blocks only while done_ is empty, so the front is the URB just queued. Clearing the
    // pointer in the same step keeps the client from being completed twice.
    if (blocked_reap_) {
      wake = std::exchange(blocked_reap_, nullptr);
      give = done_.front();
      done_.pop_front();
    }
  }
  if (wake) {
    UMockdevIoctlData* slot = umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(wake), 0, sizeof(void*), nullptr);
    umockdev_ioctl_data_set_ptr(slot, 0, give->urb);
    umockdev_ioctl_client_complete(wake, 0, 0);
    // Drops the reference that reap took when it parked this client.
    g_object_unref(wake);
  }
}

void UsbfsChip::reap(UMockdevIoctlClient* client, bool wait) {
  std::shared_ptr<Urb> give;
  {
    std::lock_guard lock(mutex_);
    if (done_.empty()) {
      if (wait) {
        // Parking the client without completing it is what keeps the caller's ioctl blocked. There
        // is room for one, and the extra reference keeps it valid until finish wakes it.
        blocked_reap_ = client;
        g_object_ref(client);
        return;
      }
      umockdev_ioctl_client_complete(client, -1, EAGAIN);
      return;
    }
    give = done_.front();
    done_.pop_front();
  }
  UMockdevIoctlData* slot = umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(client), 0, sizeof(void*), nullptr);
  // The client gets back the address of its own usbdevfs_urb, which tells it which transfer ended.
  umockdev_ioctl_data_set_ptr(slot, 0, give->urb);
  umockdev_ioctl_client_complete(client, 0, 0);
}

void UsbfsChip::discard(UMockdevIoctlClient* client) {
  // The argument's value is itself the URB's address in the client, so it is read without
  // resolving and serves as the key into waiting_.
  const gulong address = *reinterpret_cast<const gulong*>(umockdev_ioctl_client_get_arg(client)->data);
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    auto it = waiting_.find(address);
    if (it == waiting_.end()) {
      umockdev_ioctl_client_complete(client, -1, EINVAL);  // completed already
      return;
    }
    // Only the id is fetched under the lock: the completion callback locks mutex_ itself, so
    // cancel must run with it released.
    id = it->second->bulk_id;
  }
  // The endpoint completes it as cancelled (-ENOENT), which queues it for reaping.
  chip_->bulk().cancel(id);
  umockdev_ioctl_client_complete(client, 0, 0);
}

}  // namespace orvek::rtlsdr::testing
