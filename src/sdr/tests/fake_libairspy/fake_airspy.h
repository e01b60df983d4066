/*
 * Loads the fake libairspy once per process and gives tests both sides of it: the bound AirspyLib
 * for the code under test, and steering calls that script devices, failures and samples. Both come
 * from one loaded module, so what a test scripts is what the binding sees. That state is shared by
 * all tests in the process, so a test calls reset before it relies on it.
 */
#pragma once
// The tests' handle on the stand-in libairspy: the library bound through the real binding, and its steering
// functions looked up in the same module.

#include <dlfcn.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/build_paths.h"
#include "sdr/airspy/source.h"
#include "sdr/source.h"

namespace orvek::sdr::testing {

class FakeAirspy {
 public:
  // Never deleted, so lib_ and the pointers handed out by library() stay valid until the process
  // ends.
  static FakeAirspy& get() {
    static FakeAirspy* fake = new FakeAirspy();
    return *fake;
  }

  const AirspyLib& lib() const { return lib_; }
  AirspyLibrarySource library() const {
    return [this]() -> IoResult<const AirspyLib*> { return &lib_; };
  }

  void reset() { reset_(); }
  void add(std::uint64_t serial, std::vector<std::uint32_t> rates) {
    add_(serial, rates.data(), static_cast<std::uint32_t>(rates.size()));
  }
  void fail(const std::string& call, int code) { fail_(call.c_str(), code); }
  void set_rate_count(int n) { rate_count_(n); }
  void open_null(bool on) { open_null_(on ? 1 : 0); }
  void gate(bool closed) { gate_(closed ? 1 : 0); }
  void wait_opens(int n) { wait_opens_(n); }
  std::vector<std::string> calls() const {
    // The first call, with no buffer, asks for the length; one byte more leaves room for the
    // closing zero.
    std::string buf(calls_(nullptr, 0) + 1, '\0');
    calls_(buf.data(), buf.size());
    std::vector<std::string> lines;
    std::istringstream in(buf.c_str());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  void clear_calls() { clear_calls_(); }
  // `iq` holds I and Q of each sample.
  int push(std::uint64_t serial, const std::vector<float>& iq, std::uint64_t dropped = 0, int type = 0) {
    return push_(serial, iq.data(), static_cast<int>(iq.size() / 2), dropped, type, 0);
  }
  // The count is free of any buffer, which lets a test deliver blocks that push cannot form.
  int push_raw(std::uint64_t serial, int count, std::uint64_t dropped, int type, bool null_samples) {
    return push_(serial, nullptr, count, dropped, type, null_samples ? 1 : 0);
  }
  int wait_delivered(std::uint64_t serial) { return wait_delivered_(serial); }
  void end_stream(std::uint64_t serial) { end_stream_(serial); }
  void generate(std::uint64_t serial, bool on) { generate_(serial, on ? 1 : 0); }

 private:
  // The type comes from the member passed in, and dlsym checks names only, so a declaration below
  // must match the library's function exactly.
  template <class Fn>
  void find(Fn& fn, const char* name) {
    fn = reinterpret_cast<Fn>(dlsym(lib_.module.handle, name));
    if (fn == nullptr) throw std::runtime_error(std::string("stand-in library lacks ") + name);
  }

  FakeAirspy() {
    auto lib = open_airspy_library_file(build_paths::fake_airspy);
    if (!lib) throw std::runtime_error(lib.error().message);
    // Must come before the lookups, which use the handle in lib_.
    lib_ = *lib;
    find(reset_, "fake_airspy_reset");
    find(add_, "fake_airspy_add_device");
    find(fail_, "fake_airspy_fail");
    find(rate_count_, "fake_airspy_set_rate_count");
    find(open_null_, "fake_airspy_open_null");
    find(gate_, "fake_airspy_gate");
    find(wait_opens_, "fake_airspy_wait_opens");
    find(calls_, "fake_airspy_calls");
    find(clear_calls_, "fake_airspy_clear_calls");
    find(push_, "fake_airspy_push");
    find(wait_delivered_, "fake_airspy_wait_delivered");
    find(end_stream_, "fake_airspy_end_stream");
    find(generate_, "fake_airspy_generate");
  }

  AirspyLib lib_;
  void (*reset_)();
  void (*add_)(std::uint64_t, const std::uint32_t*, std::uint32_t);
  void (*fail_)(const char*, int);
  void (*rate_count_)(int);
  void (*open_null_)(int);
  void (*gate_)(int);
  void (*wait_opens_)(int);
  std::size_t (*calls_)(char*, std::size_t);
  void (*clear_calls_)();
  int (*push_)(std::uint64_t, const float*, int, std::uint64_t, int, int);
  int (*wait_delivered_)(std::uint64_t);
  void (*end_stream_)(std::uint64_t);
  void (*generate_)(std::uint64_t, int);
};

}  // namespace orvek::sdr::testing
