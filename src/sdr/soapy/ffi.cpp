/*
 * Loads SoapySDR at run time and drives one opened device through its C functions. Loading walks a
 * list of candidate names, checks the ABI of the module that opens, binds its entry points and
 * hands them out in a shared SoapyLib record. SoapyDevice holds a share of those entry points
 * beside its device and stream handles, and turns failures into an IoError with the library's
 * last-error text. Incoming text is copied by soapy_text; outgoing text passes soapy_check_text,
 * directly or through SoapyKwargs. start_stream has to succeed before read_stream can deliver
 * samples.
 */
#include "sdr/soapy/ffi.h"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "base/log.h"
#include "base/unicode.h"

namespace orvek::sdr {
namespace {

// The error_code overload does not throw: a path that cannot be examined simply counts as no
// regular file.
bool is_regular_file(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

// The lossy conversion changes a text only where it replaces invalid bytes, so an unchanged result
// proves the input was valid. A genuine U+FFFD in the input passes too.
bool valid_utf8(std::string_view s) { return utf8_lossy(s) == s; }

SoapyLoadError failed(std::string message) { return SoapyLoadError{SoapyLoadError::Failed{std::move(message)}}; }

// Pairs a symbol name with the address of the typed function pointer it fills. The slot refers to
// the field itself, so the field has to stay in place until the binding is done.
template <class Fn>
SymbolSlot slot(const char* name, Fn& fn) {
  return {name, reinterpret_cast<void**>(&fn)};
}

// Binds the 25 kept entry points in their order; the first one missing names itself.
std::optional<std::string> bind_soapy(SoapyEntryPoints& e) {
  // The array size has to follow the list: one slot too many does not compile, while one too few
  // leaves an empty slot at the end that would still be handed to bind_symbols.
  const std::array<SymbolSlot, 25> slots{{
      slot("SoapySDR_getLibVersion", e.getLibVersion),
      slot("SoapySDR_free", e.free),
      slot("SoapySDRStrings_clear", e.Strings_clear),
      slot("SoapySDRKwargsList_clear", e.KwargsList_clear),
      slot("SoapySDRDevice_enumerate", e.enumerate),
      slot("SoapySDRDevice_make", e.make),
      slot("SoapySDRDevice_unmake", e.unmake),
      slot("SoapySDRDevice_lastError", e.lastError),
      slot("SoapySDRDevice_setSampleRate", e.setSampleRate),
      slot("SoapySDRDevice_getSampleRate", e.getSampleRate),
      slot("SoapySDRDevice_getSampleRateRange", e.getSampleRateRange),
      slot("SoapySDRDevice_setFrequency", e.setFrequency),
      slot("SoapySDRDevice_hasFrequencyCorrection", e.hasFrequencyCorrection),
      slot("SoapySDRDevice_setFrequencyCorrection", e.setFrequencyCorrection),
      slot("SoapySDRDevice_listGains", e.listGains),
      slot("SoapySDRDevice_getGainElementRange", e.getGainElementRange),
      slot("SoapySDRDevice_setGainElement", e.setGainElement),
      slot("SoapySDRDevice_hasGainMode", e.hasGainMode),
      slot("SoapySDRDevice_setGainMode", e.setGainMode),
      slot("SoapySDRDevice_writeSetting", e.writeSetting),
      slot("SoapySDRDevice_setupStream", e.setupStream),
      slot("SoapySDRDevice_closeStream", e.closeStream),
      slot("SoapySDRDevice_activateStream", e.activateStream),
      slot("SoapySDRDevice_deactivateStream", e.deactivateStream),
      slot("SoapySDRDevice_readStream", e.readStream),
  }};
  for (const SymbolSlot& s : slots) {
    // One at a time, so that the message can name the missing one; a failure closes the module.
    if (auto r = bind_symbols(e.module, std::span<const SymbolSlot>(&s, 1)); !r)
      return fmt::format("SoapySDR のシンボル {} が無い: {}", s.name, r.error().message);
  }
  return std::nullopt;
}

// Examines the module that loaded: its ABI, then its entry points.
SoapyLoadResult examine(const std::string& path, LibraryHandle module) {
  // This function is looked up before the others because the signatures of the rest are only known
  // to fit once the ABI text matches.
  auto* abi_fn = reinterpret_cast<SoapySDR_getABIVersion_fn>(library_symbol(module, "SoapySDR_getABIVersion"));
  if (abi_fn == nullptr) {
    close_library(module);
    return std::unexpected(failed(fmt::format(
        "{}: SoapySDR のシンボル SoapySDR_getABIVersion が無い: dlsym failed: SoapySDR_getABIVersion", path)));
  }
  // Copied into a string of our own, since the message for a mismatch is built after
  // close_library, when the library's text may be unmapped.
  const std::string abi = soapy_text(abi_fn());
  if (abi != kSoapyAbiVersion) {
    close_library(module);
    return std::unexpected(failed(fmt::format("{}: ABI が {}。対応しているのは {} だけ", path, abi, kSoapyAbiVersion)));
  }
  auto entries = std::make_shared<SoapyEntryPoints>();
  entries->module = module;
  // No close_library on this path, unlike the two above: the failed binding has already closed the
  // module, and a second close would release a handle no longer held.
  if (auto problem = bind_soapy(*entries)) return std::unexpected(failed(fmt::format("{}: {}", path, *problem)));
  SoapyLib lib;
  lib.path = path;
  lib.abi_version = abi;
  lib.lib_version = soapy_text(entries->getLibVersion());
  lib.entries = std::move(entries);
  return lib;
}

}  // namespace

IoError soapy_load_io_error(const SoapyLoadError& error) {
  // Failed is the only alternative with a message; NotFound falls through to the plain text and
  // its own error kind, so callers can tell an absent library from a broken one.
  if (const auto* f = std::get_if<SoapyLoadError::Failed>(&error.kind))
    return IoError{IoErrorKind::other, fmt::format("SoapySDR を読み込めない: {}", f->message)};
  return IoError{IoErrorKind::not_found, "SoapySDR が見つからない"};
}

SoapyLoadResult load_soapy_library() {
  // Only the system loader's own search by soname: never PATH, the current folder or the program's folder, and no
  // change of the process's search path.
  const std::array<std::string, 1> defaults{kSoapySoname};
  return load_soapy_library(std::getenv(kSoapyLibEnv), defaults);
}

SoapyLoadResult load_soapy_library(const char* override_value, std::span<const std::string> defaults) {
  std::vector<std::string> candidates;
  // A variable that is unset, empty or not valid UTF-8 adds no candidate, so the search goes on
  // with the defaults as if it had not been given.
  if (override_value != nullptr && *override_value != '\0' && valid_utf8(override_value)) {
    const std::string path = override_value;
    if (!is_absolute_library_path(path))
      return std::unexpected(failed(fmt::format("{} はフルパスで指定する（今の値: {}）", kSoapyLibEnv, path)));
    // With the error_code the check cannot throw; a path that cannot be queried is reported as not
    // there. The result only decides the warning, never whether the path is tried.
    std::error_code ec;
    if (!std::filesystem::exists(path, ec))
      log::warn(kSoapyFfiLogTarget, "SoapySDR: {} の指すファイルが無い（{}）。既定の場所を探す", kSoapyLibEnv, path);
    candidates.push_back(path);
  }
  candidates.insert(candidates.end(), defaults.begin(), defaults.end());

  // Holds the first failure worth reporting. If the override /opt/a.so exists but is broken and
  // the soname is not found, the result is Failed with the text for /opt/a.so; if neither is
  // there, it stays empty and the result is NotFound.
  std::optional<std::string> kept;
  for (const std::string& candidate : candidates) {
    const bool is_path = is_absolute_library_path(candidate);
    auto module = is_path ? open_library_path(candidate) : open_library_soname(candidate);
    if (module) return examine(candidate, *module);
    // A file that is there but does not load (for a soname: one the loader found) is worth telling.
    const bool there = is_path ? is_regular_file(candidate) : module.error().kind != IoErrorKind::not_found;
    if (!kept && there) kept = fmt::format("{} を読み込めない: {}", candidate, module.error().message);
  }
  if (kept) return std::unexpected(failed(std::move(*kept)));
  return std::unexpected(SoapyLoadError{SoapyLoadError::NotFound{}});
}

std::expected<const SoapyLib*, SoapyLoadError> soapy_library() {
  // Never destroyed: devices may still be released by other threads while the process ends.
  static auto* cell = new LibraryCell<SoapyLib, SoapyLoadError>();
  return cell->get([] { return load_soapy_library(); });
}

std::string soapy_text(const char* text) { return text != nullptr ? utf8_lossy(text) : std::string(); }

// The C functions read up to the first NUL, so a text such as "ab", NUL, "cd" would arrive as "ab"
// and name something else. Refusing it keeps the text whole.
IoResult<void> soapy_check_text(std::string_view text) {
  if (text.find('\0') != std::string_view::npos)
    return std::unexpected(IoError{IoErrorKind::invalid_input, "SoapySDR へ渡す文字列に NUL がある"});
  return {};
}

IoError soapy_error(const SoapyEntryPoints& entries, std::string_view step) {
  // The last-error text belongs to the most recent SoapySDR call, so build this error before
  // making another call on the same thread. The text is copied here.
  std::string reason = soapy_text(entries.lastError());
  if (reason.empty()) reason = "理由は不明";
  return IoError{IoErrorKind::other, fmt::format("SoapySDR: {}に失敗した: {}", step, reason)};
}

// With an empty serial, {driver=x, uri=usb:1} gives "uri=usb:1" and {driver=x, index=0} gives
// "driver=x,index=0". The map's ordering makes equal maps give equal texts, which lets the text
// serve as a lookup key.
std::string soapy_args_text(std::string_view serial, const SoapyArgs& args) {
  if (!serial.empty()) return fmt::format("serial={}", serial);
  if (auto it = args.find("uri"); it != args.end()) return fmt::format("uri={}", it->second);
  std::string text;
  for (const auto& [key, value] : args) {
    if (!text.empty()) text += ',';
    text += key;
    text += '=';
    text += value;
  }
  return text;
}

// ---- the argument record ----

IoResult<SoapyKwargs> SoapyKwargs::from(const SoapyArgs& args) {
  SoapyKwargs k;
  for (const auto& [key, value] : args) {
    if (auto r = soapy_check_text(key); !r) return std::unexpected(std::move(r.error()));
    if (auto r = soapy_check_text(value); !r) return std::unexpected(std::move(r.error()));
    k.keys_.push_back(key);
    k.values_.push_back(value);
  }
  // The pointers are taken only after the last push_back: a growing vector moves its strings, and
  // a short string keeps its characters inside the object, so earlier pointers would dangle.
  k.refresh();
  return k;
}

// Both sides are refreshed: this record must point at the texts it took over, and the other must
// stop pointing at texts it gave away. The move constructor relies on this too.
SoapyKwargs& SoapyKwargs::operator=(SoapyKwargs&& other) noexcept {
  keys_ = std::move(other.keys_);
  values_ = std::move(other.values_);
  refresh();
  other.refresh();
  return *this;
}

// Rebuilds the C record from the owned strings and has to run after any change to them. Keys and
// values are pushed in pairs, so the one size fits both arrays; an empty map gives size 0 and null
// arrays.
void SoapyKwargs::refresh() {
  key_ptrs_.clear();
  value_ptrs_.clear();
  for (std::string& k : keys_) key_ptrs_.push_back(k.data());
  for (std::string& v : values_) value_ptrs_.push_back(v.data());
  record_.size = keys_.size();
  record_.keys = key_ptrs_.empty() ? nullptr : key_ptrs_.data();
  record_.vals = value_ptrs_.empty() ? nullptr : value_ptrs_.data();
}

// ---- one device ----

SoapyDevice::~SoapyDevice() {
  if (stream_ != nullptr) {
    if (stream_active_) entries_->deactivateStream(device_, stream_, 0, 0);
    entries_->closeStream(device_, stream_);
  }
  entries_->unmake(device_);
}

// For calls that report success as 0; any other code, positive ones included, becomes an error.
// The code itself is dropped in favour of the last-error text.
IoResult<void> SoapyDevice::check(int code, std::string_view step) const {
  if (code == 0) return {};
  return std::unexpected(soapy_error(*entries_, step));
}

IoResult<std::vector<RateRange>> SoapyDevice::sample_rate_ranges() {
  std::size_t n = 0;
  SoapySDRRange* ranges = entries_->getSampleRateRange(device_, kSoapyRx, 0, &n);
  // A null result can mean either a failure or no ranges at all; only the last-error text tells
  // them apart.
  if (ranges == nullptr) {
    if (!last_error_text().empty()) return std::unexpected(soapy_error(*entries_, "レートの範囲の取得"));
    return std::vector<RateRange>{};
  }
  std::vector<RateRange> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back({ranges[i].minimum, ranges[i].maximum});
  // The array was allocated by the library, so the library's own free has to release it, after the
  // values are copied out.
  entries_->free(ranges);
  return out;
}

IoResult<void> SoapyDevice::set_sample_rate(double rate_hz) {
  return check(entries_->setSampleRate(device_, kSoapyRx, 0, rate_hz), "サンプルレートの設定");
}

double SoapyDevice::sample_rate() { return entries_->getSampleRate(device_, kSoapyRx, 0); }

IoResult<void> SoapyDevice::set_frequency(double hz) {
  // An empty record is passed rather than a null pointer: its size is 0, so no arguments are read
  // from it.
  const SoapyKwargs none;
  return check(entries_->setFrequency(device_, kSoapyRx, 0, hz, none.get()), "周波数の設定");
}

IoResult<bool> SoapyDevice::has_frequency_correction() {
  // The bool has no room for an error code, so a false caused by a failure shows only in the
  // last-error text.
  const bool has = entries_->hasFrequencyCorrection(device_, kSoapyRx, 0);
  if (!last_error_text().empty()) return std::unexpected(soapy_error(*entries_, "周波数補正の対応の問い合わせ"));
  return has;
}

IoResult<void> SoapyDevice::set_frequency_correction(double ppm) {
  return check(entries_->setFrequencyCorrection(device_, kSoapyRx, 0, ppm), "周波数補正の設定");
}

IoResult<std::vector<SoapyGainElement>> SoapyDevice::gain_elements() {
  std::size_t n = 0;
  char** names = entries_->listGains(device_, kSoapyRx, 0, &n);
  if (names == nullptr) {
    if (!last_error_text().empty()) return std::unexpected(soapy_error(*entries_, "ゲイン要素の一覧の取得"));
    return std::vector<SoapyGainElement>{};
  }
  std::vector<SoapyGainElement> out;
  for (std::size_t i = 0; i < n; ++i) {
    // The library is asked with its own raw bytes, because the cleaned name may differ from the
    // one it knows. A null name is asked for as an empty text.
    const char* raw = names[i] != nullptr ? names[i] : "";
    const SoapySDRRange r = entries_->getGainElementRange(device_, kSoapyRx, 0, raw);
    std::string name = soapy_text(raw);
    if (!std::isfinite(r.minimum) || !std::isfinite(r.maximum)) {
      log::warn(kSoapyFfiLogTarget, "SoapySDR: ゲイン要素 {} の範囲が数でないので無視する", name);
      continue;
    }
    // A step that is not finite does not cost the element its place: bounds 0 and 40 with a NaN
    // step are kept with step 0.0.
    out.push_back({std::move(name), r.minimum, r.maximum, std::isfinite(r.step) ? r.step : 0.0});
  }
  // Frees the strings and their array together, so the names must already have been copied.
  // Elements skipped above are released here as well.
  entries_->Strings_clear(&names, n);
  return out;
}

bool SoapyDevice::has_gain_mode() { return entries_->hasGainMode(device_, kSoapyRx, 0); }

IoResult<void> SoapyDevice::set_gain_mode(bool automatic) {
  return check(entries_->setGainMode(device_, kSoapyRx, 0, automatic), "AGC の切り替え");
}

IoResult<void> SoapyDevice::set_gain_element(std::string_view name, double db) {
  if (auto r = soapy_check_text(name); !r) return r;
  // A string_view need not end in NUL, so a terminated copy is made for the C call.
  const std::string c_name(name);
  return check(entries_->setGainElement(device_, kSoapyRx, 0, c_name.c_str(), db),
               fmt::format("ゲイン要素 {} の設定", name));
}

IoResult<void> SoapyDevice::write_setting(std::string_view key, std::string_view value) {
  if (auto r = soapy_check_text(key); !r) return r;
  if (auto r = soapy_check_text(value); !r) return r;
  const std::string k(key), v(value);
  return check(entries_->writeSetting(device_, k.c_str(), v.c_str()), fmt::format("設定 {} の書き込み", key));
}

// Setup and activation are tracked apart. If activation fails, the stream stays set up and the
// next call only retries the activation; the destructor then closes it without deactivating.
IoResult<void> SoapyDevice::start_stream() {
  if (stream_ == nullptr) {
    const SoapyKwargs none;
    const std::size_t channels[1] = {0};
    stream_ = entries_->setupStream(device_, kSoapyRx, "CF32", channels, 1, none.get());
    if (stream_ == nullptr) return std::unexpected(soapy_error(*entries_, "ストリームを張るの"));
  }
  if (!stream_active_) {
    if (auto r = check(entries_->activateStream(device_, stream_, 0, 0, 0), "ストリームの開始"); !r) return r;
    stream_active_ = true;
  }
  return {};
}

int SoapyDevice::read_stream(Iq* buffer, std::size_t count, long timeout_us) {
  if (stream_ == nullptr) return kSoapyStreamError;
  // One buffer pointer for the one channel set up in start_stream. The count is in samples, not
  // bytes, and the flags and timestamp the library fills in are dropped.
  void* const buffs[1] = {buffer};
  int flags = 0;
  long long time_ns = 0;
  return entries_->readStream(device_, stream_, buffs, count, &flags, &time_ns, timeout_us);
}

std::string SoapyDevice::last_error_text() { return soapy_text(entries_->lastError()); }

}  // namespace orvek::sdr
