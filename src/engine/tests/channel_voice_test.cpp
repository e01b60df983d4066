#include "engine/channel_voice.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace orvek::engine {
namespace {

std::vector<std::int16_t> tone(std::size_t n, double dbfs, std::size_t phase0 = 0) {
  const double amp = std::pow(10.0, dbfs / 20.0) * std::sqrt(2.0) * 32767.0;
  std::vector<std::int16_t> v(n);
  for (std::size_t i = 0; i < n; ++i)
    v[i] = static_cast<std::int16_t>(std::lround(amp * std::sin(2.0 * M_PI * 800.0 * double(i + phase0) / 8000.0)));
  return v;
}

// The session clock reads the fixture's microsecond counter.
class MicrosClock final : public SessionClock {
 public:
  explicit MicrosClock(const std::int64_t& us) : us_(us) {}
  ZonedTime now() const override {
    return ZonedTime::at(us_ / 1'000'000, static_cast<std::uint32_t>(us_ % 1'000'000) * 1000, TimeZone::utc());
  }

 private:
  const std::int64_t& us_;
};

class VoicePath : public ::testing::Test {
 protected:
  VoicePath() {
    ctx_.radio_id = "r1";
    ctx_.clock = std::make_shared<MicrosClock>(now_us_);
    ctx_.sink = [this](AudioEvent&& e) { events_.push_back(std::move(e)); };
    ctx_.store = load_voice_tuning(std::nullopt);
  }

  // Feeds `samples` in 160-sample batches at live pace: the clock advances by each batch's duration.
  void live(const std::string& ch, const std::vector<std::int16_t>& samples, bool timing = true) {
    for (std::size_t at = 0; at < samples.size(); at += 160) {
      const auto n = std::min<std::size_t>(160, samples.size() - at);
      process_channel_voice(ctx_, ch, ch, std::span(samples).subspan(at, n));
      now_us_ += static_cast<std::int64_t>(n) * 125;
      if (timing) voice_timing_step(ctx_);
    }
  }
  void set_params(const audio_dsp::Params& p) { ASSERT_TRUE(set_voice_params(*ctx_.store, p)); }
  ChannelVoiceState& state(const std::string& ch) { return ctx_.states.at(ch); }

  std::int64_t now_us_ = 1'700'000'000'000'000;
  std::vector<AudioEvent> events_;
  ChannelVoiceContext ctx_;
};

audio_dsp::Params neutral() {
  audio_dsp::Params p;
  p.auto_ = false;
  p.agc_enabled = false;
  p.low_cut_hz = 0;
  return p;
}

TEST_F(VoicePath, SequenceNumbersCountPerChannel) {
  const std::vector<std::int16_t> b(160, 0);
  for (int i = 0; i < 3; ++i) process_channel_voice(ctx_, "a", "A", b);
  process_channel_voice(ctx_, "b", "B", b);
  ASSERT_EQ(events_.size(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(events_[i].sequence, std::uint64_t(i + 1));
  EXPECT_EQ(events_[3].sequence, 1u);
  EXPECT_EQ(events_[3].channel_id, "b");
  EXPECT_EQ(events_[3].radio_id, "r1");
  EXPECT_EQ(events_[0].samples.size(), 160u);
}

TEST_F(VoicePath, LivePacedSpeechComesOutContinuousWithNothingInserted) {
  // Regression: a flush after every batch (its lookahead at 2.048 MS/s covers any live-paced batch) drained
  // 256 samples and reset the noise reducer each time, so 160 samples in gave 416 out, with a gap in each.
  set_params(neutral());
  const auto in = tone(160 * 25, -20);
  live("a", in);
  std::vector<std::int16_t> out;
  for (const auto& e : events_) out.insert(out.end(), e.samples.begin(), e.samples.end());
  ASSERT_EQ(events_.size(), 25u);
  ASSERT_EQ(out.size(), in.size());
  for (std::size_t n = 256; n < out.size(); ++n) ASSERT_EQ(out[n], in[n - 256]) << n;
  // The pause after the speech pushes the held tail out once.
  now_us_ += 200'000;
  voice_timing_step(ctx_);
  ASSERT_EQ(events_.size(), 26u);
  for (std::size_t n = 0; n < 256; ++n) ASSERT_EQ(events_.back().samples[n], in[in.size() - 256 + n]) << n;
  EXPECT_FALSE(state("a").pending);
  voice_timing_step(ctx_);
  EXPECT_EQ(events_.size(), 26u);
  EXPECT_TRUE(state("a").active);
}

TEST_F(VoicePath, FastReplayRunsAheadAndStaysOneSegment) {
  set_params(neutral());
  const auto in = tone(160 * 50, -20);
  live("a", in, false);
  // Clock frozen: the audio end runs ahead of now; no flush until a pause past the end.
  std::size_t total = 0;
  for (const auto& e : events_) total += e.samples.size();
  now_us_ = state("a").audio_end_us + 199'999;
  voice_timing_step(ctx_);
  EXPECT_EQ(total, in.size());
  EXPECT_EQ(events_.size(), 50u);
  now_us_ += 1;
  voice_timing_step(ctx_);
  EXPECT_EQ(events_.size(), 51u);
}

TEST_F(VoicePath, SegmentsStartFromTheLearnedGain) {
  record_channel_gain(*ctx_.store, "Ch_1", 20.0f);
  const std::vector<std::int16_t> quiet(160, 0);  // below the gate: the seeded gain holds
  process_channel_voice(ctx_, "c1", "Ch 1", quiet);
  EXPECT_EQ(state("c1").processor.gain_db_state, 20.0f);
  EXPECT_EQ(state("c1").gain_key, "Ch_1");
  process_channel_voice(ctx_, "c2", "Ch 2", quiet);
  EXPECT_EQ(state("c2").processor.gain_db_state, 12.0f);

  audio_dsp::Params manual;
  manual.auto_ = false;
  set_params(manual);
  process_channel_voice(ctx_, "c3", "Ch 1", quiet);
  EXPECT_EQ(state("c3").processor.gain_db_state, 12.0f);
}

TEST_F(VoicePath, OnlyHalfASecondOfSpeechTeachesAGain) {
  live("a", tone(8 * 400, -35));  // 400 ms
  now_us_ += 5'000'000;
  voice_timing_step(ctx_);
  EXPECT_FALSE(state("a").active);
  EXPECT_TRUE(ctx_.store->channel_gains.empty());

  live("a", tone(8 * 600, -35));  // 600 ms
  const float settled = state("a").processor.gain_db_state;
  now_us_ += 5'000'000;
  voice_timing_step(ctx_);
  ASSERT_EQ(ctx_.store->channel_gains.count("a"), 1u);
  // The drained tail runs one more block update before the learned value is read.
  EXPECT_NEAR(ctx_.store->channel_gains.at("a"), settled, 1.0f);
  EXPECT_GT(ctx_.store->channel_gains.at("a"), 12.0f);
}

TEST_F(VoicePath, FiveSecondsWithoutABatchEndTheSegment) {
  record_channel_gain(*ctx_.store, "a", 0.0f);
  const std::vector<std::int16_t> quiet(160, 0);
  process_channel_voice(ctx_, "a", "a", quiet);
  state("a").processor.gain_db_state = 5.0f;  // what the segment has reached
  now_us_ += 4'900'000;
  voice_timing_step(ctx_);
  process_channel_voice(ctx_, "a", "a", quiet);
  EXPECT_EQ(state("a").processor.gain_db_state, 5.0f);  // same segment, not seeded again

  now_us_ += 5'000'000;
  voice_timing_step(ctx_);
  EXPECT_FALSE(state("a").active);
  process_channel_voice(ctx_, "a", "a", quiet);
  EXPECT_EQ(state("a").processor.gain_db_state, 0.0f);  // new segment from the stored gain
}

TEST_F(VoicePath, ClockSteppingBackRestartsTheChannel) {
  const std::vector<std::int16_t> b(160, 0);
  process_channel_voice(ctx_, "a", "a", b);
  now_us_ -= 60'000'000;
  voice_timing_step(ctx_);
  ASSERT_EQ(events_.size(), 2u);  // the batch, then the tail flushed by the restart
  EXPECT_EQ(events_[1].samples.size(), 256u);
  EXPECT_EQ(state("a").last_voice_us, now_us_);
  EXPECT_EQ(state("a").audio_end_us, now_us_);
  EXPECT_TRUE(state("a").active);
}

TEST_F(VoicePath, FinishEmitsTheTailOnlyWhenPendingAndKeepsTheState) {
  const std::vector<std::int16_t> b(160, 0);
  process_channel_voice(ctx_, "a", "a", b);
  finish_channel_voice(ctx_, "a");
  ASSERT_EQ(events_.size(), 2u);
  EXPECT_EQ(events_[1].samples.size(), 256u);
  finish_channel_voice(ctx_, "a");
  finish_channel_voice(ctx_, "nobody");
  EXPECT_EQ(events_.size(), 2u);

  process_channel_voice(ctx_, "a", "a", b);
  flush_channel_voice(ctx_, "a");
  finish_channel_voice(ctx_, "a");  // already flushed: no second tail
  EXPECT_EQ(events_.size(), 4u);
  EXPECT_EQ(events_.back().sequence, 4u);
  EXPECT_EQ(ctx_.states.count("a"), 1u);
}

TEST_F(VoicePath, NewSettingsReachARunningChannelWithoutDisturbingIt) {
  set_params(neutral());
  const auto in = tone(1600, -20);
  live("a", in);
  auto p = neutral();
  p.fixed_gain_db = 6;
  set_params(p);
  const auto more = tone(1600, -20, 1600);
  live("a", more);
  EXPECT_NEAR(state("a").processor.fixed_gain, 1.9952623f, 1e-6f);
  // The sample that left the chain first after the change is the one 256 earlier, scaled by 2 (no gap).
  const auto& first = events_[10].samples;
  EXPECT_NEAR(first[0], 1.9952623 * in[1600 - 256], 2.0);
}

TEST_F(VoicePath, EmptyFileNameNeverLearns) {
  live("a", tone(8 * 800, -35));
  EXPECT_EQ(state("a").gain_key, "a");
  live("b", tone(8 * 800, -35));
  ctx_.states.at("b").gain_key.clear();
  finish_channel_voice(ctx_, "b");
  process_channel_voice(ctx_, "c", "::", tone(8 * 800, -35));
  finish_channel_voice(ctx_, "c");
  EXPECT_EQ(ctx_.store->channel_gains.count(""), 0u);
  EXPECT_TRUE(ctx_.store->channel_gains.empty());
}

}  // namespace
}  // namespace orvek::engine
