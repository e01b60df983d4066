#pragma once
// SoapySDR devices as a whole: enumerating them, finding a configured device in the enumeration, the claims that
// keep any device from being opened twice (or opened while its capabilities are being queried), the arguments a
// device is made from, making it, and the capabilities last seen of every device. Each process-wide structure
// has its own lock, held only to search or change it and never across a SoapySDR call.

#include <chrono>
#include <condition_variable>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sdr/soapy/ffi.h"
#include "sdr/soapy_caps.h"
#include "sdr/source.h"

namespace orvek::sdr {

// ---- enumeration ----

// SoapySDRDevice_enumerate with no arguments, one map per device (a null key or value an empty text, a repeated
// key keeping its last value). A null list is the error "SoapySDR: 列挙に失敗した: …" when the library says why,
// else no device.
IoResult<std::vector<SoapyArgs>> soapy_enumerate(const SoapyEntryPoints& entries);

// The last filtered enumeration; written by open_soapy_device and by the device listing.
struct SoapyEnumCache {
  std::mutex mutex;
  std::vector<SoapyArgs> entries;
};
SoapyEnumCache& soapy_enum_cache();

// Drops the entries of the drivers "null" and "audio" (entries without a driver stay).
std::vector<SoapyArgs> filter_soapy_devices(std::vector<SoapyArgs> entries);

// The enumerated arguments of the configured device, found in the cache or else in a fresh enumeration (which
// then replaces the cache): the first entry whose "driver" is `driver` and whose identity (soapy_args_text of its
// own serial and itself) equals soapy_args_text(serial, args). Not found: "SoapySDR の列挙に無いデバイスは開けない
// （driver={driver}）". Opens nothing.
IoResult<SoapyArgs> open_soapy_device(const SoapyEntryPoints& entries, std::string_view driver,
                                      std::string_view serial, const SoapyArgs& args, SoapyEnumCache& cache);
IoResult<SoapyArgs> open_soapy_device(const SoapyEntryPoints& entries, std::string_view driver,
                                      std::string_view serial, const SoapyArgs& args);

// ---- claims ----

enum class SoapyBusy : std::uint8_t {
  AlreadyOpen,      // a source holds the device
  QueryInProgress,  // a capability query held it for the whole waiting time
};
std::string_view to_string(SoapyBusy busy);

inline constexpr std::chrono::seconds kSoapyClaimWait{5};

// Time and waiting for the claims, as a seam: the real clock and condition variable in the program, a scripted
// one in tests.
class SoapyClaimClock {
 public:
  virtual ~SoapyClaimClock() = default;
  virtual std::chrono::steady_clock::time_point now() const = 0;
  // Waits for a notification of `cv` or `timeout`, with `lock` held on entry and on return.
  virtual void wait(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                    std::chrono::milliseconds timeout) = 0;
};
SoapyClaimClock& real_soapy_claim_clock();

class SoapyClaims;

// A held claim; its end releases the device and wakes every waiter.
class SoapyClaim {
 public:
  SoapyClaim() = default;
  SoapyClaim(SoapyClaims* registry, std::string driver, std::string identity, bool waited)
      : registry_(registry), driver_(std::move(driver)), identity_(std::move(identity)), waited_(waited) {}
  SoapyClaim(SoapyClaim&& other) noexcept { *this = std::move(other); }
  SoapyClaim& operator=(SoapyClaim&& other) noexcept;
  ~SoapyClaim() { release(); }

  const std::string& driver() const { return driver_; }
  const std::string& identity() const { return identity_; }
  bool waited() const { return waited_; }  // another holder had to finish first
  void release();

 private:
  SoapyClaims* registry_ = nullptr;
  std::string driver_, identity_;
  bool waited_ = false;
};

// Which devices are held, by (driver, identity): true while a capability query holds it, false while a source
// streams from it.
class SoapyClaims {
 public:
  // A free key is taken at once; one a source holds fails at once with AlreadyOpen; one a query holds is waited
  // for until kSoapyClaimWait after the call (in whole milliseconds, rounded up), then QueryInProgress.
  std::expected<SoapyClaim, SoapyBusy> claim(std::string_view driver, std::string_view identity, bool querying,
                                             SoapyClaimClock& clock);
  bool held(std::string_view driver, std::string_view identity) const;
  std::size_t size() const;

 private:
  friend class SoapyClaim;
  void release(const std::string& driver, const std::string& identity);

  mutable std::mutex mutex_;
  std::condition_variable released_;
  std::map<std::pair<std::string, std::string>, bool, std::less<>> held_;
};
SoapyClaims& soapy_claims();

// The claim of a configured device (key: driver and soapy_args_text(serial, args)) on the process's registry.
std::expected<SoapyClaim, SoapyBusy> claim_soapy_device(std::string_view driver, std::string_view serial,
                                                        const SoapyArgs& args, bool querying);

// ---- making a device ----

// The arguments SoapySDRDevice_make gets: only "serial" when a serial is configured, else a copy of args; then
// "driver" set to the driver.
SoapyArgs soapy_device_args(std::string_view driver, std::string_view serial, const SoapyArgs& args);

// SoapySDRDevice_make; a NUL byte anywhere refuses before the call, a null device is "SoapySDR:
// デバイスを開くのに失敗した: …".
IoResult<std::unique_ptr<SoapyDeviceOps>> soapy_make_device(const std::shared_ptr<const SoapyEntryPoints>& entries,
                                                            const SoapyArgs& args);

// ---- capabilities ----

// The capabilities last seen of each device, by (driver, identity); a record is replaced, never removed.
struct SoapyCapsCache {
  std::mutex mutex;
  std::map<std::pair<std::string, std::string>, SoapyDeviceCaps> caps;
};
SoapyCapsCache& soapy_caps_cache();

void store_soapy_caps(std::string_view driver, std::string_view serial, const SoapyArgs& args,
                      const SoapyDeviceCaps& caps, SoapyCapsCache& cache);
void store_soapy_caps(std::string_view driver, std::string_view serial, const SoapyArgs& args,
                      const SoapyDeviceCaps& caps);
std::optional<SoapyDeviceCaps> cached_soapy_caps(std::string_view driver, std::string_view serial,
                                                 const SoapyArgs& args);

// The driver's bias-tee setting for write_setting: "biastee" for "airspy" and "rtlsdr", "bias_tx" for "hackrf"
// (exactly these names), none for any other.
std::optional<std::string_view> soapy_bias_tee_setting(std::string_view driver);

std::vector<SoapyGainElement> clone_gain_elements(const std::vector<SoapyGainElement>& elements);

}  // namespace orvek::sdr
