#pragma once
// A source for driving the reader's gain control by hand: the capability report it answers can be changed
// between windows (or scripted as a sequence, one report per call), each set_gain call is noted and answered by
// a rule the test sets (success, or an error of a given kind), and nothing is ever read from it.

#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "sdr/source.h"

namespace orvek::engine::testing {

class GainSource final : public sdr::IqSource {
 public:
  explicit GainSource(const sdr::GainSteps& caps, double rate = 4000.0) : caps_(caps), rate_(rate) {}

  // The report from now on.
  void set_caps(sdr::GainSteps caps) { caps_ = std::move(caps); }
  // Reports answered one per gain_steps call, before falling back on the current one.
  void script_caps(std::vector<sdr::GainSteps> reports) { scripted_.assign(reports.begin(), reports.end()); }
  // Every set_gain call from now on fails with this kind (none: succeeds).
  void fail_with(std::optional<sdr::IoErrorKind> kind) {
    answer_ = [kind](const sdr::SourceGain&) -> sdr::IoResult<void> {
      if (!kind) return {};
      return std::unexpected(sdr::IoError{*kind, "デバイスが答えない"});
    };
  }
  void answer_with(std::function<sdr::IoResult<void>(const sdr::SourceGain&)> answer) { answer_ = std::move(answer); }

  const std::vector<sdr::SourceGain>& calls() const { return calls_; }
  std::size_t caps_reads() const { return caps_reads_; }

  sdr::IoResult<std::size_t> read_chunk(sdr::IqBlock& block) override {
    block.clear();
    return std::size_t{0};
  }
  double sample_rate_hz() const override { return rate_; }
  double center_freq_hz() const override { return 158e6; }
  std::uint64_t dropped_total() const override { return 0; }
  sdr::IoResult<void> set_gain(const sdr::SourceGain& gain) override {
    calls_.push_back(gain);
    return answer_ ? answer_(gain) : sdr::IoResult<void>{};
  }
  void set_stop_flag(sdr::StopFlag) override {}
  sdr::SourceCounters counters() const override { return {}; }
  sdr::GainSteps gain_steps() const override {
    ++caps_reads_;
    if (!scripted_.empty()) {
      sdr::GainSteps next = scripted_.front();
      scripted_.pop_front();
      return next;
    }
    return caps_;
  }

 private:
  sdr::GainSteps caps_;
  mutable std::deque<sdr::GainSteps> scripted_;
  mutable std::size_t caps_reads_ = 0;
  double rate_;
  std::function<sdr::IoResult<void>(const sdr::SourceGain&)> answer_;
  std::vector<sdr::SourceGain> calls_;
};

}  // namespace orvek::engine::testing
