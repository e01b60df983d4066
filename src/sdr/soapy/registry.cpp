/*
 * Finds SoapySDR devices, guards them against being used twice, opens them and remembers their
 * capabilities. A device is identified by its driver and the text from soapy_args_text, and the
 * claims and the capability cache are both keyed by that pair. open_soapy_device resolves a
 * request to an enumerated entry, soapy_make_device turns arguments into a live device, and a
 * SoapyClaim holds the device's place until it is released. The process-wide caches and the claim
 * registry are each guarded by their own mutex and are never destroyed, so threads still running
 * at exit can use them.
 */
#include "sdr/soapy/registry.h"

#include <fmt/format.h>

#include <algorithm>

namespace orvek::sdr {
namespace {

// Covers a null array as well as a null text; both read as empty.
std::string entry_text(const char* const* texts, std::size_t i) {
  return texts != nullptr ? soapy_text(texts[i]) : std::string();
}

// An entry matches when its driver is equal and its own identity text equals the one asked for.
// Without serial or uri the whole entry is compared, so {driver=x, index=0} is found by
// "driver=x,index=0" but not by "index=0". The result points into the given vector.
const SoapyArgs* find_entry(const std::vector<SoapyArgs>& entries, std::string_view driver,
                            const std::string& identity) {
  if (driver.empty()) return nullptr;
  for (const SoapyArgs& e : entries) {
    const auto d = e.find("driver");
    if (d == e.end() || d->second != driver) continue;
    const auto s = e.find("serial");
    if (soapy_args_text(s != e.end() ? std::string_view(s->second) : std::string_view(), e) == identity) return &e;
  }
  return nullptr;
}

// The steady clock does not jump when the system time is set, so a claim's deadline holds. Waiting
// goes through the clock too, so that another implementation can control both.
class RealClaimClock final : public SoapyClaimClock {
 public:
  std::chrono::steady_clock::time_point now() const override { return std::chrono::steady_clock::now(); }
  void wait(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
            std::chrono::milliseconds timeout) override {
    cv.wait_for(lock, timeout);
  }
};

}  // namespace

// ---- enumeration ----

IoResult<std::vector<SoapyArgs>> soapy_enumerate(const SoapyEntryPoints& entries) {
  const SoapyKwargs none;
  std::size_t n = 0;
  SoapySDRKwargs* list = entries.enumerate(none.get(), &n);
  // Null stands for both a failure and an empty list; the last-error text decides which.
  if (list == nullptr) {
    if (!soapy_text(entries.lastError()).empty()) return std::unexpected(soapy_error(entries, "列挙"));
    return std::vector<SoapyArgs>{};
  }
  std::vector<SoapyArgs> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    SoapyArgs args;
    // Should a key occur twice in one record, the last value wins.
    for (std::size_t k = 0; k < list[i].size; ++k)
      args.insert_or_assign(entry_text(list[i].keys, k), entry_text(list[i].vals, k));
    out.push_back(std::move(args));
  }
  // Releases the records and their texts in one go, which is possible because everything was
  // copied into out.
  entries.KwargsList_clear(list, n);
  return out;
}

SoapyEnumCache& soapy_enum_cache() {
  static auto* cache = new SoapyEnumCache();
  return *cache;
}

// Drops the entries of the "null" and "audio" drivers; an entry with no driver key stays.
std::vector<SoapyArgs> filter_soapy_devices(std::vector<SoapyArgs> entries) {
  std::erase_if(entries, [](const SoapyArgs& e) {
    const auto d = e.find("driver");
    return d != e.end() && (d->second == "null" || d->second == "audio");
  });
  return entries;
}

// Answers from the cache when it can, else enumerates once and replaces the cache. Only an entry
// SoapySDR itself listed is returned, never the caller's own arguments.
IoResult<SoapyArgs> open_soapy_device(const SoapyEntryPoints& entries, std::string_view driver,
                                      std::string_view serial, const SoapyArgs& args, SoapyEnumCache& cache) {
  const std::string identity = soapy_args_text(serial, args);
  {
    std::lock_guard lock(cache.mutex);
    // The entry is copied while the lock is held, since the pointer leads into a vector that
    // another thread may replace.
    if (const SoapyArgs* e = find_entry(cache.entries, driver, identity)) return *e;
  }
  // Enumerating can take a while: the cache stays free meanwhile.
  auto fresh = soapy_enumerate(entries);
  // A failed enumeration leaves the earlier cache contents untouched.
  if (!fresh) return std::unexpected(std::move(fresh.error()));
  std::vector<SoapyArgs> listed = filter_soapy_devices(std::move(*fresh));
  std::optional<SoapyArgs> found;
  // Copied before the list moves into the cache: afterwards the pointer would lead into shared
  // data without the lock.
  if (const SoapyArgs* e = find_entry(listed, driver, identity)) found = *e;
  {
    std::lock_guard lock(cache.mutex);
    // The whole list is replaced even if the device was not found, so devices that have gone also
    // leave the cache. If two threads enumerate at once, the later store stands.
    cache.entries = std::move(listed);
  }
  if (found) return std::move(*found);
  return std::unexpected(
      IoError{IoErrorKind::not_found, fmt::format("SoapySDR の列挙に無いデバイスは開けない（driver={}）", driver)});
}

IoResult<SoapyArgs> open_soapy_device(const SoapyEntryPoints& entries, std::string_view driver,
                                      std::string_view serial, const SoapyArgs& args) {
  return open_soapy_device(entries, driver, serial, args, soapy_enum_cache());
}

// ---- claims ----

std::string_view to_string(SoapyBusy busy) {
  switch (busy) {
    case SoapyBusy::AlreadyOpen: return "AlreadyOpen";
    case SoapyBusy::QueryInProgress: return "QueryInProgress";
  }
  return "?";
}

SoapyClaimClock& real_soapy_claim_clock() {
  static auto* clock = new RealClaimClock();
  return *clock;
}

// Gives up the claim held so far before taking over the other one. Without the self check,
// assigning a claim to itself would release it.
SoapyClaim& SoapyClaim::operator=(SoapyClaim&& other) noexcept {
  if (this != &other) {
    release();
    registry_ = std::exchange(other.registry_, nullptr);
    driver_ = std::move(other.driver_);
    identity_ = std::move(other.identity_);
    waited_ = other.waited_;
  }
  return *this;
}

void SoapyClaim::release() {
  // The exchange empties registry_ first, so a second release, or one on a moved-from claim, does
  // nothing.
  if (auto* r = std::exchange(registry_, nullptr)) r->release(driver_, identity_);
}

// An open device refuses at once, while a query in progress is waited for, as it is expected to
// end soon. The stored bool records which of the two holds the place.
std::expected<SoapyClaim, SoapyBusy> SoapyClaims::claim(std::string_view driver, std::string_view identity,
                                                        bool querying, SoapyClaimClock& clock) {
  // One deadline covers all rounds of the loop, so repeated wake-ups cannot stretch the wait.
  const auto deadline = clock.now() + kSoapyClaimWait;
  auto key = std::make_pair(std::string(driver), std::string(identity));
  bool waited = false;
  std::unique_lock lock(mutex_);
  for (;;) {
    const auto it = held_.find(key);
    if (it == held_.end()) {
      // The key is copied into the map here because the next line moves its parts into the claim.
      held_.emplace(key, querying);
      return SoapyClaim(this, std::move(key.first), std::move(key.second), waited);
    }
    if (!it->second) return std::unexpected(SoapyBusy::AlreadyOpen);
    const auto now = clock.now();
    if (now >= deadline) return std::unexpected(SoapyBusy::QueryInProgress);
    waited = true;
    // Rounded up, since 0.4 ms left would otherwise become a wait of 0 ms and spin until the
    // deadline. The loop looks the key up again after each wake-up, so spurious ones do no harm.
    clock.wait(released_, lock, std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
  }
}

void SoapyClaims::release(const std::string& driver, const std::string& identity) {
  {
    std::lock_guard lock(mutex_);
    held_.erase(std::make_pair(driver, identity));
  }
  // All waiters are woken because they may wait for different devices; notifying just one could
  // wake the wrong one. The mutex is already free, so they need not block on it again.
  released_.notify_all();
}

// A snapshot: the answer may be out of date once the lock is gone, so use claim to take a device.
bool SoapyClaims::held(std::string_view driver, std::string_view identity) const {
  std::lock_guard lock(mutex_);
  return held_.contains(std::make_pair(std::string(driver), std::string(identity)));
}

std::size_t SoapyClaims::size() const {
  std::lock_guard lock(mutex_);
  return held_.size();
}

SoapyClaims& soapy_claims() {
  static auto* claims = new SoapyClaims();
  return *claims;
}

std::expected<SoapyClaim, SoapyBusy> claim_soapy_device(std::string_view driver, std::string_view serial,
                                                        const SoapyArgs& args, bool querying) {
  return soapy_claims().claim(driver, soapy_args_text(serial, args), querying, real_soapy_claim_clock());
}

// ---- making a device ----

SoapyArgs soapy_device_args(std::string_view driver, std::string_view serial, const SoapyArgs& args) {
  SoapyArgs out;
  if (!serial.empty()) {
    out.emplace("serial", std::string(serial));
  } else {
    out = args;
  }
  out.insert_or_assign("driver", std::string(driver));
  return out;
}

IoResult<std::unique_ptr<SoapyDeviceOps>> soapy_make_device(const std::shared_ptr<const SoapyEntryPoints>& entries,
                                                            const SoapyArgs& args) {
  // The record owns the texts that make reads, so it has to live until that call returns.
  auto kwargs = SoapyKwargs::from(args);
  if (!kwargs) return std::unexpected(std::move(kwargs.error()));
  SoapySDRDevice* device = entries->make(kwargs->get());
  if (device == nullptr) return std::unexpected(soapy_error(*entries, "デバイスを開くの"));
  // The device takes a share of the entry points, so its destructor can still call unmake after
  // the caller has dropped its own.
  return std::unique_ptr<SoapyDeviceOps>(std::make_unique<SoapyDevice>(entries, device));
}

// ---- capabilities ----

SoapyCapsCache& soapy_caps_cache() {
  static auto* cache = new SoapyCapsCache();
  return *cache;
}

void store_soapy_caps(std::string_view driver, std::string_view serial, const SoapyArgs& args,
                      const SoapyDeviceCaps& caps, SoapyCapsCache& cache) {
  // The key is built before locking, which keeps the locked part short. A later store for the same
  // device replaces the earlier one.
  auto key = std::make_pair(std::string(driver), soapy_args_text(serial, args));
  std::lock_guard lock(cache.mutex);
  cache.caps.insert_or_assign(std::move(key), caps);
}

void store_soapy_caps(std::string_view driver, std::string_view serial, const SoapyArgs& args,
                      const SoapyDeviceCaps& caps) {
  store_soapy_caps(driver, serial, args, caps, soapy_caps_cache());
}

std::optional<SoapyDeviceCaps> cached_soapy_caps(std::string_view driver, std::string_view serial,
                                                 const SoapyArgs& args) {
  SoapyCapsCache& cache = soapy_caps_cache();
  const auto key = std::make_pair(std::string(driver), soapy_args_text(serial, args));
  std::lock_guard lock(cache.mutex);
  // Returns a copy, so the caller is not affected by a later store.
  if (auto it = cache.caps.find(key); it != cache.caps.end()) return it->second;
  return std::nullopt;
}

// The comparison is exact and case-sensitive; other drivers give nullopt.
std::optional<std::string_view> soapy_bias_tee_setting(std::string_view driver) {
  if (driver == "airspy" || driver == "rtlsdr") return "biastee";
  if (driver == "hackrf") return "bias_tx";
  return std::nullopt;
}

std::vector<SoapyGainElement> clone_gain_elements(const std::vector<SoapyGainElement>& elements) {
  return elements;
}

}  // namespace orvek::sdr
