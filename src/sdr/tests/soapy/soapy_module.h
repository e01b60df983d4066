#pragma once
// The tests' handle on SoapySDR with the test device module: SOAPY_SDR_PLUGIN_PATH set to the module's own
// folder before Debian's libSoapySDR is loaded through the real binding, and the module's steering functions
// looked up in the copy libSoapySDR loaded.

#include <dlfcn.h>
#include <stdlib.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/build_paths.h"
#include "sdr/soapy/ffi.h"
#include "sdr/soapy/registry.h"
#include "sdr/soapy/source.h"

namespace orvek::sdr::testing {

class SoapyModule {
 public:
  static SoapyModule& get() {
    static SoapyModule* module = new SoapyModule();
    return *module;
  }

  const SoapyLib& lib() const { return *lib_; }
  const std::shared_ptr<const SoapyEntryPoints>& entries() const { return lib_->entries; }
  SoapyLibrarySource library() const {
    return [this]() -> std::expected<const SoapyLib*, SoapyLoadError> { return lib_; };
  }

  // The devices, one per line; null: the file ORVEK_SOAPY_TEST_DEVICES names.
  void set_devices(const char* script) { set_devices_(script); }
  std::vector<std::string> calls() const {
    std::string buf(calls_(nullptr, 0) + 1, '\0');
    calls_(buf.data(), buf.size());
    std::vector<std::string> lines;
    std::istringstream in(buf.c_str());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // The calls whose line begins with `prefix`.
  std::vector<std::string> calls(const std::string& prefix) const {
    std::vector<std::string> out;
    for (std::string& c : calls())
      if (c.starts_with(prefix)) out.push_back(std::move(c));
    return out;
  }
  void clear_calls() { clear_calls_(); }
  int live_devices() const { return live_(); }

  // A fresh start for a test: the script, an empty call log and empty process-wide caches.
  void reset(const char* script) {
    set_devices(script);
    clear_calls();
    {
      std::lock_guard lock(soapy_enum_cache().mutex);
      soapy_enum_cache().entries.clear();
    }
    std::lock_guard lock(soapy_caps_cache().mutex);
    soapy_caps_cache().caps.clear();
  }

 private:
  template <class Fn>
  void find(Fn& fn, void* handle, const char* name) {
    fn = reinterpret_cast<Fn>(dlsym(handle, name));
    if (fn == nullptr) {
      std::string text = "test module lacks ";
      text += name;
      throw std::runtime_error(text);
    }
  }

  SoapyModule() {
    setenv("SOAPY_SDR_PLUGIN_PATH", build_paths::soapy_module_dir, 1);
    unsetenv("ORVEK_SOAPY_LIB");
    unsetenv("ORVEK_SOAPY_TEST_DEVICES");
    auto lib = soapy_library();
    if (!lib) throw std::runtime_error("Debian's libSoapySDR did not load");
    lib_ = *lib;
    // The first enumeration loads the modules of the plug-in path.
    (void)soapy_enumerate(*lib_->entries);
    void* handle = dlopen(build_paths::soapy_test_module, RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) {
      // The modules were loaded before the plug-in path was set (another test of this process came first).
      using LoadModule = char* (*)(const char*);
      auto load = reinterpret_cast<LoadModule>(dlsym(lib_->entries->module.handle, "SoapySDR_loadModule"));
      if (load != nullptr) free(load(build_paths::soapy_test_module));
      handle = dlopen(build_paths::soapy_test_module, RTLD_NOW | RTLD_NOLOAD);
    }
    if (handle == nullptr) throw std::runtime_error("libSoapySDR did not load the test module");
    find(set_devices_, handle, "orvek_soapy_test_set_devices");
    find(calls_, handle, "orvek_soapy_test_calls");
    find(clear_calls_, handle, "orvek_soapy_test_clear_calls");
    find(live_, handle, "orvek_soapy_test_live_devices");
  }

  const SoapyLib* lib_ = nullptr;
  void (*set_devices_)(const char*) = nullptr;
  std::size_t (*calls_)(char*, std::size_t) = nullptr;
  void (*clear_calls_)() = nullptr;
  int (*live_)() = nullptr;
};

}  // namespace orvek::sdr::testing
