#pragma once
// The usbfs side of a faked dongle: answers the ioctls the real libusb makes on the device node with the chip
// model (control URBs) and its bulk endpoint (bulk URBs). URBs complete into the memory umockdev resolved for
// them and are handed back by REAPURB/REAPURBNDELAY in completion order; DISCARDURB cancels a waiting one.

#include <umockdev.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "rtlsdr_driver/fake/fake_rtl2832.h"

namespace orvek::rtlsdr::testing {

class UsbfsChip {
 public:
  UsbfsChip(UMockdevTestbed* bed, std::string devnode, std::shared_ptr<fake::FakeRtl2832> chip);
  ~UsbfsChip();
  UsbfsChip(const UsbfsChip&) = delete;
  UsbfsChip& operator=(const UsbfsChip&) = delete;

  fake::FakeRtl2832& chip() { return *chip_; }
  // Interfaces claimed now.
  std::set<unsigned> claimed() const;
  // How often each ioctl was asked for, by name ("SUBMITURB", "DISCONNECT_CLAIM", ...; unknown ones as "other").
  std::map<std::string, int> counts() const;
  // URBs submitted and not yet reaped.
  std::size_t outstanding() const;

  struct Urb;

 private:
  static gboolean on_ioctl(UMockdevIoctlBase* handler, UMockdevIoctlClient* client, gpointer self);
  void handle(UMockdevIoctlClient* client);
  void submit(UMockdevIoctlClient* client);
  void reap(UMockdevIoctlClient* client, bool wait);
  void discard(UMockdevIoctlClient* client);
  void finish(const std::shared_ptr<Urb>& urb, int status, int actual);

  UMockdevTestbed* bed_;
  std::string devnode_;
  std::shared_ptr<fake::FakeRtl2832> chip_;
  UMockdevIoctlBase* handler_;

  mutable std::mutex mutex_;
  std::set<unsigned> claimed_;
  std::map<std::string, int> counts_;
  std::map<gulong, std::shared_ptr<Urb>> waiting_;  // bulk URBs by their address in the client
  std::deque<std::shared_ptr<Urb>> done_;           // completed, not yet reaped
  UMockdevIoctlClient* blocked_reap_ = nullptr;     // a REAPURB waiting for a completion
};

}  // namespace orvek::rtlsdr::testing
