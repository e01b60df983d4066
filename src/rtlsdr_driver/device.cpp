#include "rtlsdr_driver/device.h"

namespace orvek::rtlsdr {

RtlSdrDevice::RtlSdrDevice(std::shared_ptr<usb::Device> d, std::shared_ptr<usb::Interface> i)
    : DeviceHandle(std::move(d), std::move(i)), tuner(std::make_unique<NoTuner>()) {}

}  // namespace orvek::rtlsdr
