#include "testbed.h"

#include <fmt/format.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "usbfs_chip.h"

namespace orvek::rtlsdr::testing {

namespace {

// The binary runs itself again under umockdev's preload, as umockdev-wrapper would start it, so that ctest and
// a developer can start it directly. A sanitizer runtime then no longer comes first in the library order, which
// ASan would refuse.
__attribute__((constructor)) void run_under_umockdev() {
  const char* preload = std::getenv("LD_PRELOAD");
  if (std::getenv("ORVEK_UMOCKDEV_STARTED") || (preload && std::strstr(preload, "libumockdev-preload"))) return;
  const std::string with = std::string("libumockdev-preload.so.0") + (preload && *preload ? ":" : "") + (preload ? preload : "");
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string asan_with = std::string(asan && *asan ? asan : "") + (asan && *asan ? ":" : "") + "verify_asan_link_order=0";
  setenv("LD_PRELOAD", with.c_str(), 1);
  setenv("ASAN_OPTIONS", asan_with.c_str(), 1);
  setenv("ORVEK_UMOCKDEV_STARTED", "1", 1);
  std::string cmdline;
  {
    std::FILE* f = std::fopen("/proc/self/cmdline", "rb");
    if (!f) return;
    char buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) cmdline.append(buf, n);
    std::fclose(f);
  }
  std::vector<char*> argv;
  for (std::size_t at = 0; at < cmdline.size(); at = cmdline.find('\0', at) + 1) argv.push_back(cmdline.data() + at);
  argv.push_back(nullptr);
  execv("/proc/self/exe", argv.data());
  // Could not: the tests then say that they need the preload.
}

std::string devnode(const FakedDongle& d) { return fmt::format("/dev/bus/usb/{:03}/{:03}", d.bus, d.address); }

}  // namespace

std::vector<std::uint8_t> dongle_descriptors(const FakedDongle& d) {
  auto lo = [](unsigned v) { return static_cast<std::uint8_t>(v & 0xff); };
  auto hi = [](unsigned v) { return static_cast<std::uint8_t>(v >> 8); };
  return {
      // device: USB 2.0, 64-byte EP0, texts at 1, 2 and 3, one configuration
      18, 1, 0x00, 0x02, 0, 0, 0, 64, lo(d.vendor_id), hi(d.vendor_id), lo(d.product_id), hi(d.product_id), 0x00,
      0x01, 1, 2, 3, 1,
      // configuration 1: one interface, bus powered, 500 mA
      9, 2, 25, 0, 1, 1, 0, 0x80, 250,
      // interface 0, vendor class, one endpoint
      9, 4, 0, 0, 1, 0xff, 0xff, 0xff, 0,
      // endpoint 0x81, bulk, 512 bytes
      7, 5, 0x81, 0x02, 0x00, 0x02, 0};
}

Testbed::Testbed() : bed_(umockdev_testbed_new()) {
  if (!umockdev_in_mock_environment()) throw std::runtime_error("not running under umockdev-wrapper");
}

Testbed::~Testbed() {
  chips_.clear();
  g_object_unref(bed_);
}

std::string Testbed::add(const FakedDongle& d) {
  // umockdev's record format: the sysfs path, the device node (made only this way), udev properties, and the
  // attributes as the kernel writes them, ending in a newline.
  const std::string path = fmt::format("/devices/pci0000:00/usb{}/{}-{}", d.bus, d.bus, d.address);
  std::string rec = fmt::format("P: {}\nN: bus/usb/{:03}/{:03}\nE: DEVNAME={}\nE: DEVTYPE=usb_device\nE: SUBSYSTEM=usb\n"
                                "E: BUSNUM={:03}\nE: DEVNUM={:03}\n",
                                path, d.bus, d.address, devnode(d), d.bus, d.address);
  auto attr = [&](std::string_view name, const std::string& value) {
    rec += fmt::format("A: {}={}\\n\n", name, value);
  };
  attr("idVendor", fmt::format("{:04x}", d.vendor_id));
  attr("idProduct", fmt::format("{:04x}", d.product_id));
  attr("busnum", fmt::format("{}", d.bus));
  attr("devnum", fmt::format("{}", d.address));
  attr("speed", "480");
  attr("bConfigurationValue", "1");
  attr("bNumConfigurations", "1");
  if (d.manufacturer) attr("manufacturer", *d.manufacturer);
  if (d.product) attr("product", *d.product);
  if (d.serial) attr("serial", *d.serial);
  rec += "H: descriptors=";
  for (std::uint8_t b : dongle_descriptors(d)) rec += fmt::format("{:02X}", b);
  rec += "\n";
  GError* err = nullptr;
  if (!umockdev_testbed_add_from_string(bed_, rec.c_str(), &err)) {
    std::string text = err ? err->message : "add_from_string failed";
    if (err) g_error_free(err);
    throw std::runtime_error(text);
  }
  return "/sys" + path;
}

UsbfsChip& Testbed::attach(const FakedDongle& d, std::shared_ptr<fake::FakeRtl2832> chip) {
  chips_.push_back(std::make_unique<UsbfsChip>(bed_, devnode(d), std::move(chip)));
  return *chips_.back();
}

}  // namespace orvek::rtlsdr::testing
