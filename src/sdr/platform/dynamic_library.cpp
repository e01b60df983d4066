/*
 * Loads shared libraries at run time through dlopen and fills pointer slots from them. A caller
 * opens by path or by soname, then binds its slots; both openers separate a library that is not
 * found from one that is present but will not load (kind other). bind_symbols closes the library
 * itself on failure.
 */
#include "sdr/platform/dynamic_library.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <fmt/format.h>

namespace orvek::sdr {
namespace {

// RTLD_NOW makes unresolved functions fail at dlopen rather than at their first call; RTLD_LOCAL
// keeps the library's symbols from satisfying others loaded later.
constexpr int kOpenFlags = RTLD_NOW | RTLD_LOCAL;

std::string dlerror_text() {
  const char* e = dlerror();
  return e != nullptr ? std::string(e) : std::string("(no reason given)");
}

}  // namespace

bool is_absolute_library_path(std::string_view path) { return !path.empty() && path.front() == '/'; }

IoResult<LibraryHandle> open_library_path(const std::string& path) {
  // Drops any error left from an earlier call, so the text read below belongs to this dlopen.
  dlerror();
  void* h = dlopen(path.c_str(), kOpenFlags);
  if (h != nullptr) return LibraryHandle{h};
  const std::string why = fmt::format("dlopen failed: {}", dlerror_text());
  struct stat st {};
  const bool exists = ::stat(path.c_str(), &st) == 0;
  return std::unexpected(IoError{exists ? IoErrorKind::other : IoErrorKind::not_found, why});
}

IoResult<LibraryHandle> open_library_soname(const std::string& soname) {
  dlerror();
  void* h = dlopen(soname.c_str(), kOpenFlags);
  if (h != nullptr) return LibraryHandle{h};
  const std::string text = dlerror_text();
  // glibc's text for a name it found nowhere: "{name}: cannot open shared object file: …". A missing dependency
  // names the dependency instead and counts as a broken install.
  const bool missing = text.starts_with(soname + ": cannot open shared object file");
  return std::unexpected(
      IoError{missing ? IoErrorKind::not_found : IoErrorKind::other, fmt::format("dlopen failed: {}", text)});
}

void* library_symbol(const LibraryHandle& library, const char* name) {
  dlerror();
  return dlsym(library.handle, name);
}

void close_library(LibraryHandle& library) {
  if (library.handle != nullptr) dlclose(library.handle);
  library.handle = nullptr;
}

IoResult<void> bind_symbols(LibraryHandle& library, std::span<const SymbolSlot> slots) {
  for (std::size_t i = 0; i < slots.size(); ++i) {
    dlerror();
    void* p = dlsym(library.handle, slots[i].name);
    if (p == nullptr) {
      // All or nothing: if slot 2 is missing, slots 0 and 1 are cleared, as they would point into
      // the library closed next.
      for (std::size_t j = 0; j < i; ++j) *slots[j].address = nullptr;
      close_library(library);
      return std::unexpected(IoError{IoErrorKind::other, fmt::format("dlsym failed: {}", slots[i].name)});
    }
    *slots[i].address = p;
  }
  return {};
}

}  // namespace orvek::sdr
