#pragma once
// The USB seam of the driver: an opened device, its claimed interface and the vendor control transfers the
// chip is driven by. The platform layer (libusb) and the chip model for tests both implement it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace orvek::rtlsdr::usb {

// How a control or bulk transfer failed.
enum class TransferErrorKind : std::uint8_t {
  timed_out,         // cancelled because its time-out had passed
  cancelled,         // cancelled for another reason
  stall,             // the endpoint stalled (the chip refused the request)
  disconnected,      // the device is gone
  fault,             // hardware fault or protocol violation (I/O error, overflow)
  invalid_argument,  // the system refused the request's parameters
  other,             // anything else; `code` holds the system's code
};

struct TransferError {
  TransferErrorKind kind = TransferErrorKind::other;
  std::int32_t code = 0;  // the system's code, kept for `other`
  friend bool operator==(const TransferError&, const TransferError&) = default;
};

// How listing, opening or claiming failed: the platform's own kind, message and system code.
enum class AccessErrorKind : std::uint8_t { not_found, access_denied, busy, disconnected, unsupported, other };

struct AccessError {
  AccessErrorKind kind = AccessErrorKind::other;
  std::string message;
  std::optional<std::int32_t> code;
  friend bool operator==(const AccessError&, const AccessError&) = default;
};

// bmRequestType of the vendor requests to the device (host to device, device to host).
inline constexpr std::uint8_t kVendorOut = 0x40;
inline constexpr std::uint8_t kVendorIn = 0xc0;

struct ControlSetup {
  std::uint8_t request_type = kVendorOut;
  std::uint8_t request = 0;
  std::uint16_t value = 0;
  std::uint16_t index = 0;
  friend bool operator==(const ControlSetup&, const ControlSetup&) = default;
};

// One endpoint of an interface's current setting.
struct EndpointDescriptor {
  std::uint8_t address = 0;     // bit 7 set: device to host
  std::uint8_t attributes = 0;  // bits 0-1: transfer type (2: bulk)
  std::uint16_t max_packet_size = 0;
  friend bool operator==(const EndpointDescriptor&, const EndpointDescriptor&) = default;
};

inline constexpr std::uint8_t kBulkType = 2;

// A finished bulk transfer: the caller's tag of its buffer and the bytes received, or why it failed.
struct BulkCompletion {
  std::size_t tag = 0;
  std::expected<std::size_t, TransferError> result;
};

// Bulk-IN transfers on one endpoint, kept submitted by one thread. Completions are taken in submission order.
// Destroying the queue cancels what is still submitted and waits for it.
class BulkInQueue {
 public:
  virtual ~BulkInQueue() = default;
  // Submits a transfer that fills `buffer`, which must outlive its completion; `tag` comes back with it.
  virtual std::expected<void, TransferError> submit(std::size_t tag, std::span<std::uint8_t> buffer) = 0;
  // The oldest submitted transfer once it has completed, waiting at most `timeout`; nothing when it has not
  // (or when nothing is submitted).
  virtual std::optional<BulkCompletion> wait_oldest(std::chrono::milliseconds timeout) = 0;
  // Asks every submitted transfer to come back; each still completes, and is taken with wait_oldest.
  virtual void cancel_all() = 0;
  // Transfers submitted and not yet taken.
  virtual std::size_t submitted() const = 0;
};

// A claimed interface. Transfers block until they complete, fail, or their time-out passes (then they are
// cancelled and fail with timed_out).
class Interface {
 public:
  virtual ~Interface() = default;
  // Sends `data` as the data stage; returns the number of bytes sent.
  virtual std::expected<std::size_t, TransferError> control_out(const ControlSetup& setup,
                                                                std::span<const std::uint8_t> data,
                                                                std::chrono::milliseconds timeout) = 0;
  // Asks for `buffer.size()` bytes; returns how many the device sent (at most the buffer's size). Bytes past
  // that count are left as they were.
  virtual std::expected<std::size_t, TransferError> control_in(const ControlSetup& setup,
                                                               std::span<std::uint8_t> buffer,
                                                               std::chrono::milliseconds timeout) = 0;
  // The endpoints of the interface's current setting.
  virtual std::vector<EndpointDescriptor> endpoints() const = 0;
  // A transfer queue on bulk-IN endpoint `address`.
  virtual std::expected<std::unique_ptr<BulkInQueue>, AccessError> open_bulk_in(std::uint8_t address) = 0;
};

// The fields of the device descriptor the driver reads.
struct DeviceDescriptor {
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  std::uint8_t manufacturer_index = 0;  // string descriptor indexes; 0: none
  std::uint8_t product_index = 0;
  std::uint8_t serial_index = 0;
  friend bool operator==(const DeviceDescriptor&, const DeviceDescriptor&) = default;
};

// A device as the system lists it, not opened: its ids, where it sits, and the texts the system reports.
struct DeviceInfo {
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  std::uint8_t bus = 0;
  std::uint8_t address = 0;
  std::optional<std::string> manufacturer;
  std::optional<std::string> product;
  std::optional<std::string> serial;
  friend bool operator==(const DeviceInfo&, const DeviceInfo&) = default;
};

// An opened device.
class Device {
 public:
  virtual ~Device() = default;
  virtual DeviceDescriptor descriptor() const = 0;
  // The raw bytes of string descriptor `index` in language `lang_id` (index 0: the list of languages).
  virtual std::expected<std::vector<std::uint8_t>, TransferError> string_descriptor(std::uint8_t index,
                                                                                    std::uint16_t lang_id) = 0;
  virtual std::expected<std::shared_ptr<Interface>, AccessError> claim_interface(std::uint8_t number) = 0;
};

// The system's USB access: listing and opening.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual std::expected<std::vector<DeviceInfo>, AccessError> list_devices() = 0;
  virtual std::expected<std::shared_ptr<Device>, AccessError> open(const DeviceInfo& info) = 0;
};

}  // namespace orvek::rtlsdr::usb
