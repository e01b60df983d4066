/*
 * Builds the list of attached receivers from four separate listings, and answers what one SoapySDR
 * device can do. Each listing fills a partial result through the seams; the parts are joined in a
 * fixed order, uniqueness is then worked out, and the summary is logged if it changed. The
 * SoapySDR listing also leaves its filtered entries in a shared cache. A capability query resolves
 * the device, claims it, opens it and stores the answer, and once the library is loaded a failing
 * step falls back to a stored record. The writers near the end turn both results into JSON.
 */
#include "sdr/device.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/json/write.h"
#include "base/log.h"
#include "base/unicode.h"
#include "rtlsdr_driver/known_devices.h"
#include "rtlsdr_driver/platform/libusb_backend.h"
#include "sdr/airspy/ffi.h"
#include "sdr/soapy/ffi.h"
#include "sdr/soapy/registry.h"

namespace orvek::sdr {
namespace {

// The mutex is held across the comparison, the log call and the update, so two listings that
// finish together with the same summary log it once.
struct LastSummary {
  std::mutex mutex;
  std::optional<std::string> text;
};
LastSummary& last_summary() {
  // Allocated once and never deleted, so it stays usable by code that still runs while static
  // objects are being destroyed.
  static LastSummary* s = new LastSummary();
  return *s;
}

// The what() of whatever a kind's listing threw.
std::string thrown_text() {
  // Rethrows the exception being handled, so this may be called only from within a catch block;
  // with no active exception a bare throw ends the program.
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "不明な例外";
  }
}

// The kernel hands over a device's texts as the device sent them, valid UTF-8 or not; the listing is JSON.
std::optional<std::string> system_text(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return utf8_lossy(*text);
}

std::string native_label(const std::optional<std::string>& product, std::string_view fallback,
                         std::string_view serial) {
  // Must stay a named local: the view chosen in the next statement points into it until the text
  // is formatted.
  const std::optional<std::string> name = system_text(product);
  return fmt::format("{} (serial={}) (native)", name && !name->empty() ? std::string_view(*name) : fallback,
                     serial);
}

void list_rtlsdr(const DeviceListingSeams& seams, DeviceListing& out) {
  auto listed = seams.usb_devices();
  if (!listed) {
    out.errors.push_back(fmt::format("rtlsdr: {}", listed.error().message));
    return;
  }
  for (const rtlsdr::usb::DeviceInfo& d : *listed) {
    if (!rtlsdr::is_known_rtl_device(d.vendor_id, d.product_id)) continue;
    ListedDevice dev;
    dev.driver = DeviceDriver::rtlsdr;
    // A missing serial becomes empty. Two dongles without one then share an identity, and
    // mark_unique marks both as not unique.
    dev.serial = system_text(d.serial).value_or("");
    dev.label = native_label(d.product, "RTL-SDR", dev.serial);
    out.devices.push_back(std::move(dev));
  }
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Exactly 32 hexadecimal digits once trimmed, in lowercase; empty for anything else.
std::string hackrf_listed_serial(const std::optional<std::string>& text) {
  if (!text) return "";
  std::string_view s = *text;
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  if (s.size() != 32) return "";
  std::string out;
  out.reserve(32);
  for (char c : s) {
    if (c >= '0' && c <= '9') {
      out += c;
    } else if (c >= 'a' && c <= 'f') {
      out += c;
    } else if (c >= 'A' && c <= 'F') {
      // Shifts the letter by its distance from 'A': 'C' is 2 past it and becomes 'c'. One serial
      // reported in either case thus gives one identity.
      out += static_cast<char>(c - 'A' + 'a');
    } else {
      return "";
    }
  }
  return out;
}

std::optional<std::string_view> hackrf_board(std::uint16_t vendor_id, std::uint16_t product_id) {
  // A product id has meaning only within its vendor, so the vendor is checked first. The name
  // returned serves as the label when the device sends no product text.
  if (vendor_id != 0x1d50) return std::nullopt;
  switch (product_id) {
    case 0x604b: return "HackRF Jawbreaker";
    case 0x6089: return "HackRF One / HackRF Pro";
    case 0xcc15: return "rad1o";
    default: return std::nullopt;
  }
}

void list_hackrf(const DeviceListingSeams& seams, DeviceListing& out) {
  // Asks the seam again instead of sharing the RTL-SDR result, so a lasting USB failure appears
  // twice in the errors, once under each kind.
  auto listed = seams.usb_devices();
  if (!listed) {
    out.errors.push_back(fmt::format("hackrf: {}", listed.error().message));
    return;
  }
  for (const rtlsdr::usb::DeviceInfo& d : *listed) {
    const auto board = hackrf_board(d.vendor_id, d.product_id);
    if (!board) continue;
    ListedDevice dev;
    dev.driver = DeviceDriver::hackrf;
    dev.serial = hackrf_listed_serial(d.serial);
    // The label shows at most the last 8 digits, while `dev.serial` keeps all 32 for the identity.
    // The view points into `dev.serial`, which must not change before the label is built.
    const std::string_view tail =
        dev.serial.size() > 8 ? std::string_view(dev.serial).substr(dev.serial.size() - 8) : dev.serial;
    dev.label = native_label(d.product, *board, tail);
    out.devices.push_back(std::move(dev));
  }
}

void list_airspy(const DeviceListingSeams& seams, DeviceListing& out) {
  auto lib = seams.airspy();
  if (!lib) {
    // A library that is not found is passed over silently, unless the override is set. Every other
    // load error is reported either way.
    if (lib.error().kind == IoErrorKind::not_found && !seams.airspy_override_set()) return;
    out.errors.push_back(fmt::format("airspy: {}", lib.error().display()));
    return;
  }
  const AirspyLib& a = **lib;
  // The null buffer asks only for the number of devices; the second call below fetches the
  // serials.
  const int n = a.airspy_list_devices(nullptr, 0);
  if (n < 0) {
    out.errors.push_back(fmt::format("airspy: {}", airspy_check(a.airspy_error_name, "列挙", n).error().display()));
    return;
  }
  std::vector<std::uint64_t> serials(static_cast<std::size_t>(n), 0);
  if (n > 0) {
    const int got = a.airspy_list_devices(serials.data(), n);
    if (got < 0) {
      out.errors.push_back(
          fmt::format("airspy: {}", airspy_check(a.airspy_error_name, "列挙", got).error().display()));
      return;
    }
    // Devices can go away between the two calls. With n = 3 and got = 2 the last slot still holds
    // its initial 0, and without the cut it would be listed as a receiver with serial
    // 0000000000000000.
    if (got < n) serials.resize(static_cast<std::size_t>(got));
  }
  // A device this program streams from is not offered again by the library, yet it is attached.
  for (std::uint64_t s : seams.open_airspy()) serials.push_back(s);
  // std::unique drops only neighbouring duplicates, so the sort has to come first. Library serials
  // {9, 5} plus an open 9 become 5, 5... no repeat of 9 remains: the result is 5, 9.
  std::sort(serials.begin(), serials.end());
  serials.erase(std::unique(serials.begin(), serials.end()), serials.end());
  for (std::uint64_t s : serials) {
    ListedDevice dev;
    dev.driver = DeviceDriver::airspy;
    dev.serial = fmt::format("{:016x}", s);
    dev.label = fmt::format("Airspy R2 / Mini (serial={}) (native)", dev.serial);
    out.devices.push_back(std::move(dev));
  }
}

std::string value_or_empty(const SoapyArgs& args, const char* key) {
  const auto it = args.find(key);
  return it == args.end() ? std::string() : it->second;
}

void list_soapy(const DeviceListingSeams& seams, DeviceListing& out) {
  auto lib = seams.soapy();
  if (!lib) {
    // Only the Failed kind is reported; for any other load error the listing stays empty without
    // an error.
    if (const auto* f = std::get_if<SoapyLoadError::Failed>(&lib.error().kind))
      out.errors.push_back(fmt::format("soapy: {}", f->message));
    return;
  }
  auto entries = soapy_enumerate(*(*lib)->entries);
  if (!entries) {
    out.errors.push_back(fmt::format("soapy: {}", entries.error().display()));
    return;
  }
  std::vector<SoapyArgs> kept = filter_soapy_devices(std::move(*entries));
  {
    SoapyEnumCache& cache = soapy_enum_cache();
    std::lock_guard lock(cache.mutex);
    // Copied before the loop below moves the entries away, and the inner scope releases the lock
    // before that loop runs. A successful but empty enumeration clears the cache, whereas a failed
    // one has already returned and leaves the old entries in place.
    cache.entries = kept;
  }
  for (SoapyArgs& entry : kept) {
    ListedDevice dev;
    dev.driver = DeviceDriver::soapy;
    dev.serial = value_or_empty(entry, "serial");
    const std::string driver = value_or_empty(entry, "driver");
    const std::string label = value_or_empty(entry, "label");
    dev.label = fmt::format("{} (SoapySDR)", label.empty() ? driver : label);
    dev.soapy_driver = driver;
    // Has to come after the lookups above, because it empties the entry they read.
    dev.args = std::move(entry);
    out.devices.push_back(std::move(dev));
  }
}

// The key that mark_unique compares within one driver kind. For SoapySDR the driver name is part
// of it, so equal serials under two SoapySDR drivers do not count as duplicates.
std::string identity(const ListedDevice& d) {
  if (d.driver != DeviceDriver::soapy) return d.serial;
  return fmt::format("{}\n{}", d.soapy_driver.value_or(""), soapy_args_text(d.serial, d.args));
}

// Compares each device with all the others, with `ids` matching `devices` by index. Identities A,
// A, B within one kind give false, false, true: both holders of a shared identity are marked, not
// just the later one.
void mark_unique(DeviceListing& listing) {
  std::vector<std::string> ids;
  ids.reserve(listing.devices.size());
  for (const ListedDevice& d : listing.devices) ids.push_back(identity(d));
  for (std::size_t i = 0; i < listing.devices.size(); ++i) {
    bool unique = true;
    for (std::size_t j = 0; j < listing.devices.size() && unique; ++j)
      if (j != i && listing.devices[j].driver == listing.devices[i].driver && ids[j] == ids[i]) unique = false;
    listing.devices[i].unique = unique;
  }
}

void log_summary(const DeviceListing& listing) {
  std::string summary = describe_devices(listing);
  LastSummary& last = last_summary();
  std::lock_guard lock(last.mutex);
  // An empty optional equals no string, so the first listing is logged even when nothing is
  // attached.
  if (last.text == summary) return;
  if (listing.errors.empty()) {
    log::info(kDeviceLogTarget, "{}", summary);
  } else {
    log::warn(kDeviceLogTarget, "{}", summary);
  }
  last.text = std::move(summary);
}

IoError busy_without_record() {
  return IoError{IoErrorKind::resource_busy, "このデバイスは使用中で、能力をまだ読めていない"};
}

}  // namespace

DeviceListingSeams system_listing_seams() {
  DeviceListingSeams s;
  s.usb_devices = [] {
    // The backend lives for this one call, so each USB listing takes a fresh look at the bus.
    rtlsdr::platform::LibusbBackend usb;
    return usb.list_devices();
  };
  s.airspy = [] { return airspy_library(); };
  // Tests only for presence, so a variable that exists with an empty value counts as set.
  s.airspy_override_set = [] { return std::getenv(kAirspyLibEnv) != nullptr; };
  s.open_airspy = [] { return open_airspy_serials().snapshot(); };
  s.soapy = [] { return soapy_library(); };
  return s;
}

DeviceListing enumerate_devices() { return enumerate_devices(system_listing_seams()); }

DeviceListing enumerate_devices(const DeviceListingSeams& seams) {
  DeviceListing listing;
  // The table order is the order of the output. The name is used only for the text of a thrown
  // exception, as each listing prefixes its own errors.
  const std::pair<const char*, void (*)(const DeviceListingSeams&, DeviceListing&)> kinds[] = {
      {"rtlsdr", list_rtlsdr}, {"hackrf", list_hackrf}, {"airspy", list_airspy}, {"soapy", list_soapy}};
  for (const auto& [name, list] : kinds) {
    // A kind that throws keeps whatever it had listed out of the result, as a failed listing would.
    DeviceListing part;
    try {
      list(seams, part);
    } catch (...) {
      part = DeviceListing{};
      part.errors.push_back(fmt::format("{}: {}", name, thrown_text()));
    }
    std::move(part.devices.begin(), part.devices.end(), std::back_inserter(listing.devices));
    std::move(part.errors.begin(), part.errors.end(), std::back_inserter(listing.errors));
  }
  mark_unique(listing);
  log_summary(listing);
  return listing;
}

// Built from labels and errors alone, so a change only in `unique` or `args` does not make
// log_summary log again.
std::string describe_devices(const DeviceListing& listing) {
  std::string devices;
  for (const ListedDevice& d : listing.devices) {
    if (!devices.empty()) devices += ", ";
    devices += d.label;
  }
  if (devices.empty()) devices = "なし";
  if (listing.errors.empty()) return fmt::format("デバイス: {}", devices);
  return fmt::format("デバイス: {} / 列挙の失敗: {}", devices, fmt::join(listing.errors, " / "));
}

IoResult<SoapyDeviceCaps> device_capabilities(const std::string& driver, const std::string& serial,
                                              const SoapyArgs& args) {
  return device_capabilities(driver, serial, args, [] { return soapy_library(); });
}

IoResult<SoapyDeviceCaps> device_capabilities(const std::string& driver, const std::string& serial,
                                              const SoapyArgs& args, const SoapyLibrarySource& library) {
  auto loaded = library();
  // The one failure that is returned without looking for a cached record.
  if (!loaded) return std::unexpected(soapy_load_io_error(loaded.error()));
  const SoapyLib& lib = **loaded;

  auto enumerated = open_soapy_device(*lib.entries, driver, serial, args);
  if (!enumerated) {
    // No resolved arguments exist here, so the lookup uses the caller's own.
    if (auto cached = cached_soapy_caps(driver, serial, args)) return std::move(*cached);
    return std::unexpected(std::move(enumerated.error()));
  }
  // The resolved arguments. The claim, the later cache lookups, the opening and the store all use
  // this same set, so a stored record is found again under the key it was written with.
  const SoapyArgs& m = *enumerated;

  auto claim = claim_soapy_device(driver, serial, m, true);
  if (!claim) {
    if (auto cached = cached_soapy_caps(driver, serial, m)) return std::move(*cached);
    return std::unexpected(busy_without_record());
  }
  // The claim ends when it goes out of scope, after the device below is closed, on every path.
  if (claim->waited()) {
    // Whoever held the claim may have stored a record in the meantime, which saves opening the
    // device. Without one the query goes on as usual.
    if (auto cached = cached_soapy_caps(driver, serial, m)) return std::move(*cached);
  }

  // Being a lambda, it closes the device on each return, since `ops` is local to it, while the
  // claim is still held. It also brings all query errors to the single fallback below.
  auto query = [&]() -> IoResult<SoapyDeviceCaps> {
    auto made = soapy_make_device(lib.entries, soapy_device_args(driver, serial, m));
    if (!made) return std::unexpected(std::move(made.error()));
    std::unique_ptr<SoapyDeviceOps> ops = std::move(*made);
    auto gains = ops->gain_elements();
    if (!gains) return std::unexpected(std::move(gains.error()));
    SoapyDeviceCaps caps;
    caps.gains = std::move(*gains);
    caps.has_agc = ops->has_gain_mode();
    auto ranges = ops->sample_rate_ranges();
    if (!ranges) return std::unexpected(std::move(ranges.error()));
    for (const RateRange& r : *ranges) caps.rate_ranges.push_back({r.min, r.max});
    // Decided from the driver name alone; the open device is not asked.
    caps.bias_t = soapy_bias_tee_setting(driver).has_value();
    return caps;
  };
  auto caps = query();
  if (!caps) {
    if (auto cached = cached_soapy_caps(driver, serial, m)) return std::move(*cached);
    return caps;
  }
  // Only a complete answer is stored, so a query that fails midway cannot replace an earlier
  // record.
  store_soapy_caps(driver, serial, m, *caps);
  return caps;
}

// Writes the same keys for every kind: a device that is not SoapySDR gets a null `soapy_driver`
// and an empty `args` object.
void write_listed_device(json::Writer& w, const ListedDevice& d) {
  w.begin_object();
  w.key("driver");
  w.string(to_string(d.driver));
  w.key("serial");
  w.string(d.serial);
  w.key("label");
  w.string(d.label);
  w.key("unique");
  w.boolean(d.unique);
  w.key("soapy_driver");
  if (d.soapy_driver) {
    w.string(*d.soapy_driver);
  } else {
    w.null();
  }
  w.key("args");
  w.begin_object();
  for (const auto& [k, v] : d.args) {
    w.key(k);
    w.string(v);
  }
  w.end_object();
  w.end_object();
}

// Both arrays are written even when empty, so a listing that found nothing and failed nowhere is
// {"devices":[],"errors":[]}.
void write_device_listing(json::Writer& w, const DeviceListing& listing) {
  w.begin_object();
  w.key("devices");
  w.begin_array();
  for (const ListedDevice& d : listing.devices) write_listed_device(w, d);
  w.end_array();
  w.key("errors");
  w.begin_array();
  for (const std::string& e : listing.errors) w.string(e);
  w.end_array();
  w.end_object();
}

void write_soapy_caps(json::Writer& w, const SoapyDeviceCaps& caps) {
  w.begin_object();
  w.key("gains");
  w.begin_array();
  for (const SoapyGainElement& g : caps.gains) {
    w.begin_object();
    w.key("name");
    w.string(g.name);
    w.key("min_db");
    w.f64(g.min_db);
    w.key("max_db");
    w.f64(g.max_db);
    w.key("step_db");
    w.f64(g.step_db);
    w.end_object();
  }
  w.end_array();
  w.key("has_agc");
  w.boolean(caps.has_agc);
  w.key("rate_ranges");
  w.begin_array();
  // Each range becomes a two-element array, lower bound first, in the order the device reported
  // them.
  for (const auto& [lo, hi] : caps.rate_ranges) {
    w.begin_array();
    w.f64(lo);
    w.f64(hi);
    w.end_array();
  }
  w.end_array();
  w.key("bias_t");
  w.boolean(caps.bias_t);
  w.end_object();
}

std::string device_listing_json(const DeviceListing& listing) {
  std::string out;
  json::Writer w(out);
  write_device_listing(w, listing);
  return out;
}

std::string soapy_caps_json(const SoapyDeviceCaps& caps) {
  std::string out;
  json::Writer w(out);
  write_soapy_caps(w, caps);
  return out;
}

void forget_listing_summary() {
  LastSummary& last = last_summary();
  std::lock_guard lock(last.mutex);
  // Resetting the optional, rather than storing an empty text, makes the comparison in log_summary
  // fail for whatever summary comes next.
  last.text.reset();
}

}  // namespace orvek::sdr
