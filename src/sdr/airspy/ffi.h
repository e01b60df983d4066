#pragma once
// The libairspy binding: the library is never linked; it is loaded once per process, at the first Airspy open
// or device listing, from ORVEK_AIRSPY_LIB (an absolute path) or else by its soname through the system loader,
// and its sixteen entry points are bound in a fixed order. A failed load is kept and handed out again at every
// later use. Log target orvek_sdr::airspy::ffi.

#include <span>
#include <string>
#include <string_view>

#include "sdr/airspy/c_interface.h"
#include "sdr/platform/dynamic_library.h"
#include "sdr/source.h"

namespace orvek::sdr {

inline constexpr std::string_view kAirspyFfiLogTarget = "orvek_sdr::airspy::ffi";
inline constexpr const char* kAirspyLibEnv = "ORVEK_AIRSPY_LIB";
inline constexpr const char* kAirspySoname = "libairspy.so.0";

// The bound library; the entry points in the order they are bound, so the first one missing fails the load.
struct AirspyLib {
  airspy_list_devices_fn airspy_list_devices = nullptr;
  airspy_open_sn_fn airspy_open_sn = nullptr;
  airspy_close_fn airspy_close = nullptr;
  airspy_get_samplerates_fn airspy_get_samplerates = nullptr;
  airspy_set_sample_type_fn airspy_set_sample_type = nullptr;
  airspy_set_samplerate_fn airspy_set_samplerate = nullptr;
  airspy_set_freq_fn airspy_set_freq = nullptr;
  airspy_set_u8_fn airspy_set_lna_gain = nullptr;
  airspy_set_u8_fn airspy_set_mixer_gain = nullptr;
  airspy_set_u8_fn airspy_set_vga_gain = nullptr;
  airspy_set_u8_fn airspy_set_lna_agc = nullptr;
  airspy_set_u8_fn airspy_set_mixer_agc = nullptr;
  airspy_set_u8_fn airspy_set_rf_bias = nullptr;
  airspy_start_rx_fn airspy_start_rx = nullptr;
  airspy_is_streaming_fn airspy_is_streaming = nullptr;
  airspy_error_name_fn airspy_error_name = nullptr;
  LibraryHandle module;  // stays mapped for the life of the process
};

// Loads one file (an absolute path) or soname and binds the table. A load failure reads "{path}: dlopen failed:
// {dlerror}" (not found when the file or soname is missing, other when it is there but does not load); a
// missing entry point reads "dlsym failed: {name}" (kind other, the module closed again).
IoResult<AirspyLib> open_airspy_library_file(const std::string& path);

// Where the library is looked for:
// - ORVEK_AIRSPY_LIB set (even empty): it must be an absolute path, else invalid input "ORVEK_AIRSPY_LIB
//   はライブラリのフルパスで指定する"; that one file is opened, and a failure reads "ORVEK_AIRSPY_LIB={path}: {text}"
//   with its own kind. Nothing else is tried.
// - otherwise the soname libairspy.so.0: a missing one gives not found "libairspy を導入するか ORVEK_AIRSPY_LIB
//   で指定する: {text}", one that is there but fails gives other "libairspy を読み込めない（{soname}）: {text}".
IoResult<AirspyLib> load_airspy_library();
// The same with the variable's value (null: not set) and the candidates given: each is opened in turn; a missing
// one is noted and the next tried, any other failure ends the search.
IoResult<AirspyLib> load_airspy_library(const char* override_value, std::span<const std::string> candidates);

// The process-wide cell: loads at the first call, then answers the same outcome for good.
IoResult<const AirspyLib*> airspy_library();

// Success for code 0; any other code is "Airspy {label}: {name} ({code})" with the library's name for the code
// ("unknown" when it has none): -6 busy, -5 not found, -2 invalid input, every other code other.
IoResult<void> airspy_check(airspy_error_name_fn error_name, std::string_view label, int code);

// Closes the device (which also ends the library's streaming); a failure is only logged as a warning.
void close_airspy(const AirspyLib& lib, airspy_device* device);

}  // namespace orvek::sdr
