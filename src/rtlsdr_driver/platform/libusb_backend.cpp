#include "rtlsdr_driver/platform/libusb_backend.h"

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
  return Context(ctx, libusb_exit);
}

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
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(root, ec)) {
    const auto bus = read_attr(entry.path(), "busnum");
    const auto dev = read_attr(entry.path(), "devnum");
    if (!bus || !dev) continue;  // an interface, not a device
    try {
      out[{std::stoi(*bus), std::stoi(*dev)}] = {read_attr(entry.path(), "manufacturer"),
                                                 read_attr(entry.path(), "product"), read_attr(entry.path(), "serial")};
    } catch (const std::exception&) {
    }
  }
  return out;
}

class LibusbDevice;

class LibusbInterface final : public usb::Interface {
 public:
  LibusbInterface(std::shared_ptr<LibusbDevice> device, libusb_device_handle* handle, int number)
      : device_(std::move(device)), handle_(handle), number_(number) {}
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

 private:
  std::expected<std::size_t, usb::TransferError> transfer(const usb::ControlSetup& s, std::uint8_t* data,
                                                          std::size_t len, std::chrono::milliseconds timeout) {
    const int rc = libusb_control_transfer(handle_, s.request_type, s.request, s.value, s.index, data,
                                           static_cast<std::uint16_t>(len), static_cast<unsigned>(timeout.count()));
    if (rc < 0) return std::unexpected(transfer_error_from_libusb(rc));
    return static_cast<std::size_t>(rc);
  }

  std::shared_ptr<LibusbDevice> device_;  // keeps the handle open
  libusb_device_handle* handle_;
  int number_;
};

class LibusbDevice final : public usb::Device, public std::enable_shared_from_this<LibusbDevice> {
 public:
  LibusbDevice(Context ctx, libusb_device_handle* handle, usb::DeviceDescriptor desc)
      : ctx_(std::move(ctx)), handle_(handle), desc_(desc) {}
  ~LibusbDevice() override { libusb_close(handle_); }

  usb::DeviceDescriptor descriptor() const override { return desc_; }

  std::expected<std::vector<std::uint8_t>, usb::TransferError> string_descriptor(std::uint8_t index,
                                                                                 std::uint16_t lang_id) override {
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
    return std::make_shared<LibusbInterface>(shared_from_this(), handle_, number);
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
  return {kind, fmt::format("{}: {}", what, libusb_strerror(code)), code};
}

LibusbBackend::LibusbBackend(std::filesystem::path sysfs_devices) : sysfs_(std::move(sysfs_devices)) {}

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
    if (auto t = texts.find({info.bus, info.address}); t != texts.end()) {
      info.manufacturer = t->second.manufacturer;
      info.product = t->second.product;
      info.serial = t->second.serial;
    }
    out.push_back(std::move(info));
  }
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
    if (libusb_get_bus_number(list[i]) == info.bus && libusb_get_device_address(list[i]) == info.address &&
        libusb_get_device_descriptor(list[i], &d) == 0 && d.idVendor == info.vendor_id &&
        d.idProduct == info.product_id)
      found = list[i];
  }
  libusb_device_handle* handle = nullptr;
  const int rc = found ? libusb_open(found, &handle) : LIBUSB_ERROR_NO_DEVICE;
  libusb_free_device_list(list, 1);
  if (rc != 0) return std::unexpected(access_error_from_libusb(rc, "opening the device"));
  return std::make_shared<LibusbDevice>(
      std::move(*ctx), handle,
      usb::DeviceDescriptor{d.idVendor, d.idProduct, d.iManufacturer, d.iProduct, d.iSerialNumber});
}

}  // namespace orvek::rtlsdr::platform
