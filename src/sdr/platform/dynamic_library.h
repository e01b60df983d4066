#pragma once
// Libraries loaded at run time (libairspy, libSoapySDR): opened only from an absolute path or by soname through
// the system loader, never searched along PATH, the current folder or the program's own folder, so that no
// writable folder can plant code into the receiver. Bound libraries stay mapped for the life of the process.
// The loader's texts are English; the bindings put them inside their own messages.

#include <expected>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "sdr/source.h"

namespace orvek::sdr {

// A path the binding may open as it stands: it begins with '/'.
bool is_absolute_library_path(std::string_view path);

// One entry point to bind: its name and where its address goes.
struct SymbolSlot {
  const char* name;
  void** address;
};

// An open module. Not closed by destruction: a bound library is never unloaded.
struct LibraryHandle {
  void* handle = nullptr;
};

// dlopen of an absolute path with RTLD_NOW | RTLD_LOCAL. A failure reads "dlopen failed: {dlerror}"; its kind
// is not found when the file's metadata cannot be read (stat), other when the file is there but does not load.
IoResult<LibraryHandle> open_library_path(const std::string& path);

// dlopen of a soname (no '/') through the system loader's own search, RTLD_NOW | RTLD_LOCAL. A failure reads
// "dlopen failed: {dlerror}"; its kind is not found when the loader says that this very name cannot be found,
// other for anything else (a broken file, a missing dependency).
IoResult<LibraryHandle> open_library_soname(const std::string& soname);

// The address of one entry point, or null when the module lacks it.
void* library_symbol(const LibraryHandle& library, const char* name);

// Closes a module that turned out unusable before anything of it was handed out.
void close_library(LibraryHandle& library);

// Binds the slots in order. At the first name the module lacks, the module is closed again and the result is
// kind other "dlsym failed: {name}"; the slots bound before it are cleared.
IoResult<void> bind_symbols(LibraryHandle& library, std::span<const SymbolSlot> slots);

// A once-cell for a loaded library: the first get() runs the load, concurrent first callers wait for it, and
// every later call answers from what it left, a failure included (loading again takes a restart). A failure is
// handed out as a fresh copy of the kept error.
template <class Lib, class Error = IoError>
class LibraryCell {
 public:
  template <class Load>
  std::expected<const Lib*, Error> get(Load&& load) {
    std::call_once(once_, [&] {
      std::expected<Lib, Error> r = load();
      if (r) {
        lib_.emplace(std::move(*r));
      } else {
        error_ = std::move(r.error());
      }
    });
    if (lib_) return &*lib_;
    return std::unexpected(error_);
  }

 private:
  std::once_flag once_;
  std::optional<Lib> lib_;
  Error error_{};
};

}  // namespace orvek::sdr
