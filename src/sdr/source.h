#pragma once
// The one interface through which the engine sees a receiver, with the records that cross it. Every back-end
// (file player, RTL-SDR, HackRF, Airspy, SoapySDR, rtl_tcp, SpyServer) implements IqSource; the engine drives
// it from the session-starting thread first and then from the reader thread only, never from two at once.

#include <atomic>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/config.h"

namespace orvek::sdr {

// One complex sample: in-phase first, then quadrature, full scale about 1.0.
using Iq = std::complex<float>;
// An IQ block; owned by the caller of read_chunk, which keeps its capacity from block to block.
using IqBlock = std::vector<Iq>;

// Live sources deliver exactly this many samples per successful read.
inline constexpr std::size_t kBlockSamples = 262144;

// ---- errors ----

enum class IoErrorKind : std::uint8_t {
  not_found,
  invalid_input,
  invalid_data,
  timed_out,
  interrupted,
  unsupported,
  unexpected_eof,
  would_block,
  resource_busy,
  other,
};
std::string_view to_string(IoErrorKind kind);

// An error of the sources: a kind and the text users see (the radio's error state shows display()).
struct IoError {
  IoErrorKind kind = IoErrorKind::other;
  std::string message;

  // The form shown to users: the program's own text, or the operating system's text for a system error.
  const std::string& display() const { return message; }
  bool operator==(const IoError&) const = default;
};

template <typename T>
using IoResult = std::expected<T, IoError>;

// A system error (an errno value): its kind from the standard set and the operating system's text.
IoError os_error(int errnum);

// What every live source answers once the session's stop flag is set; the engine takes it as a normal end.
IoError stop_requested();

// ---- records ----

// The gain values set_gain takes; the variant index is the kind's tag.
struct SourceGain {
  struct Rtl {
    config::RtlGain gain;
    bool operator==(const Rtl&) const = default;
  };
  using Airspy = config::AirspyGain;
  struct HackRf {
    bool amp = false;
    std::uint8_t lna_db = 0;
    std::uint8_t vga_db = 0;
    bool operator==(const HackRf&) const = default;
  };
  struct Soapy {
    std::vector<std::pair<std::string, double>> elements;  // ascending by name
    bool agc = false;
    bool operator==(const Soapy&) const = default;
  };
  struct SpyServer {
    std::uint32_t gain = 0;  // gain index
    bool operator==(const SpyServer&) const = default;
  };

  std::variant<Rtl, Airspy, HackRf, Soapy, SpyServer> kind;
  bool operator==(const SourceGain&) const = default;
};

enum class GainKind : std::uint8_t { rtl = 0, airspy = 1, hack_rf = 2, soapy = 3, spy_server = 4 };
inline constexpr std::size_t kGainKinds = 5;
std::string_view to_string(GainKind kind);
GainKind gain_kind(const SourceGain& gain);

// A playback event a source reports beside its data; only the file player raises them.
struct SourceMarker {
  struct Seek {
    std::uint64_t position = 0;  // sample of the recording playback jumped to
    bool operator==(const Seek&) const = default;
  };
  struct End {
    bool operator==(const End&) const = default;
  };
  std::variant<Seek, End> kind;
  bool operator==(const SourceMarker&) const = default;
};

struct SourceCounters {
  std::uint64_t clipped = 0;    // device samples that met the full-scale test, cumulative
  std::uint64_t converted = 0;  // device samples converted to floats, cumulative
  float peak = 0.0f;            // largest part magnitude of the latest read_chunk, 0.0 to 1.0
  bool operator==(const SourceCounters&) const = default;
};

// One gain element a SoapySDR device declares.
struct SoapyGainElement {
  std::string name;
  double min_db = 0;
  double max_db = 0;
  double step_db = 0;
  bool operator==(const SoapyGainElement&) const = default;
};

// What gain control a source offers right now; the variant index is the kind's tag.
struct GainSteps {
  struct NoControl {
    bool operator==(const NoControl&) const = default;
  };
  struct TunerSteps {
    std::vector<float> steps_db;  // ascending
    bool operator==(const TunerSteps&) const = default;
  };
  struct TunerAuto {
    bool operator==(const TunerAuto&) const = default;
  };
  struct ServerNoControl {
    bool operator==(const ServerNoControl&) const = default;
  };
  struct HackRf {
    bool operator==(const HackRf&) const = default;
  };
  struct Airspy {
    bool operator==(const Airspy&) const = default;
  };
  struct Soapy {
    std::vector<SoapyGainElement> elements;
    bool agc = false;  // the device's automatic gain is now on
    bool operator==(const Soapy&) const = default;
  };
  struct SpyServer {
    std::uint32_t max_index = 0;
    bool can_control = false;  // false while the server has not said
    bool operator==(const SpyServer&) const = default;
  };

  std::variant<NoControl, TunerSteps, TunerAuto, ServerNoControl, HackRf, Airspy, Soapy, SpyServer> kind;
  bool operator==(const GainSteps&) const = default;
};

// One element of the reader-to-decoder queue; a pending marker goes ahead of the block read with it.
struct ReaderMessage {
  struct Block {
    IqBlock samples;  // moved, never copied
  };
  struct Seek {
    std::uint64_t position = 0;
  };
  struct End {};
  std::variant<Block, Seek, End> kind;
};

// The session's stop flag: created and set by the engine, only read by sources.
using StopFlag = std::shared_ptr<const std::atomic<bool>>;
// Called with a text while the source is reconnecting (why), with none once it receives again.
using ReconnectCallback = std::move_only_function<void(std::optional<std::string>)>;

// True once a stop flag is installed and set.
inline bool stop_set(const StopFlag& flag) { return flag && flag->load(std::memory_order_relaxed); }

// ---- the interface ----

class IqSource {
 public:
  virtual ~IqSource() = default;

  // Empties `block` (capacity kept), appends the next block and returns its length. May block; returns
  // the kind interrupted soon after the stop flag is set. 0: nothing more, unless a marker is pending.
  virtual IoResult<std::size_t> read_chunk(IqBlock& block) = 0;
  // Rate of the delivered blocks (after the source's own rate conversion), Hz.
  virtual double sample_rate_hz() const = 0;
  // Centre frequency of the delivered signal, Hz.
  virtual double center_freq_hz() const = 0;
  // Chunks discarded or lost between the device and the caller, cumulative.
  virtual std::uint64_t dropped_total() const = 0;
  // Applies a gain while running. Default: refuses every value (unsupported).
  virtual IoResult<void> set_gain(const SourceGain& gain);
  // Keeps `flag` (releasing any kept before) and checks it in every wait.
  virtual void set_stop_flag(StopFlag flag) = 0;
  // A source that reconnects by itself keeps the callback. Default: destroys it at once.
  virtual void set_reconnect_callback(ReconnectCallback callback);
  // The pending marker, leaving none behind. Default: none.
  virtual std::optional<SourceMarker> take_marker();
  // Clipped and converted samples and the latest peak, read after each block for the input level and the gain
  // control.
  virtual SourceCounters counters() const = 0;
  // Answers from the current gain settings; asked again after a gain change.
  virtual GainSteps gain_steps() const = 0;
};

}  // namespace orvek::sdr
