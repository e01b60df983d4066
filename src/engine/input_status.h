#pragma once
// The reader's input and gain status of one session, shared with the decode thread, and its JSON form (the
// "input" of the rx_quality event).

#include <atomic>
#include <cstdint>
#include <limits>
#include <mutex>
#include <string>
#include <string_view>

#include "base/json/write.h"

namespace orvek::engine {

enum class UnavailableReason : std::uint8_t { TunerAgc, ServerForbids, NoGain };
std::string_view to_string(UnavailableReason r);

// The automatic gain control's reported state.
struct AutoGainState {
  enum class Kind : std::uint8_t { Unavailable, Manual, AtCeiling, Lowered, AtFloorClipping };
  Kind kind = Kind::Manual;
  UnavailableReason reason = UnavailableReason::NoGain;  // meaningful only for Unavailable

  static AutoGainState of(Kind k) { return {k, UnavailableReason::NoGain}; }
  static AutoGainState unavailable(UnavailableReason r) { return {Kind::Unavailable, r}; }

  friend bool operator==(const AutoGainState& a, const AutoGainState& b) {
    return a.kind == b.kind && (a.kind != Kind::Unavailable || a.reason == b.reason);
  }
};

// The label of the gain model "none", which a session shows until its gain control publishes.
inline constexpr std::string_view kNoGainLabel = "—";

// A copy of the status as the rx_quality event carries it.
struct InputReport {
  std::uint64_t clipped = 0;
  std::uint64_t samples = 0;
  std::string gain;
  AutoGainState auto_state;
  bool operator==(const InputReport&) const = default;
};

// The shared record. The counters and the gain dB are single words written by the reader and read without the
// lock; the gain label and the state change together under it.
class InputStatus {
 public:
  std::atomic<std::uint64_t> clipped{0};  // cumulative clipped values of the source
  std::atomic<std::uint64_t> samples{0};  // cumulative counted values of the source
  std::atomic<float> gain_db{std::numeric_limits<float>::quiet_NaN()};  // NaN: the setting has no dB value

  void publish(std::string gain_label, AutoGainState state);
  std::string gain_label() const;
  AutoGainState auto_state() const;
  InputReport report() const;

 private:
  mutable std::mutex mutex_;
  std::string gain_label_{kNoGainLabel};
  AutoGainState auto_state_;
};

void write_json(json::Writer& w, const AutoGainState& s);
void write_json(json::Writer& w, const InputReport& r);

}  // namespace orvek::engine
