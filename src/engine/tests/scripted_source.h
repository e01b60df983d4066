#pragma once
// A source that plays a script: per read a block (or no samples), an error, or a wait for the stop flag, each with
// the marker, counters and loss count it leaves behind. Once the stop flag is set every read answers interrupted,
// as every real source does. Tests wait on its read count instead of sleeping.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "sdr/source.h"

namespace orvek::engine::testing {

struct StepSamples {
  std::size_t n = 0;
  sdr::Iq value{0.25f, -0.25f};
};
struct StepFail {
  sdr::IoError error;
};
struct StepWaitForStop {};
struct Step {
  using Samples = StepSamples;
  using Fail = StepFail;
  using WaitForStop = StepWaitForStop;
  std::variant<Samples, Fail, WaitForStop> action;
  std::optional<sdr::SourceMarker> marker;
  std::optional<sdr::SourceCounters> counters;  // the counters from this read on
  std::uint64_t dropped_total = 0;

  static Step block(std::size_t n, sdr::Iq value = {0.25f, -0.25f}) {
    Step s;
    s.action = Samples{n, value};
    return s;
  }
  static Step fail(std::string text, sdr::IoErrorKind kind = sdr::IoErrorKind::other) {
    Step s;
    s.action = Fail{sdr::IoError{kind, std::move(text)}};
    return s;
  }
  static Step end() {
    Step s;
    s.action = Samples{0};
    s.marker = sdr::SourceMarker{sdr::SourceMarker::End{}};
    return s;
  }
  static Step seek(std::uint64_t pos, std::size_t n = 0) {
    Step s;
    s.action = Samples{n};
    s.marker = sdr::SourceMarker{sdr::SourceMarker::Seek{pos}};
    return s;
  }
  static Step wait_for_stop() {
    Step s;
    s.action = WaitForStop{};
    return s;
  }
};

// What the test keeps of a source after the session took it.
struct ScriptProbe {
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t reads = 0;    // read_chunk calls begun
  bool waiting = false;     // inside a WaitForStop read
  bool released = false;    // the source was destroyed
  std::optional<std::string> last_reconnect_seen;
  sdr::ReconnectCallback reconnect;

  template <class Pred>
  bool wait(Pred pred, std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return pred(*this); });
  }
};

class ScriptedSource final : public sdr::IqSource {
 public:
  // `repeat`: after the script, the last step again for ever (an endless live source); else reads give 0.
  ScriptedSource(std::vector<Step> script, double rate = 2'400'000.0, bool repeat = false,
                 std::shared_ptr<ScriptProbe> probe = std::make_shared<ScriptProbe>())
      : script_(script.begin(), script.end()), rate_(rate), repeat_(repeat), probe_(std::move(probe)) {}
  ~ScriptedSource() override {
    std::lock_guard lock(probe_->mutex);
    probe_->released = true;
    probe_->changed.notify_all();
  }

  const std::shared_ptr<ScriptProbe>& probe() const { return probe_; }

  sdr::IoResult<std::size_t> read_chunk(sdr::IqBlock& block) override {
    block.clear();
    {
      std::lock_guard lock(probe_->mutex);
      ++probe_->reads;
      probe_->changed.notify_all();
    }
    if (sdr::stop_set(stop_)) return std::unexpected(sdr::stop_requested());
    if (script_.empty()) return std::size_t{0};
    Step step = script_.front();
    if (!(repeat_ && script_.size() == 1)) script_.pop_front();
    if (step.counters) counters_ = *step.counters;
    dropped_ = step.dropped_total;
    marker_ = step.marker;
    if (auto* f = std::get_if<Step::Fail>(&step.action)) return std::unexpected(f->error);
    if (std::holds_alternative<Step::WaitForStop>(step.action)) {
      {
        std::lock_guard lock(probe_->mutex);
        probe_->waiting = true;
        probe_->changed.notify_all();
      }
      // A device wait: the source looks at the flag every millisecond, as a real one does at its poll interval.
      while (!sdr::stop_set(stop_)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return std::unexpected(sdr::stop_requested());
    }
    const auto& s = std::get<Step::Samples>(step.action);
    block.assign(s.n, s.value);
    return s.n;
  }
  double sample_rate_hz() const override { return rate_; }
  double center_freq_hz() const override { return 158e6; }
  std::uint64_t dropped_total() const override { return dropped_; }
  void set_stop_flag(sdr::StopFlag flag) override { stop_ = std::move(flag); }
  void set_reconnect_callback(sdr::ReconnectCallback cb) override {
    std::lock_guard lock(probe_->mutex);
    probe_->reconnect = std::move(cb);
  }
  std::optional<sdr::SourceMarker> take_marker() override { return std::exchange(marker_, std::nullopt); }
  sdr::SourceCounters counters() const override { return counters_; }
  sdr::GainSteps gain_steps() const override { return sdr::GainSteps{sdr::GainSteps::NoControl{}}; }

 private:
  std::deque<Step> script_;
  double rate_;
  bool repeat_;
  std::shared_ptr<ScriptProbe> probe_;
  sdr::StopFlag stop_;
  std::optional<sdr::SourceMarker> marker_;
  sdr::SourceCounters counters_;
  std::uint64_t dropped_ = 0;
};

}  // namespace orvek::engine::testing
