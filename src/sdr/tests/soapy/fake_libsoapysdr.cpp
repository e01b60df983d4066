// A stand-in libSoapySDR for the binding's load checks, built in variants: the ABI text it reports
// (FAKE_SOAPY_ABI, a string; FAKE_SOAPY_NO_ABI leaves the function out) and an entry point left out
// (FAKE_SOAPY_WITHOUT_READSTREAM). Its functions do nothing useful: no device is ever found.

#include <stddef.h>

#include "sdr/soapy/c_interface.h"

// Exports the C entry points by their unmangled names, so that a loader can look each one up with
// dlsym. No state is kept, and the answers agree with one another: enumeration gives an empty
// list, making a device or a stream gives null, the setters and stream activation return -1, and
// the calls that release or stop something return 0.
#define EXPORT extern "C" __attribute__((visibility("default")))

#ifndef FAKE_SOAPY_NO_ABI
// FAKE_SOAPY_ABI is fixed at compile time, so each reported ABI text needs its own build of the
// library.
EXPORT const char* SoapySDR_getABIVersion(void) { return FAKE_SOAPY_ABI; }
#endif
EXPORT const char* SoapySDR_getLibVersion(void) { return nullptr; }
// The release functions can stay empty because nothing here allocates: lists are null with length
// 0, and texts are literals.
EXPORT void SoapySDR_free(void*) {}
EXPORT void SoapySDRStrings_clear(char***, size_t) {}
EXPORT void SoapySDRKwargsList_clear(SoapySDRKwargs*, size_t) {}
// The length is written without a check, so the caller must pass a valid pointer. Zero goes with
// the null list, so a loop over it never touches the pointer.
EXPORT SoapySDRKwargs* SoapySDRDevice_enumerate(const SoapySDRKwargs*, size_t* length) {
  *length = 0;
  return nullptr;
}
EXPORT SoapySDRDevice* SoapySDRDevice_make(const SoapySDRKwargs*) { return nullptr; }
EXPORT int SoapySDRDevice_unmake(SoapySDRDevice*) { return 0; }
EXPORT const char* SoapySDRDevice_lastError(void) { return "stand-in: no devices"; }
EXPORT int SoapySDRDevice_setSampleRate(SoapySDRDevice*, int, size_t, double) { return -1; }
EXPORT double SoapySDRDevice_getSampleRate(const SoapySDRDevice*, int, size_t) { return 0; }
EXPORT SoapySDRRange* SoapySDRDevice_getSampleRateRange(const SoapySDRDevice*, int, size_t, size_t* length) {
  *length = 0;
  return nullptr;
}
EXPORT int SoapySDRDevice_setFrequency(SoapySDRDevice*, int, size_t, double, const SoapySDRKwargs*) { return -1; }
EXPORT bool SoapySDRDevice_hasFrequencyCorrection(const SoapySDRDevice*, int, size_t) { return false; }
EXPORT int SoapySDRDevice_setFrequencyCorrection(SoapySDRDevice*, int, size_t, double) { return -1; }
EXPORT char** SoapySDRDevice_listGains(const SoapySDRDevice*, int, size_t, size_t* length) {
  *length = 0;
  return nullptr;
}
EXPORT SoapySDRRange SoapySDRDevice_getGainElementRange(const SoapySDRDevice*, int, size_t, const char*) {
  // Returned by value, so there is no null to signal absence; an all-zero range stands in.
  return SoapySDRRange{0, 0, 0};
}
EXPORT int SoapySDRDevice_setGainElement(SoapySDRDevice*, int, size_t, const char*, double) { return -1; }
EXPORT bool SoapySDRDevice_hasGainMode(const SoapySDRDevice*, int, size_t) { return false; }
EXPORT int SoapySDRDevice_setGainMode(SoapySDRDevice*, int, size_t, bool) { return -1; }
EXPORT int SoapySDRDevice_writeSetting(SoapySDRDevice*, const char*, const char*) { return -1; }
EXPORT SoapySDRStream* SoapySDRDevice_setupStream(SoapySDRDevice*, int, const char*, const size_t*, size_t,
                                                  const SoapySDRKwargs*) {
  return nullptr;
}
EXPORT int SoapySDRDevice_closeStream(SoapySDRDevice*, SoapySDRStream*) { return 0; }
EXPORT int SoapySDRDevice_activateStream(SoapySDRDevice*, SoapySDRStream*, int, long long, size_t) { return -1; }
EXPORT int SoapySDRDevice_deactivateStream(SoapySDRDevice*, SoapySDRStream*, int, long long) { return 0; }
#ifndef FAKE_SOAPY_WITHOUT_READSTREAM
// A negative result is an error code, not a sample count. With this one symbol left out, its
// lookup fails while the other names still resolve.
EXPORT int SoapySDRDevice_readStream(SoapySDRDevice*, SoapySDRStream*, void* const*, size_t, int*, long long*, long) {
  return -2;
}
#endif
