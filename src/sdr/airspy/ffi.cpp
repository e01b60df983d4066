/*
 * Loads libairspy at run time, fills a table with its entry points and turns its result codes into
 * IoError values. The process-wide airspy_library runs load_airspy_library, which tries either the
 * one overriding path or a list of candidates; each attempt opens the module and then binds every
 * symbol. Error kinds steer the search, so they have to survive each layer that adds text to the
 * message.
 */
#include "sdr/airspy/ffi.h"

#include <fmt/format.h>

#include <array>
#include <cstdlib>
#include <vector>

#include "base/log.h"
#include "base/unicode.h"

namespace orvek::sdr {
namespace {

// Pairs a symbol name with the address of the typed pointer it belongs in, so that pointers of
// different signatures fit one list. The slot refers to the field itself and is usable only while
// that field stays in place.
template <class Fn>
SymbolSlot slot(const char* name, Fn& fn) {
  return {name, reinterpret_cast<void**>(&fn)};
}

// The six gain, AGC and bias setters share one pointer type, so a name paired with the wrong one
// of those fields would still compile. Keep each name equal to its field, and the array size equal
// to the number of entries.
IoResult<void> bind_airspy(AirspyLib& lib) {
  const std::array<SymbolSlot, 16> slots{{
      slot("airspy_list_devices", lib.airspy_list_devices),
      slot("airspy_open_sn", lib.airspy_open_sn),
      slot("airspy_close", lib.airspy_close),
      slot("airspy_get_samplerates", lib.airspy_get_samplerates),
      slot("airspy_set_sample_type", lib.airspy_set_sample_type),
      slot("airspy_set_samplerate", lib.airspy_set_samplerate),
      slot("airspy_set_freq", lib.airspy_set_freq),
      slot("airspy_set_lna_gain", lib.airspy_set_lna_gain),
      slot("airspy_set_mixer_gain", lib.airspy_set_mixer_gain),
      slot("airspy_set_vga_gain", lib.airspy_set_vga_gain),
      slot("airspy_set_lna_agc", lib.airspy_set_lna_agc),
      slot("airspy_set_mixer_agc", lib.airspy_set_mixer_agc),
      slot("airspy_set_rf_bias", lib.airspy_set_rf_bias),
      slot("airspy_start_rx", lib.airspy_start_rx),
      slot("airspy_is_streaming", lib.airspy_is_streaming),
      slot("airspy_error_name", lib.airspy_error_name),
  }};
  return bind_symbols(lib.module, slots);
}

}  // namespace

IoResult<AirspyLib> open_airspy_library_file(const std::string& path) {
  auto module = is_absolute_library_path(path) ? open_library_path(path) : open_library_soname(path);
  if (!module) {
    // The kind is passed on unchanged because the candidate search continues only on not_found.
    return std::unexpected(IoError{module.error().kind, fmt::format("{}: {}", path, module.error().message)});
  }
  AirspyLib lib;
  lib.module = *module;
  if (auto bound = bind_airspy(lib); !bound) return std::unexpected(std::move(bound.error()));
  // The copied table stays usable: its pointers lead into the mapped library, not into this
  // object.
  return lib;
}

IoResult<AirspyLib> load_airspy_library() {
  // Only the system loader's own search: never PATH, the current folder or the program's folder.
  const std::array<std::string, 1> candidates{kAirspySoname};
  // getenv gives null for an unset variable, which the overload takes as the sign to use the
  // candidates.
  return load_airspy_library(std::getenv(kAirspyLibEnv), candidates);
}

IoResult<AirspyLib> load_airspy_library(const char* override_value, std::span<const std::string> candidates) {
  if (override_value != nullptr) {
    const std::string path = override_value;
    if (!is_absolute_library_path(path))
      return std::unexpected(IoError{IoErrorKind::invalid_input, "ORVEK_AIRSPY_LIB はライブラリのフルパスで指定する"});
    auto lib = open_airspy_library_file(path);
    if (!lib)
      return std::unexpected(
          IoError{lib.error().kind, fmt::format("{}={}: {}", kAirspyLibEnv, path, lib.error().message)});
    return lib;
  }
  std::vector<std::string> missing;
  for (const std::string& candidate : candidates) {
    auto lib = open_airspy_library_file(candidate);
    if (lib) return lib;
    // A library that is present but does not load ends the search, so its error is reported
    // instead of being hidden by a later candidate.
    if (lib.error().kind != IoErrorKind::not_found)
      return std::unexpected(IoError{IoErrorKind::other, fmt::format("libairspy を読み込めない（{}）: {}", candidate,
                                                                     lib.error().message)});
    missing.push_back(std::move(lib.error().message));
  }
  // Reached when every candidate was missing; their messages are joined with " / ", and an empty
  // candidate list ends here too.
  return std::unexpected(IoError{IoErrorKind::not_found, fmt::format("libairspy を導入するか ORVEK_AIRSPY_LIB で指定する: {}",
                                                                     fmt::join(missing, " / "))});
}

IoResult<const AirspyLib*> airspy_library() {
  // Never destroyed: devices may still be closed by other threads while the process ends.
  static auto* cell = new LibraryCell<AirspyLib>();
  return cell->get([] { return load_airspy_library(); });
}

// Only 0 passes, so a call that answers with a positive number, such as airspy_is_streaming, must
// not be checked here. With label "open", code -6 and no name the text is "Airspy open: unknown
// (-6)" and the kind resource_busy.
IoResult<void> airspy_check(airspy_error_name_fn error_name, std::string_view label, int code) {
  if (code == kAirspySuccess) return {};
  const char* name = error_name != nullptr ? error_name(code) : nullptr;
  const std::string text = name != nullptr ? utf8_lossy(name) : std::string("unknown");
  IoErrorKind kind = IoErrorKind::other;
  switch (code) {
    case kAirspyBusy: kind = IoErrorKind::resource_busy; break;
    case kAirspyNotFound: kind = IoErrorKind::not_found; break;
    case kAirspyInvalidParam: kind = IoErrorKind::invalid_input; break;
    default: break;
  }
  return std::unexpected(IoError{kind, fmt::format("Airspy {}: {} ({})", label, text, code)});
}

// Returns nothing because it runs from a destructor, where no caller could take the error.
void close_airspy(const AirspyLib& lib, airspy_device* device) {
  if (auto r = airspy_check(lib.airspy_error_name, "close", lib.airspy_close(device)); !r)
    log::warn(kAirspyFfiLogTarget, "{}", r.error().message);
}

}  // namespace orvek::sdr
