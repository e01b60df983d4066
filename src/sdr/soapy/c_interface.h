#pragma once
// The C interface of SoapySDR (ABI "0.8") as this program calls it: our own declarations of the two records and
// the signatures it relies on, shared by the binding and by the stand-in library the tests load. The program
// never includes SoapySDR's headers and never links the library.

#include <stddef.h>

extern "C" {

// Opaque to the program.
struct SoapySDRDevice;
struct SoapySDRStream;

// A key-value argument record: `size` keys and values, C strings, in two parallel arrays.
struct SoapySDRKwargs {
  size_t size;
  char** keys;
  char** vals;
};

// A range of values (a sample rate or a gain element's bounds).
struct SoapySDRRange {
  double minimum;
  double maximum;
  double step;
};

typedef const char* (*SoapySDR_getABIVersion_fn)(void);
typedef const char* (*SoapySDR_getLibVersion_fn)(void);
typedef void (*SoapySDR_free_fn)(void* ptr);
typedef void (*SoapySDRStrings_clear_fn)(char*** elems, size_t length);
typedef void (*SoapySDRKwargsList_clear_fn)(SoapySDRKwargs* args, size_t length);
typedef SoapySDRKwargs* (*SoapySDRDevice_enumerate_fn)(const SoapySDRKwargs* args, size_t* length);
typedef SoapySDRDevice* (*SoapySDRDevice_make_fn)(const SoapySDRKwargs* args);
typedef int (*SoapySDRDevice_unmake_fn)(SoapySDRDevice* device);
typedef const char* (*SoapySDRDevice_lastError_fn)(void);
typedef int (*SoapySDRDevice_setSampleRate_fn)(SoapySDRDevice* device, int direction, size_t channel, double rate);
typedef double (*SoapySDRDevice_getSampleRate_fn)(const SoapySDRDevice* device, int direction, size_t channel);
typedef SoapySDRRange* (*SoapySDRDevice_getSampleRateRange_fn)(const SoapySDRDevice* device, int direction,
                                                              size_t channel, size_t* length);
typedef int (*SoapySDRDevice_setFrequency_fn)(SoapySDRDevice* device, int direction, size_t channel, double frequency,
                                              const SoapySDRKwargs* args);
typedef bool (*SoapySDRDevice_hasFrequencyCorrection_fn)(const SoapySDRDevice* device, int direction, size_t channel);
typedef int (*SoapySDRDevice_setFrequencyCorrection_fn)(SoapySDRDevice* device, int direction, size_t channel,
                                                        double value);
typedef char** (*SoapySDRDevice_listGains_fn)(const SoapySDRDevice* device, int direction, size_t channel,
                                              size_t* length);
typedef SoapySDRRange (*SoapySDRDevice_getGainElementRange_fn)(const SoapySDRDevice* device, int direction,
                                                               size_t channel, const char* name);
typedef int (*SoapySDRDevice_setGainElement_fn)(SoapySDRDevice* device, int direction, size_t channel,
                                                const char* name, double value);
typedef bool (*SoapySDRDevice_hasGainMode_fn)(const SoapySDRDevice* device, int direction, size_t channel);
typedef int (*SoapySDRDevice_setGainMode_fn)(SoapySDRDevice* device, int direction, size_t channel, bool automatic);
typedef int (*SoapySDRDevice_writeSetting_fn)(SoapySDRDevice* device, const char* key, const char* value);
typedef SoapySDRStream* (*SoapySDRDevice_setupStream_fn)(SoapySDRDevice* device, int direction, const char* format,
                                                         const size_t* channels, size_t num_chans,
                                                         const SoapySDRKwargs* args);
typedef int (*SoapySDRDevice_closeStream_fn)(SoapySDRDevice* device, SoapySDRStream* stream);
typedef int (*SoapySDRDevice_activateStream_fn)(SoapySDRDevice* device, SoapySDRStream* stream, int flags,
                                                long long time_ns, size_t num_elems);
typedef int (*SoapySDRDevice_deactivateStream_fn)(SoapySDRDevice* device, SoapySDRStream* stream, int flags,
                                                  long long time_ns);
typedef int (*SoapySDRDevice_readStream_fn)(SoapySDRDevice* device, SoapySDRStream* stream, void* const* buffs,
                                            size_t num_elems, int* flags, long long* time_ns, long timeout_us);

}  // extern "C"

// The values the program passes or tells apart.
inline constexpr int kSoapyRx = 1;
inline constexpr int kSoapyTimeout = -1;
inline constexpr int kSoapyStreamError = -2;
inline constexpr int kSoapyCorruption = -3;
inline constexpr int kSoapyOverflow = -4;
inline constexpr const char* kSoapyAbiVersion = "0.8";
