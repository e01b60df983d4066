#pragma once
// The C interface of libairspy as this program calls it: our own declarations of the records and signatures it
// relies on, shared by the binding and by the stand-in library the tests load. Only these sixteen functions are
// ever bound; no stop, init or exit call and no open without a serial.

#include <stdint.h>

extern "C" {

// Opaque to the program: only the library looks inside.
struct airspy_device;

// One block of samples handed to the callback, fields in the library's order.
struct airspy_transfer {
  struct airspy_device* device;
  void* ctx;                 // the context pointer given to airspy_start_rx
  void* samples;             // sample_count samples of sample_type
  int sample_count;
  uint64_t dropped_samples;  // lost by the library before this transfer
  int sample_type;           // 0: 32-bit float I/Q pairs
};

// Returns 0 to go on streaming, anything else to make the library stop.
typedef int (*airspy_sample_block_cb_fn)(struct airspy_transfer* transfer);

typedef int (*airspy_list_devices_fn)(uint64_t* serials, int count);
typedef int (*airspy_open_sn_fn)(struct airspy_device** device, uint64_t serial);
typedef int (*airspy_close_fn)(struct airspy_device* device);
typedef int (*airspy_get_samplerates_fn)(struct airspy_device* device, uint32_t* buffer, uint32_t len);
typedef int (*airspy_set_sample_type_fn)(struct airspy_device* device, int sample_type);
typedef int (*airspy_set_samplerate_fn)(struct airspy_device* device, uint32_t rate);
typedef int (*airspy_set_freq_fn)(struct airspy_device* device, uint32_t freq_hz);
typedef int (*airspy_set_u8_fn)(struct airspy_device* device, uint8_t value);
typedef int (*airspy_start_rx_fn)(struct airspy_device* device, airspy_sample_block_cb_fn callback, void* ctx);
typedef int (*airspy_is_streaming_fn)(struct airspy_device* device);
typedef const char* (*airspy_error_name_fn)(int code);

}  // extern "C"

// The library's codes the program tells apart.
inline constexpr int kAirspySuccess = 0;
inline constexpr int kAirspyInvalidParam = -2;
inline constexpr int kAirspyNotFound = -5;
inline constexpr int kAirspyBusy = -6;
inline constexpr int kAirspySampleTypeFloat32Iq = 0;
