// A SoapySDR device module for the tests, built against Debian's SoapySDR headers and loaded by Debian's
// libSoapySDR through SOAPY_SDR_PLUGIN_PATH. It registers the drivers "orvektest" (which also takes the lines
// without a driver), "rtlsdr", "hackrf", "HackRF", "RTLSDR" and "audio"; their
// devices come from a script, one device per line, "key=value" pairs separated by ",", all of them reported by
// the enumeration. The keys that steer a device:
//   serial, label, uri        identity
//   rates=MIN:MAX;MIN:MAX     sample-rate ranges ("none": no ranges)
//   rate_offset=X             the device sets the asked rate plus X
//   gains=NAME:MIN:MAX:STEP;… gain elements ("inf" and "nan" read as such)
//   fc=1                      hardware frequency correction
//   agc=1                     an automatic gain mode
//   reads=T;T;…               readStream results in turn: a count N (≥ 1: that many samples at most, else the code
//                             N itself), "full" (as many as asked) or "throw" (fails with the text "scripted read
//                             failure"); then `after` (default "full") for ever
//   level=X                   every sample is (X, -X/2); default 0.5
//   fail=CALL;CALL            those calls fail with the text "scripted {CALL} failure"
// The script is what orvek_soapy_test_set_devices last gave, else the file ORVEK_SOAPY_TEST_DEVICES names. Every
// call is logged as "{serial or label} {call} {arguments}", read back with orvek_soapy_test_calls.

#include <SoapySDR/Device.hpp>
#include <SoapySDR/Errors.hpp>
#include <SoapySDR/Registry.hpp>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

std::mutex g_mutex;
std::optional<std::string> g_script;
std::vector<std::string> g_calls;
int g_live = 0;

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  if (s.empty()) return out;
  std::string cur;
  for (char c : s) {
    if (c == sep) {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  out.push_back(cur);
  return out;
}

std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  const auto e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

std::string script_text() {
  std::lock_guard lock(g_mutex);
  if (g_script) return *g_script;
  const char* path = std::getenv("ORVEK_SOAPY_TEST_DEVICES");
  if (path == nullptr) return "";
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

SoapySDR::KwargsList scripted_devices() {
  SoapySDR::KwargsList out;
  std::istringstream in(script_text());
  for (std::string line; std::getline(in, line);) {
    line = trim(line);
    if (line.empty() || line[0] == '#') continue;
    SoapySDR::Kwargs args;
    for (const std::string& pair : split(line, ',')) {
      const auto eq = pair.find('=');
      if (eq == std::string::npos) continue;
      args[trim(pair.substr(0, eq))] = trim(pair.substr(eq + 1));
    }
    out.push_back(args);
  }
  return out;
}

std::string value_of(const SoapySDR::Kwargs& a, const std::string& key, const std::string& fallback = "") {
  const auto it = a.find(key);
  return it != a.end() ? it->second : fallback;
}

void log_call(const std::string& line) {
  std::lock_guard lock(g_mutex);
  g_calls.push_back(line);
}

// The shortest text without exponent that reads back as the same double.
std::string number(double v) {
  char buf[400];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

class TestDevice final : public SoapySDR::Device {
 public:
  explicit TestDevice(SoapySDR::Kwargs script) : script_(std::move(script)) {
    name_ = value_of(script_, "serial", value_of(script_, "label", "?"));
    for (const std::string& r : split(value_of(script_, "rates"), ';')) {
      if (r == "none") continue;
      const auto p = split(r, ':');
      if (p.size() == 2) rates_.emplace_back(std::strtod(p[0].c_str(), nullptr), std::strtod(p[1].c_str(), nullptr));
    }
    for (const std::string& g : split(value_of(script_, "gains"), ';')) {
      const auto p = split(g, ':');
      if (p.size() == 4)
        gains_.push_back({p[0], SoapySDR::Range(std::strtod(p[1].c_str(), nullptr), std::strtod(p[2].c_str(), nullptr),
                                                std::strtod(p[3].c_str(), nullptr))});
    }
    reads_ = split(value_of(script_, "reads"), ';');
    after_ = value_of(script_, "after", "full");
    level_ = static_cast<float>(std::strtod(value_of(script_, "level", "0.5").c_str(), nullptr));
    fails_ = split(value_of(script_, "fail"), ';');
    rate_offset_ = std::strtod(value_of(script_, "rate_offset", "0").c_str(), nullptr);
    std::lock_guard lock(g_mutex);
    ++g_live;
  }
  ~TestDevice() override {
    log_call(name_ + " unmake");
    std::lock_guard lock(g_mutex);
    --g_live;
  }

  std::string getDriverKey() const override { return value_of(script_, "driver"); }
  std::string getHardwareKey() const override { return "orvek-test"; }
  size_t getNumChannels(const int) const override { return 1; }

  SoapySDR::RangeList getSampleRateRange(const int dir, const size_t ch) const override {
    call("getSampleRateRange", dir, ch, "");
    SoapySDR::RangeList out;
    for (const auto& [lo, hi] : rates_) out.emplace_back(lo, hi);
    return out;
  }
  void setSampleRate(const int dir, const size_t ch, const double rate) override {
    call("setSampleRate", dir, ch, number(rate));
    rate_ = rate + rate_offset_;
  }
  double getSampleRate(const int, const size_t) const override { return rate_; }
  void setFrequency(const int dir, const size_t ch, const double f, const SoapySDR::Kwargs&) override {
    call("setFrequency", dir, ch, number(f));
  }
  bool hasFrequencyCorrection(const int dir, const size_t ch) const override {
    call("hasFrequencyCorrection", dir, ch, "");
    return value_of(script_, "fc") == "1";
  }
  void setFrequencyCorrection(const int dir, const size_t ch, const double v) override {
    call("setFrequencyCorrection", dir, ch, number(v));
  }
  std::vector<std::string> listGains(const int dir, const size_t ch) const override {
    call("listGains", dir, ch, "");
    std::vector<std::string> out;
    for (const auto& g : gains_) out.push_back(g.first);
    return out;
  }
  SoapySDR::Range getGainRange(const int, const size_t, const std::string& name) const override {
    for (const auto& g : gains_)
      if (g.first == name) return g.second;
    throw std::runtime_error("no gain element " + name);
  }
  void setGain(const int dir, const size_t ch, const std::string& name, const double v) override {
    call("setGain", dir, ch, name + " " + number(v));
  }
  bool hasGainMode(const int, const size_t) const override { return value_of(script_, "agc") == "1"; }
  void setGainMode(const int dir, const size_t ch, const bool automatic) override {
    call("setGainMode", dir, ch, automatic ? "true" : "false");
  }
  void writeSetting(const std::string& key, const std::string& value) override {
    call("writeSetting", SOAPY_SDR_RX, 0, key + " " + value);
  }

  SoapySDR::Stream* setupStream(const int dir, const std::string& format, const std::vector<size_t>& channels,
                                const SoapySDR::Kwargs&) override {
    std::string chans;
    for (size_t c : channels) chans += std::to_string(c) + " ";
    call("setupStream", dir, 0, format + " " + chans);
    if (format != "CF32") throw std::runtime_error("only CF32");
    return reinterpret_cast<SoapySDR::Stream*>(this);
  }
  void closeStream(SoapySDR::Stream*) override { log_call(name_ + " closeStream"); }
  int activateStream(SoapySDR::Stream*, const int, const long long, const size_t) override {
    call("activateStream", SOAPY_SDR_RX, 0, "");
    return 0;
  }
  int deactivateStream(SoapySDR::Stream*, const int, const long long) override {
    log_call(name_ + " deactivateStream");
    return 0;
  }
  int readStream(SoapySDR::Stream*, void* const* buffs, const size_t n, int& flags, long long& time_ns,
                 const long) override {
    flags = 0;
    time_ns = 0;
    const std::string token = next_ < reads_.size() ? reads_[next_++] : after_;
    if (token == "throw") throw std::runtime_error("scripted read failure");
    size_t count = n;
    if (token != "full") {
      const long v = std::strtol(token.c_str(), nullptr, 10);
      if (v < 1) return static_cast<int>(v);
      count = std::min(n, static_cast<size_t>(v));
    }
    if (pattern_.size() < 2 * count) {
      pattern_.resize(2 * n);
      for (size_t k = 0; k < pattern_.size(); k += 2) {
        pattern_[k] = level_;
        pattern_[k + 1] = -level_ / 2;
      }
    }
    std::memcpy(buffs[0], pattern_.data(), 2 * count * sizeof(float));
    return static_cast<int>(count);
  }

 private:
  void call(const char* what, int dir, size_t ch, const std::string& args) const {
    std::string line = name_ + " " + what;
    if (dir != SOAPY_SDR_RX || ch != 0) line += " WRONG-CHANNEL";
    if (!args.empty()) line += " " + args;
    log_call(line);
    for (const std::string& f : fails_)
      if (f == what) throw std::runtime_error(std::string("scripted ") + what + " failure");
  }

  SoapySDR::Kwargs script_;
  std::string name_;
  std::vector<std::pair<double, double>> rates_;
  std::vector<std::pair<std::string, SoapySDR::Range>> gains_;
  std::vector<std::string> reads_;
  std::string after_;
  std::vector<std::string> fails_;
  size_t next_ = 0;
  float level_ = 0.5f;
  double rate_ = 0;
  double rate_offset_ = 0;
  std::vector<float> pattern_;
};

// The devices of one driver: those whose script names it, matching every argument asked for.
SoapySDR::KwargsList find_for(const std::string& driver, const SoapySDR::Kwargs& asked) {
  SoapySDR::KwargsList out;
  for (const SoapySDR::Kwargs& d : scripted_devices()) {
    const std::string own = value_of(d, "driver");
    const bool mine = own == driver || (driver == "orvektest" && own.empty());
    if (!mine) continue;
    bool match = true;
    for (const auto& [k, v] : asked)
      if (k != "driver" && value_of(d, k) != v) match = false;
    if (match) out.push_back(d);
  }
  return out;
}

SoapySDR::Device* make_for(const std::string& driver, const SoapySDR::Kwargs& args) {
  std::string asked;
  for (const auto& [k, v] : args) asked += (asked.empty() ? "" : ",") + k + "=" + v;
  log_call("make " + driver + " " + asked);
  const auto found = find_for(driver, args);
  if (found.empty()) throw std::runtime_error("no scripted device for " + asked);
  for (const std::string& f : split(value_of(found.front(), "fail"), ';'))
    if (f == "make") throw std::runtime_error("scripted make failure");
  return new TestDevice(found.front());
}

SoapySDR::KwargsList find_test(const SoapySDR::Kwargs& a) { return find_for("orvektest", a); }
SoapySDR::KwargsList find_rtlsdr(const SoapySDR::Kwargs& a) { return find_for("rtlsdr", a); }
SoapySDR::KwargsList find_hackrf(const SoapySDR::Kwargs& a) { return find_for("hackrf", a); }
SoapySDR::KwargsList find_audio(const SoapySDR::Kwargs& a) { return find_for("audio", a); }
SoapySDR::Device* make_test(const SoapySDR::Kwargs& a) { return make_for("orvektest", a); }
SoapySDR::Device* make_audio(const SoapySDR::Kwargs& a) { return make_for("audio", a); }
SoapySDR::Device* make_rtlsdr(const SoapySDR::Kwargs& a) { return make_for("rtlsdr", a); }
SoapySDR::Device* make_hackrf(const SoapySDR::Kwargs& a) { return make_for("hackrf", a); }

const SoapySDR::Registry register_test("orvektest", &find_test, &make_test, SOAPY_SDR_ABI_VERSION);
const SoapySDR::Registry register_rtlsdr("rtlsdr", &find_rtlsdr, &make_rtlsdr, SOAPY_SDR_ABI_VERSION);
const SoapySDR::Registry register_hackrf("hackrf", &find_hackrf, &make_hackrf, SOAPY_SDR_ABI_VERSION);
// Driver names in other letter cases, for the rules that ignore case.
SoapySDR::KwargsList find_hackrf_caps(const SoapySDR::Kwargs& a) { return find_for("HackRF", a); }
SoapySDR::KwargsList find_rtlsdr_caps(const SoapySDR::Kwargs& a) { return find_for("RTLSDR", a); }
SoapySDR::Device* make_hackrf_caps(const SoapySDR::Kwargs& a) { return make_for("HackRF", a); }
SoapySDR::Device* make_rtlsdr_caps(const SoapySDR::Kwargs& a) { return make_for("RTLSDR", a); }
const SoapySDR::Registry register_hackrf_caps("HackRF", &find_hackrf_caps, &make_hackrf_caps, SOAPY_SDR_ABI_VERSION);
const SoapySDR::Registry register_rtlsdr_caps("RTLSDR", &find_rtlsdr_caps, &make_rtlsdr_caps, SOAPY_SDR_ABI_VERSION);
// A stand-in for SoapySDR's sound-card driver, which a listing never offers as a receiver (libSoapySDR has its
// own loop-back driver "null").
const SoapySDR::Registry register_audio("audio", &find_audio, &make_audio, SOAPY_SDR_ABI_VERSION);

}  // namespace

// ---- steering, for the tests that share the process with the module ----

extern "C" __attribute__((visibility("default"))) void orvek_soapy_test_set_devices(const char* script) {
  std::lock_guard lock(g_mutex);
  g_script = script != nullptr ? std::optional<std::string>(script) : std::nullopt;
}

// Copies the call log, one call per line, into `out` (at most `size` bytes, NUL-terminated); returns the length
// the whole log needs.
extern "C" __attribute__((visibility("default"))) size_t orvek_soapy_test_calls(char* out, size_t size) {
  std::lock_guard lock(g_mutex);
  std::string all;
  for (const std::string& c : g_calls) all += c + "\n";
  if (out != nullptr && size > 0) {
    const size_t n = std::min(size - 1, all.size());
    std::memcpy(out, all.data(), n);
    out[n] = '\0';
  }
  return all.size();
}

extern "C" __attribute__((visibility("default"))) void orvek_soapy_test_clear_calls() {
  std::lock_guard lock(g_mutex);
  g_calls.clear();
}

extern "C" __attribute__((visibility("default"))) int orvek_soapy_test_live_devices() {
  std::lock_guard lock(g_mutex);
  return g_live;
}
