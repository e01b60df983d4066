// A stand-in libairspy for the tests: the same C interface as the binding expects, devices that exist only in
// memory, and a real streaming thread per started device that hands scripted transfers to the program's
// callback. Extra exported functions (fake_airspy_*) steer it. Started with FAKE_AIRSPY_DEVICES set
// ("serial:rate,rate;serial:rate"), those devices exist from the start and stream a constant signal of
// FAKE_AIRSPY_LEVEL (default 0.5) as fast as the callback takes it: the form command-line checks use.
// Built twice: once complete, once without airspy_is_streaming (FAKE_AIRSPY_PARTIAL).

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sdr/airspy/c_interface.h"

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

struct airspy_device {
  uint64_t serial = 0;
  std::vector<uint32_t> rates;
  bool open = false;
  // Streaming, under the fake's mutex.
  airspy_sample_block_cb_fn callback = nullptr;
  void* ctx = nullptr;
  bool streaming = false;
  bool stop = false;
  bool generate = false;
  int last_result = 0;
  uint64_t in_flight = 0;  // transfers taken from the script and not yet returned by the callback
  struct Transfer {
    std::vector<float> iq;
    int count = 0;
    uint64_t dropped = 0;
    int type = 0;
    bool null_samples = false;
  };
  std::deque<Transfer> script;
  std::thread thread;
};

namespace {

struct Fake {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<uint64_t, std::unique_ptr<airspy_device>> devices;
  std::vector<std::string> calls;
  std::map<std::string, int> failures;
  int rate_count = -1;
  bool open_null = false;
  bool gate = false;
  int opens_waiting = 0;
  float level = 0.5f;
};

Fake& fake() {
  static auto* f = new Fake();
  return *f;
}

void record(const std::string& call) { fake().calls.push_back(call); }

// The scripted failure of a call, if any (under the lock).
int failure(const char* call) {
  auto it = fake().failures.find(call);
  return it == fake().failures.end() ? 0 : it->second;
}

airspy_device* add_device(uint64_t serial, const uint32_t* rates, uint32_t n) {
  auto d = std::make_unique<airspy_device>();
  d->serial = serial;
  d->rates.assign(rates, rates + n);
  airspy_device* p = d.get();
  fake().devices[serial] = std::move(d);
  return p;
}

void stream(airspy_device* d) {
  Fake& f = fake();
  std::vector<float> generated(2 * 65536);
  for (std::size_t k = 0; k < generated.size(); k += 2) {
    generated[k] = f.level;
    generated[k + 1] = -f.level / 2;
  }
  std::unique_lock lock(f.mutex);
  for (;;) {
    f.changed.wait(lock, [&] { return d->stop || !d->script.empty() || d->generate; });
    if (d->stop) break;
    airspy_device::Transfer t;
    if (!d->script.empty()) {
      t = std::move(d->script.front());
      d->script.pop_front();
    } else {
      t.count = 65536;
    }
    ++d->in_flight;
    airspy_transfer x{};
    x.device = d;
    x.ctx = d->ctx;
    x.samples = t.null_samples ? nullptr : (t.iq.empty() ? generated.data() : t.iq.data());
    x.sample_count = t.count;
    x.dropped_samples = t.dropped;
    x.sample_type = t.type;
    const auto cb = d->callback;
    const bool generated_now = d->generate;
    lock.unlock();
    const int r = cb(&x);
    if (generated_now) std::this_thread::yield();
    lock.lock();
    --d->in_flight;
    d->last_result = r;
    if (r != 0) {
      d->streaming = false;
      d->script.clear();
      f.changed.notify_all();
      break;
    }
    f.changed.notify_all();
  }
}

// Ends the device's streaming thread (under the lock on entry and exit).
void stop_thread(std::unique_lock<std::mutex>& lock, airspy_device* d) {
  d->stop = true;
  fake().changed.notify_all();
  if (d->thread.joinable()) {
    lock.unlock();
    d->thread.join();
    lock.lock();
  }
  d->streaming = false;
  d->stop = false;
}

void reset_locked(std::unique_lock<std::mutex>& lock) {
  Fake& f = fake();
  for (auto& [serial, d] : f.devices) stop_thread(lock, d.get());
  f.devices.clear();
  f.calls.clear();
  f.failures.clear();
  f.rate_count = -1;
  f.open_null = false;
  f.gate = false;
}

__attribute__((constructor)) void from_environment() {
  const char* devices = std::getenv("FAKE_AIRSPY_DEVICES");
  if (devices == nullptr) return;
  if (const char* level = std::getenv("FAKE_AIRSPY_LEVEL")) fake().level = std::strtof(level, nullptr);
  std::string all = devices;
  std::size_t at = 0;
  while (at < all.size()) {
    std::size_t end = all.find(';', at);
    if (end == std::string::npos) end = all.size();
    const std::string one = all.substr(at, end - at);
    const std::size_t colon = one.find(':');
    std::vector<uint32_t> rates;
    for (std::size_t r = colon + 1; colon != std::string::npos && r < one.size();) {
      std::size_t comma = one.find(',', r);
      if (comma == std::string::npos) comma = one.size();
      rates.push_back(static_cast<uint32_t>(std::strtoul(one.substr(r, comma - r).c_str(), nullptr, 10)));
      r = comma + 1;
    }
    airspy_device* d = add_device(std::strtoull(one.substr(0, colon).c_str(), nullptr, 16), rates.data(),
                                  static_cast<uint32_t>(rates.size()));
    d->generate = true;
    at = end + 1;
  }
}

int set_u8(const char* name, airspy_device* d, uint8_t v) {
  std::lock_guard lock(fake().mutex);
  record(std::string(name) + " " + std::to_string(v));
  (void)d;
  return failure(name);
}

}  // namespace

// ---- the library's interface ----

FAKE_EXPORT int airspy_list_devices(uint64_t* serials, int count) {
  std::lock_guard lock(fake().mutex);
  if (int code = failure("airspy_list_devices")) return code;
  int n = 0;
  for (const auto& [serial, d] : fake().devices) {
    if (serials != nullptr && n < count) serials[n] = serial;
    ++n;
  }
  return n;
}

FAKE_EXPORT int airspy_open_sn(airspy_device** device, uint64_t serial) {
  Fake& f = fake();
  std::unique_lock lock(f.mutex);
  record("airspy_open_sn " + std::to_string(serial));
  ++f.opens_waiting;
  f.changed.notify_all();
  f.changed.wait(lock, [&] { return !f.gate; });
  --f.opens_waiting;
  if (int code = failure("airspy_open_sn")) return code;
  auto it = f.devices.find(serial);
  if (it == f.devices.end()) return kAirspyNotFound;
  if (it->second->open) return kAirspyBusy;
  if (f.open_null) {
    *device = nullptr;
    return kAirspySuccess;
  }
  it->second->open = true;
  *device = it->second.get();
  return kAirspySuccess;
}

FAKE_EXPORT int airspy_close(airspy_device* d) {
  Fake& f = fake();
  std::unique_lock lock(f.mutex);
  stop_thread(lock, d);
  // A transfer that completes while the device closes still reaches the callback: the program's context and
  // queue must still be there.
  std::string note;
  if (d->callback != nullptr) {
    float iq[2] = {0.25f, 0.25f};
    airspy_transfer x{d, d->ctx, iq, 1, 0, kAirspySampleTypeFloat32Iq};
    const auto cb = d->callback;
    lock.unlock();
    const int r = cb(&x);
    lock.lock();
    note = " (callback " + std::to_string(r) + ")";
  }
  d->callback = nullptr;
  d->ctx = nullptr;
  d->open = false;
  record("airspy_close" + note);
  return failure("airspy_close");
}

FAKE_EXPORT int airspy_get_samplerates(airspy_device* d, uint32_t* buffer, uint32_t len) {
  std::lock_guard lock(fake().mutex);
  record("airspy_get_samplerates " + std::to_string(len));
  if (int code = failure(len == 0 ? "airspy_get_samplerates count" : "airspy_get_samplerates")) return code;
  if (len == 0) {
    buffer[0] = fake().rate_count >= 0 ? static_cast<uint32_t>(fake().rate_count)
                                       : static_cast<uint32_t>(d->rates.size());
    return kAirspySuccess;
  }
  for (uint32_t i = 0; i < len && i < d->rates.size(); ++i) buffer[i] = d->rates[i];
  return kAirspySuccess;
}

FAKE_EXPORT int airspy_set_sample_type(airspy_device*, int type) {
  std::lock_guard lock(fake().mutex);
  record("airspy_set_sample_type " + std::to_string(type));
  return failure("airspy_set_sample_type");
}

FAKE_EXPORT int airspy_set_samplerate(airspy_device*, uint32_t rate) {
  std::lock_guard lock(fake().mutex);
  record("airspy_set_samplerate " + std::to_string(rate));
  return failure("airspy_set_samplerate");
}

FAKE_EXPORT int airspy_set_freq(airspy_device*, uint32_t freq) {
  std::lock_guard lock(fake().mutex);
  record("airspy_set_freq " + std::to_string(freq));
  return failure("airspy_set_freq");
}

FAKE_EXPORT int airspy_set_lna_gain(airspy_device* d, uint8_t v) { return set_u8("airspy_set_lna_gain", d, v); }
FAKE_EXPORT int airspy_set_mixer_gain(airspy_device* d, uint8_t v) { return set_u8("airspy_set_mixer_gain", d, v); }
FAKE_EXPORT int airspy_set_vga_gain(airspy_device* d, uint8_t v) { return set_u8("airspy_set_vga_gain", d, v); }
FAKE_EXPORT int airspy_set_lna_agc(airspy_device* d, uint8_t v) { return set_u8("airspy_set_lna_agc", d, v); }
FAKE_EXPORT int airspy_set_mixer_agc(airspy_device* d, uint8_t v) { return set_u8("airspy_set_mixer_agc", d, v); }
FAKE_EXPORT int airspy_set_rf_bias(airspy_device* d, uint8_t v) { return set_u8("airspy_set_rf_bias", d, v); }

FAKE_EXPORT int airspy_start_rx(airspy_device* d, airspy_sample_block_cb_fn callback, void* ctx) {
  std::lock_guard lock(fake().mutex);
  record("airspy_start_rx");
  if (int code = failure("airspy_start_rx")) return code;
  d->callback = callback;
  d->ctx = ctx;
  d->streaming = true;
  d->thread = std::thread(stream, d);
  return kAirspySuccess;
}

#ifndef FAKE_AIRSPY_PARTIAL
FAKE_EXPORT int airspy_is_streaming(airspy_device* d) {
  std::lock_guard lock(fake().mutex);
  return d->streaming ? 1 : 0;
}
#endif

FAKE_EXPORT const char* airspy_error_name(int code) {
  switch (code) {
    case 0: return "fake: success";
    case 1: return "fake: true";
    case kAirspyInvalidParam: return "fake: invalid parameter";
    case kAirspyNotFound: return "fake: not found";
    case kAirspyBusy: return "fake: busy";
    case -1000: return "fake: usb failed";
    case -4242: return "fake: bad \xff\xfe name";
    default: return nullptr;
  }
}

// ---- steering ----

FAKE_EXPORT void fake_airspy_reset() {
  std::unique_lock lock(fake().mutex);
  reset_locked(lock);
}

FAKE_EXPORT void fake_airspy_add_device(uint64_t serial, const uint32_t* rates, uint32_t n) {
  std::lock_guard lock(fake().mutex);
  add_device(serial, rates, n);
}

// `call` answers `code` from now on: an entry point's name, or "airspy_get_samplerates count" for the count query.
FAKE_EXPORT void fake_airspy_fail(const char* call, int code) {
  std::lock_guard lock(fake().mutex);
  fake().failures[call] = code;
}

// What the count query reports from now on; -1: the device's own count.
FAKE_EXPORT void fake_airspy_set_rate_count(int n) {
  std::lock_guard lock(fake().mutex);
  fake().rate_count = n;
}

FAKE_EXPORT void fake_airspy_open_null(int on) {
  std::lock_guard lock(fake().mutex);
  fake().open_null = on != 0;
}

// While closed, airspy_open_sn waits inside the library.
FAKE_EXPORT void fake_airspy_gate(int closed) {
  std::lock_guard lock(fake().mutex);
  fake().gate = closed != 0;
  fake().changed.notify_all();
}

// Waits until at least `n` opens wait at the gate.
FAKE_EXPORT void fake_airspy_wait_opens(int n) {
  std::unique_lock lock(fake().mutex);
  fake().changed.wait(lock, [&] { return fake().opens_waiting >= n; });
}

// The calls so far, one per line, into `out` (at most cap - 1 bytes and a NUL); returns the full length.
FAKE_EXPORT size_t fake_airspy_calls(char* out, size_t cap) {
  std::lock_guard lock(fake().mutex);
  std::string all;
  for (const auto& c : fake().calls) all += c + "\n";
  if (cap > 0) {
    const size_t n = std::min(cap - 1, all.size());
    std::memcpy(out, all.data(), n);
    out[n] = '\0';
  }
  return all.size();
}

FAKE_EXPORT void fake_airspy_clear_calls() {
  std::lock_guard lock(fake().mutex);
  fake().calls.clear();
}

// Queues a transfer for the device's streaming thread: `count` samples taken from `iq` (2 floats each; `iq` may be
// null with count 0), the library's dropped count and sample type, and the samples pointer left null when
// `null_samples`. -1 when the device does not stream.
FAKE_EXPORT int fake_airspy_push(uint64_t serial, const float* iq, int count, uint64_t dropped, int type,
                                 int null_samples) {
  std::lock_guard lock(fake().mutex);
  auto it = fake().devices.find(serial);
  if (it == fake().devices.end() || !it->second->streaming) return -1;
  airspy_device::Transfer t;
  if (iq != nullptr && count > 0) t.iq.assign(iq, iq + 2 * static_cast<size_t>(count));
  t.count = count;
  t.dropped = dropped;
  t.type = type;
  t.null_samples = null_samples != 0;
  it->second->script.push_back(std::move(t));
  fake().changed.notify_all();
  return 0;
}

// Waits until the streaming thread handed every queued transfer to the callback (or stopped); returns the
// callback's last result.
FAKE_EXPORT int fake_airspy_wait_delivered(uint64_t serial) {
  std::unique_lock lock(fake().mutex);
  auto it = fake().devices.find(serial);
  if (it == fake().devices.end()) return -2;
  airspy_device* d = it->second.get();
  fake().changed.wait(lock, [&] { return !d->streaming || (d->script.empty() && d->in_flight == 0); });
  return d->last_result;
}

// The stream stops as if the receiver were unplugged.
FAKE_EXPORT void fake_airspy_end_stream(uint64_t serial) {
  std::unique_lock lock(fake().mutex);
  auto it = fake().devices.find(serial);
  if (it != fake().devices.end()) stop_thread(lock, it->second.get());
}

// The device streams constant transfers as fast as the callback takes them.
FAKE_EXPORT void fake_airspy_generate(uint64_t serial, int on) {
  std::lock_guard lock(fake().mutex);
  auto it = fake().devices.find(serial);
  if (it != fake().devices.end()) it->second->generate = on != 0;
  fake().changed.notify_all();
}
