#pragma once
// The SoapySDR binding: the library is never linked; it is loaded once per process, at the first SoapySDR open,
// listing or status query, from ORVEK_SOAPY_LIB (an absolute path) or else by its soname through the system
// loader, its ABI version checked and its entry points bound. The outcome, a failure included, is kept for the
// life of the process. One opened device is driven through SoapyDeviceOps, whose operations turn SoapySDR's
// failures into errors with the library's last-error text. Log target orvek_sdr::soapy::ffi.

#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "sdr/platform/dynamic_library.h"
#include "sdr/soapy/c_interface.h"
#include "sdr/source.h"
#include "sdr/tune.h"

namespace orvek::sdr {

inline constexpr std::string_view kSoapyFfiLogTarget = "orvek_sdr::soapy::ffi";
inline constexpr const char* kSoapyLibEnv = "ORVEK_SOAPY_LIB";
inline constexpr const char* kSoapySoname = "libSoapySDR.so.0.8";

// A device's arguments, and the arguments handed to SoapySDR: text keys in ascending byte order.
using SoapyArgs = std::map<std::string, std::string>;

// The bound C functions, in the order they are bound; immutable once loaded and shared by the library record and
// every opened device. The module stays mapped for the life of the process.
struct SoapyEntryPoints {
  SoapySDR_getLibVersion_fn getLibVersion = nullptr;
  SoapySDR_free_fn free = nullptr;
  SoapySDRStrings_clear_fn Strings_clear = nullptr;
  SoapySDRKwargsList_clear_fn KwargsList_clear = nullptr;
  SoapySDRDevice_enumerate_fn enumerate = nullptr;
  SoapySDRDevice_make_fn make = nullptr;
  SoapySDRDevice_unmake_fn unmake = nullptr;
  SoapySDRDevice_lastError_fn lastError = nullptr;
  SoapySDRDevice_setSampleRate_fn setSampleRate = nullptr;
  SoapySDRDevice_getSampleRate_fn getSampleRate = nullptr;
  SoapySDRDevice_getSampleRateRange_fn getSampleRateRange = nullptr;
  SoapySDRDevice_setFrequency_fn setFrequency = nullptr;
  SoapySDRDevice_hasFrequencyCorrection_fn hasFrequencyCorrection = nullptr;
  SoapySDRDevice_setFrequencyCorrection_fn setFrequencyCorrection = nullptr;
  SoapySDRDevice_listGains_fn listGains = nullptr;
  SoapySDRDevice_getGainElementRange_fn getGainElementRange = nullptr;
  SoapySDRDevice_setGainElement_fn setGainElement = nullptr;
  SoapySDRDevice_hasGainMode_fn hasGainMode = nullptr;
  SoapySDRDevice_setGainMode_fn setGainMode = nullptr;
  SoapySDRDevice_writeSetting_fn writeSetting = nullptr;
  SoapySDRDevice_setupStream_fn setupStream = nullptr;
  SoapySDRDevice_closeStream_fn closeStream = nullptr;
  SoapySDRDevice_activateStream_fn activateStream = nullptr;
  SoapySDRDevice_deactivateStream_fn deactivateStream = nullptr;
  SoapySDRDevice_readStream_fn readStream = nullptr;
  LibraryHandle module;
};

struct SoapyLib {
  std::string path;         // the file or soname that was loaded
  std::string abi_version;  // always "0.8"
  std::string lib_version;  // empty when the library gave none
  std::shared_ptr<const SoapyEntryPoints> entries;
};

// Why the library is not there. The callers' texts: NotFound "SoapySDR が見つからない", Failed "SoapySDR
// を読み込めない: {message}".
struct SoapyLoadError {
  struct NotFound {
    bool operator==(const NotFound&) const = default;
  };
  struct Failed {
    std::string message;
    bool operator==(const Failed&) const = default;
  };
  std::variant<NotFound, Failed> kind;
  bool operator==(const SoapyLoadError&) const = default;
};

using SoapyLoadResult = std::expected<SoapyLib, SoapyLoadError>;

// The error the opener and the capability query report for a failed load.
IoError soapy_load_io_error(const SoapyLoadError& error);

// Where the library is looked for:
// - ORVEK_SOAPY_LIB set to a text that is not empty and valid UTF-8 is an override; it must begin with '/', else
//   Failed "ORVEK_SOAPY_LIB はフルパスで指定する（今の値: {value}）" and nothing is tried. An override whose file is
//   not there is logged ("SoapySDR: ORVEK_SOAPY_LIB の指すファイルが無い（{path}）。既定の場所を探す") and tried
//   anyway, before the defaults.
// - the candidates are opened in turn until one loads; the first that is there but fails to load leaves its text
//   "{path} を読み込めない: dlopen failed: {dlerror}". None loaded: Failed with that text, else NotFound.
// - the first that loads alone is examined: its ABI text must be exactly "0.8" ("{path}: ABI が {abi}。対応して
//   いるのは 0.8 だけ"), and every entry point must be there ("{path}: SoapySDR のシンボル {name} が無い: dlsym
//   failed: {name}"); a problem releases the module.
SoapyLoadResult load_soapy_library();
// The same with the variable's value (null: not set) and the default candidates.
SoapyLoadResult load_soapy_library(const char* override_value, std::span<const std::string> defaults);

// The process-wide cell: loads at the first call, then answers the same outcome for good.
std::expected<const SoapyLib*, SoapyLoadError> soapy_library();

// Text from SoapySDR: invalid UTF-8 replaced by U+FFFD, a null pointer an empty text.
std::string soapy_text(const char* text);

// A text handed to SoapySDR must hold no NUL byte: invalid input "SoapySDR へ渡す文字列に NUL がある".
IoResult<void> soapy_check_text(std::string_view text);

// The error of a failed SoapySDR call: kind other, "SoapySDR: {step}に失敗した: {reason}", the reason being the
// library's last-error text or "理由は不明" when there is none.
IoError soapy_error(const SoapyEntryPoints& entries, std::string_view step);

// The identity of a device: "serial={serial}" when the serial is not empty; else "uri={uri}" when args has a uri;
// else every entry as "key=value" in key order, joined with ",".
std::string soapy_args_text(std::string_view serial, const SoapyArgs& args);

// An argument map as SoapySDR's key-value record; the texts live as long as the object.
class SoapyKwargs {
 public:
  // Refuses a key or value with a NUL byte (soapy_check_text).
  static IoResult<SoapyKwargs> from(const SoapyArgs& args);
  SoapyKwargs() { refresh(); }
  SoapyKwargs(SoapyKwargs&& other) noexcept { *this = std::move(other); }
  SoapyKwargs& operator=(SoapyKwargs&& other) noexcept;
  SoapyKwargs(const SoapyKwargs&) = delete;
  SoapyKwargs& operator=(const SoapyKwargs&) = delete;
  const SoapySDRKwargs* get() const { return &record_; }

 private:
  void refresh();
  std::vector<std::string> keys_, values_;
  std::vector<char*> key_ptrs_, value_ptrs_;
  SoapySDRKwargs record_{};
};

// One gain element a device declares is SoapyGainElement (sdr/source.h).

// One opened SoapySDR device, used by one thread at a time. Every call passes direction receive and channel 0.
class SoapyDeviceOps {
 public:
  virtual ~SoapyDeviceOps() = default;
  // (minimum, maximum) per range, Hz. "レートの範囲の取得"
  virtual IoResult<std::vector<RateRange>> sample_rate_ranges() = 0;
  // "サンプルレートの設定"
  virtual IoResult<void> set_sample_rate(double rate_hz) = 0;
  virtual double sample_rate() = 0;
  // "周波数の設定"
  virtual IoResult<void> set_frequency(double hz) = 0;
  // "周波数補正の対応の問い合わせ"
  virtual IoResult<bool> has_frequency_correction() = 0;
  // "周波数補正の設定"
  virtual IoResult<void> set_frequency_correction(double ppm) = 0;
  // "ゲイン要素の一覧の取得"; an element with a bound that is not finite is left out with a warning.
  virtual IoResult<std::vector<SoapyGainElement>> gain_elements() = 0;
  virtual bool has_gain_mode() = 0;
  // "AGC の切り替え"
  virtual IoResult<void> set_gain_mode(bool automatic) = 0;
  // "ゲイン要素 {name} の設定"
  virtual IoResult<void> set_gain_element(std::string_view name, double db) = 0;
  // "設定 {key} の書き込み"
  virtual IoResult<void> write_setting(std::string_view key, std::string_view value) = 0;
  // Sets up a CF32 stream on the first call ("ストリームを張るの") and activates it ("ストリームの開始"); a call
  // on an active stream does nothing.
  virtual IoResult<void> start_stream() = 0;
  // SoapySDR's result: samples read, or a negative SoapySDR code; -2 without a call when no stream is set up.
  virtual int read_stream(Iq* buffer, std::size_t count, long timeout_us) = 0;
  virtual std::string last_error_text() = 0;
};

// The one implementation over the bound library. Its end deactivates and closes the stream, then unmakes the
// device; results ignored.
class SoapyDevice final : public SoapyDeviceOps {
 public:
  SoapyDevice(std::shared_ptr<const SoapyEntryPoints> entries, SoapySDRDevice* device)
      : entries_(std::move(entries)), device_(device) {}
  ~SoapyDevice() override;
  SoapyDevice(const SoapyDevice&) = delete;
  SoapyDevice& operator=(const SoapyDevice&) = delete;

  IoResult<std::vector<RateRange>> sample_rate_ranges() override;
  IoResult<void> set_sample_rate(double rate_hz) override;
  double sample_rate() override;
  IoResult<void> set_frequency(double hz) override;
  IoResult<bool> has_frequency_correction() override;
  IoResult<void> set_frequency_correction(double ppm) override;
  IoResult<std::vector<SoapyGainElement>> gain_elements() override;
  bool has_gain_mode() override;
  IoResult<void> set_gain_mode(bool automatic) override;
  IoResult<void> set_gain_element(std::string_view name, double db) override;
  IoResult<void> write_setting(std::string_view key, std::string_view value) override;
  IoResult<void> start_stream() override;
  int read_stream(Iq* buffer, std::size_t count, long timeout_us) override;
  std::string last_error_text() override;

 private:
  IoResult<void> check(int code, std::string_view step) const;

  std::shared_ptr<const SoapyEntryPoints> entries_;
  SoapySDRDevice* device_;  // never null
  SoapySDRStream* stream_ = nullptr;
  bool stream_active_ = false;
};

}  // namespace orvek::sdr
