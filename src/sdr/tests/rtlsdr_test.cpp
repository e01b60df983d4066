// The RTL-SDR source on the dongle model: the opening's steps and their errors, whole blocks from the reader's
// byte blocks, the transient failures on a fake clock, gain changes, and the gain lists.

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "base/log.h"
#include "rtlsdr_driver/tests/stream_kit.h"
#include "sdr/rtlsdr.h"

namespace orvek::sdr {
namespace {

using namespace orvek::rtlsdr::testing;
namespace rtl = orvek::rtlsdr;
using rtl::usb::TransferErrorKind;

// The comma expression silences the console during static initialisation and yields true; the
// variable exists for that side effect, and Source mentions it to count as a use.
const bool quiet = (log::set_console(log::Console::None), true);

// The serial is the one the dongle model answers to. The two flags after the gain are the bias-T
// and direct sampling, both off here.
config::RadioConfig radio(config::RtlGain gain = {config::RtlGain::Auto{}}, double ppm = 0) {
  config::RadioConfig r;
  r.device.kind = config::DeviceSelector::RtlSdr{"00000001"};
  r.center_hz = 150'000'000;
  r.sample_rate = 2'048'000;
  r.ppm = ppm;
  r.gain.kind = config::GainConfig::RtlSdr{gain, false, false};
  return r;
}

config::RtlGain manual(float db) { return {config::RtlGain::ManualDb{db}}; }

// A fake clock that runs `at` once its time has passed `when`.
class CueClock final : public MonotonicClock {
 public:
  time_point now() const override { return fake_.now(); }
  // Nothing really waits unless real_pause is set: the fake time jumps by `d`, and the cue then
  // runs on the thread that called sleep_for. For the source that is the thread inside read_chunk,
  // so a cue acts in the middle of a read without a second thread.
  void sleep_for(std::chrono::nanoseconds d) override {
    if (real_pause) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    fake_.sleep_for(d);
    // The cue is emptied before it is called, so it runs once even if the callback itself waits on
    // this clock or sets a new cue.
    if (cue_ && fake_.now() - start_ >= when_) std::exchange(cue_, nullptr)();
  }
  // The delay counts from this call and not from the clock's start, so time spent on opening does
  // not shorten it. A second call replaces a cue that has not run yet.
  void cue(std::chrono::nanoseconds when, std::function<void()> at) {
    start_ = fake_.now();
    when_ = when;
    cue_ = std::move(at);
  }
  FakeMonotonicClock fake_;
  // Each wait also lets a millisecond of real time pass, for what the driver's own thread must do meanwhile.
  bool real_pause = false;

 private:
  time_point start_;
  std::chrono::nanoseconds when_{0};
  std::function<void()> cue_;
};

struct Source {
  // Opens the source and waits until the driver's thread has its transfers in flight, then clears
  // the log, so that later transfer counts start after the opening. A failed opening throws,
  // because the ASSERT macros cannot be used in a constructor.
  explicit Source(config::RadioConfig r = radio()) {
    (void)quiet;
    auto s = open_rtl_sdr(r, d.bus, clock);
    if (!s) throw std::runtime_error(s.error().message);
    source = std::move(*s);
    ep().wait_settled(rtl::kTransfersInFlight, kPatience);
    d.chip->clear_log();
  }
  rtl::fake::FakeBulkEndpoint& ep() { return d.chip->bulk(); }
  // Waits until the reader has taken what was delivered and queued its transfers again; without
  // this a test could read or count before the data has arrived.
  void settle() { ASSERT_TRUE(ep().wait_settled(rtl::kTransfersInFlight, kPatience)); }
  // Each transfer repeats one I/Q pair. A transfer holds half a block of samples, so two of them
  // fill one block, which is why the tests mostly deliver two.
  void deliver_full(std::uint8_t i, std::uint8_t q, int transfers) {
    std::vector<std::uint8_t> b(rtl::kTransferLength);
    for (std::size_t k = 0; k < b.size(); k += 2) b[k] = i, b[k + 1] = q;
    for (int t = 0; t < transfers; ++t) ep().deliver(b);
    settle();
  }

  // The source uses the bus and the clock, so it is declared last and destroyed first.
  Dongle d;
  CueClock clock;
  std::unique_ptr<RtlSdrSource> source;
};

// Filters by level and target, so that informational records and other components' warnings do not
// disturb the exact lists the tests compare.
std::vector<std::string> warnings(const log::RingSink& sink) {
  std::vector<std::string> out;
  for (const auto& r : sink.records())
    if (r.level == log::Level::Warn && r.target == kRtlSdrTarget) out.push_back(r.text);
  return out;
}

// ---- opening ----

TEST(RtlSdrOpen, ConfiguresTheDongleAndLogsWhatItOpened) {
  // The sink must exist before the source, because the line under test is logged during the
  // opening.
  log::RingSink sink;
  Source s(radio(manual(19.7f), 0.4));
  EXPECT_EQ(s.source->sample_rate_hz(), 2'048'000.0);
  EXPECT_EQ(s.source->center_freq_hz(), 150'000'000.0);
  EXPECT_EQ(s.source->gains(), std::vector<float>(R820T_GAIN_TABLE_DB.begin(), R820T_GAIN_TABLE_DB.end()))
      << "the R82xx's own list, which is the table";
  // A manual gain at the opening already counts as the applied mode, so the steps are the tuner's
  // list and not the automatic entry.
  EXPECT_EQ(s.source->gain_steps(), GainSteps{GainSteps::TunerSteps{s.source->gains()}});
  EXPECT_TRUE(s.d.chip->gpio_output(0) == std::optional<bool>(true)) << "a blank EEPROM forces the bias-T on";
  EXPECT_EQ(sink.texts(kRtlSdrTarget).back(),
            "RTL-SDR: 開いた serial=00000001 tuner=Rafael Micro R820T blog=- rate=2048000 tune=150000000Hz（中心 "
            "150000000Hz, 0.4ppm） gain=ManualDb { db: 19.7 } bias_t=false direct=false");
}

// The frequency-correction writes (demodulator page 1, 0x3f then 0x3e) among the opening's transfers.
std::vector<std::vector<std::uint8_t>> correction_writes(const std::vector<rtl::fake::Transfer>& log) {
  std::vector<std::vector<std::uint8_t>> out;
  // Takes outgoing transfers only; the register number is the high byte of the setup value, so
  // 0x3f20 addresses 0x3f.
  for (const auto& t : log)
    if (!t.in() && t.setup.index == 0x0011 && (t.setup.value == 0x3f20 || t.setup.value == 0x3e20)) out.push_back(t.data);
  return out;
}

TEST(RtlSdrOpen, PpmIsRoundedHalfAwayFromZero) {
  // Each call opens a fresh dongle, so two logs differ only through the ppm value. The log is
  // copied while the source is still open, which keeps the closing transfers out of it.
  auto opening_log = [](double ppm) {
    Dongle d;
    CueClock clock;
    auto s = open_rtl_sdr(radio({config::RtlGain::Auto{}}, ppm), d.bus, clock);
    EXPECT_TRUE(s);
    return d.chip->log();
  };
  const auto zero = opening_log(0.0);
  EXPECT_EQ(opening_log(0.4), zero) << "0.4 rounds to the correction the dongle already holds: no transfer";
  const auto minus_half = correction_writes(opening_log(-0.5));
  // The opening with 0 ppm may hold correction writes of its own, so the test asks for exactly two
  // more and looks at the last two.
  ASSERT_EQ(minus_half.size(), correction_writes(zero).size() + 2);
  EXPECT_EQ(std::vector(minus_half.end() - 2, minus_half.end()), (std::vector<std::vector<std::uint8_t>>{{0x10}, {0x00}}))
      << "-0.5 sends -1";
  // 2.5 becomes 3 and not the even 2; NaN becomes 0, and a value too large for 32 bits stops at
  // the maximum.
  EXPECT_EQ(rtl_ppm(2.5), 3);
  EXPECT_EQ(rtl_ppm(std::nan("")), 0);
  EXPECT_EQ(rtl_ppm(1e300), std::numeric_limits<std::int32_t>::max());
  // The tuner takes tenths of a dB: -0.05 dB is -0.5 tenths, which rounds away from zero to -1.
  EXPECT_EQ(rtl_tuner_gain(manual(-0.05f)), rtl::TunerGain::manual(-1));
  EXPECT_EQ(rtl_tuner_gain(manual(std::nanf(""))), rtl::TunerGain::manual(0));
}

TEST(RtlSdrOpen, ACentreAboveTheDonglesRangeIsClampedButReportedAsConfigured) {
  // The dongle is tuned with an unsigned 32-bit number of hertz, so 5 GHz stops at 2^32 - 1 =
  // 4294967295 where a plain conversion would wrap to 705032704.
  EXPECT_EQ(rtl_tune_hz(5'000'000'000), 4'294'967'295u);
  EXPECT_EQ(rtl_tune_hz(4'294'967'295), 4'294'967'295u);
  EXPECT_EQ(rtl_tune_hz(100), 100u);
  config::RadioConfig r = radio();
  r.center_hz = 5'000'000'000;
  log::RingSink sink;
  Dongle d;
  CueClock clock;
  auto s = open_rtl_sdr(r, d.bus, clock);
  if (s) {
    // The source reports the configured 5 GHz, while the log line shows both the clamped tuning
    // and the configured centre.
    EXPECT_EQ((*s)->center_freq_hz(), 5e9);
    EXPECT_NE(sink.texts(kRtlSdrTarget).back().find("tune=4294967295Hz（中心 5000000000Hz"), std::string::npos);
  } else {
    // The tuner may refuse so high a frequency: then it is the frequency step that says so.
    EXPECT_TRUE(s.error().message.starts_with("周波数: ")) << s.error().message;
  }
}

TEST(RtlSdrOpen, EachFailingStepNamesItselfAndLeavesNothingOpen) {
  // The bus has no dongle on it, so the opening fails at its first step.
  EXPECT_EQ(open_rtl_sdr(radio(), *std::make_unique<rtl::fake::FakeBus>(), real_monotonic_clock()).error(),
            (IoError{IoErrorKind::other, "デバイスを開く: No device found with serial 00000001"}));
  config::RadioConfig bad_rate = radio();
  bad_rate.sample_rate = 0;
  {
    Dongle d;
    auto s = open_rtl_sdr(bad_rate, d.bus, real_monotonic_clock());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), (IoError{IoErrorKind::other, "サンプルレート: Invalid sample rate: 0 Hz"}));
    // The rate is refused after the dongle has been claimed, so the failed opening has to release
    // it again.
    EXPECT_FALSE(d.chip->claimed());
    EXPECT_TRUE(powered_down_last(d.chip->log())) << "closed with the power-down";
  }

  // Fail the Nth transfer of the whole opening, N = 0, 1, 2 ... until it succeeds: the steps fail in order.
  config::RadioConfig r = radio(manual(30.0f), 3);
  // Correction, manual gain, bias-T and direct sampling are all asked for, so that each step sends
  // transfers that can fail. With 0 ppm, for example, the correction step would send nothing and
  // never show up in `seen`.
  r.gain.kind = config::GainConfig::RtlSdr{manual(30.0f), true, true};
  const std::vector<std::string> order = {"デバイスを開く",  "ダイレクトサンプリング", "サンプルレート", "周波数",
                                          "周波数補正",      "ゲイン",                "バイアス T",     "バッファのリセット"};
  std::size_t at_step = 0;
  std::set<std::string> seen;
  // Each round uses a fresh dongle and moves the fault one transfer further. The loop ends when
  // `n` lies past the last transfer of the opening, so the fault is never met.
  for (std::size_t n = 0;; ++n) {
    Dongle d;
    d.chip->fail_at(n, {TransferErrorKind::fault});
    auto s = open_rtl_sdr(r, d.bus, real_monotonic_clock());
    if (s) {
      // An opening that ignored a failed transfer would also succeed and end the loop early; the
      // lower bound catches that for the first 300 transfers.
      EXPECT_GT(n, 300u);
      break;
    }
    const std::string& m = s.error().message;
    ASSERT_EQ(s.error().kind, IoErrorKind::other);
    const auto colon = m.find(": ");
    ASSERT_NE(colon, std::string::npos) << m;
    const auto step = std::find(order.begin(), order.end(), m.substr(0, colon));
    ASSERT_NE(step, order.end()) << m;
    const auto index = static_cast<std::size_t>(step - order.begin());
    // Several transfers in a row may belong to one step, so the index may stay the same, but it
    // must not go back.
    ASSERT_GE(index, at_step) << "transfer " << n << ": " << m;
    at_step = index;
    seen.insert(*step);
    // Whichever step failed, the interface must be released and the bulk queue closed.
    EXPECT_FALSE(d.chip->claimed()) << m;
    EXPECT_FALSE(d.chip->bulk_queue_open()) << m;
  }
  // The order check alone would pass if a step were skipped; comparing the counts shows that all
  // eight were seen.
  EXPECT_EQ(seen.size(), order.size()) << "every step met a failure";
}

// ---- reading ----

TEST(RtlSdrRead, FillsWholeBlocksAndSkipsAnOddBlocksLastByte) {
  Source s;
  s.ep().deliver({0, 255, 7});  // one sample; the 7 is never used
  s.deliver_full(127, 128, 2);
  IqBlock block;
  auto r = s.source->read_chunk(block);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, kBlockSamples);
  ASSERT_EQ(block.size(), kBlockSamples);
  // Bytes map as (b - 127.5) / 127.5: 0 gives -1, 255 gives 1, and 127 gives -0.5 / 127.5 =
  // -1/255.
  EXPECT_EQ(block[0], Iq(-1.0f, 1.0f));
  EXPECT_EQ(block[1], Iq(-1.0f / 255, 1.0f / 255)) << "the next block starts at its first byte";
  EXPECT_EQ(block.back(), Iq(-1.0f / 255, 1.0f / 255));
  // The peak is taken per component: the first sample (-1, 1) gives 1.0, though its magnitude is
  // about 1.41.
  EXPECT_EQ(s.source->counters(), (SourceCounters{1, kBlockSamples, 1.0f}));
  // One sample of the second full transfer is left for the next call.
  s.deliver_full(255, 255, 2);
  // The block is the one sample left over, then a full transfer, then all but the last sample of
  // the second.
  ASSERT_TRUE(s.source->read_chunk(block));
  EXPECT_EQ(block[0], Iq(-1.0f / 255, 1.0f / 255));
  EXPECT_EQ(block[1], Iq(1.0f, 1.0f));
  EXPECT_EQ(s.source->counters().peak, 1.0f);
  EXPECT_EQ(s.source->dropped_total(), 0u);
}

TEST(RtlSdrRead, ThirtySilentSecondsSurviveAndTheThirtyFirstEndsIt) {
  {
    Source s;
    log::RingSink sink;
    // Blocks arrive once 30 one-second waits have passed (and before the 31st ends).
    s.clock.cue(std::chrono::milliseconds(30'002), [&] { s.deliver_full(128, 128, 2); });
    IqBlock block;
    auto r = s.source->read_chunk(block);
    ASSERT_TRUE(r) << r.error().message;
    // Thirty failed waits leave a single line, because only the first failure of a run is logged.
    EXPECT_EQ(warnings(sink), std::vector<std::string>{"SDR read 一過性エラー(継続します) x1: 1 秒間サンプルが届かない"});
  }
  Source s;
  log::RingSink sink;
  // The block starts with five samples, so the check below shows that a failed read empties it.
  IqBlock block(5);
  auto r = s.source->read_chunk(block);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (IoError{IoErrorKind::other, "SDR readが30回連続で失敗しました(ストリーム断と判断)"}));
  EXPECT_TRUE(block.empty());
  EXPECT_GE(s.clock.now().time_since_epoch(), std::chrono::seconds(31));
  EXPECT_EQ(warnings(sink).size(), 1u);
  // The limit was passed in the previous call and no data has come since, so one more silent
  // second is enough: the clock goes from about 31 s to about 32 s.
  r = s.source->read_chunk(block);
  ASSERT_FALSE(r) << "the count carries over: the next failure ends the next call";
  EXPECT_LT(s.clock.now().time_since_epoch(), std::chrono::seconds(33));
}

TEST(RtlSdrRead, ARetunedIsTheTransientReconfigurationBoundary) {
  Source s;
  log::RingSink sink;
  // The change is carried out by the running reader and leaves a boundary in the stream. The next
  // read meets it as a transient failure, logs it and goes on to fill its block.
  ASSERT_TRUE(s.source->set_gain({SourceGain::Rtl{manual(12.5f)}}));
  s.deliver_full(128, 128, 2);
  IqBlock block;
  ASSERT_TRUE(s.source->read_chunk(block));
  EXPECT_EQ(warnings(sink), std::vector<std::string>{"SDR read 一過性エラー(継続します) x1: 再設定の境界"});
}

TEST(RtlSdrRead, AStopWhileWaitingWarnsOnceAndIsInterrupted) {
  Source s;
  log::RingSink sink;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  s.source->set_stop_flag(stop);
  // Half a second lies inside the first one-second wait, so the stop is noticed during the wait
  // and not before the read begins.
  s.clock.cue(std::chrono::milliseconds(500), [&] { stop->store(true); });
  IqBlock block;
  auto r = s.source->read_chunk(block);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), stop_requested());
  EXPECT_EQ(warnings(sink), std::vector<std::string>{"SDR read 一過性エラー(継続します) x1: 停止要求"});
  EXPECT_TRUE(s.source->reader().stop_flag()->load()) << "the reader is told to end too";
}

TEST(RtlSdrRead, DroppedBlocksWarnOncePerCallWithTheTotal) {
  Source s;
  log::RingSink sink;
  std::vector<std::uint8_t> b(rtl::kTransferLength, 128);
  // While the call waits, 33 blocks arrive at once: the reader keeps 30 and drops 3.
  s.clock.cue(std::chrono::milliseconds(500), [&] {
    // The callback runs on the reading thread, which therefore takes nothing in the meantime: 33 -
    // 30 = 3 blocks are lost. Settling makes sure that the reader has counted them before the read
    // goes on.
    for (int i = 0; i < 33; ++i) s.ep().deliver(b);
    s.settle();
  });
  IqBlock block;
  ASSERT_TRUE(s.source->read_chunk(block));
  EXPECT_EQ(warnings(sink), std::vector<std::string>{"RTL-SDR: 復号が追いつかずチャンクを落とした（累計 3）"});
  EXPECT_EQ(s.source->dropped_total(), 3u);
  // This block is filled from those the reader kept, so no new delivery is needed.
  ASSERT_TRUE(s.source->read_chunk(block));
  EXPECT_EQ(warnings(sink).size(), 1u) << "no new drops, no new warning";
}

TEST(RtlSdrRead, TheReadersErrorEndsTheReadWithItsText) {
  Source s;
  // The error reaches the source from the driver's thread: on a busy machine that can take longer than the
  // read's timeouts on a clock that never waits.
  s.clock.real_pause = true;
  s.ep().disconnect();
  IqBlock block;
  auto r = s.source->read_chunk(block);
  ASSERT_FALSE(r);
  // The driver's text is passed on as it is, without a step name in front.
  EXPECT_EQ(r.error(), (IoError{IoErrorKind::other, "device disconnected"}));
  EXPECT_TRUE(block.empty());
}

// ---- gain ----

TEST(RtlSdrGain, StepsFollowTheLastAppliedMode) {
  Source s;
  EXPECT_EQ(s.source->gain_steps(), GainSteps{GainSteps::TunerAuto{}});
  ASSERT_TRUE(s.source->set_gain({SourceGain::Rtl{manual(20.7f)}}));
  EXPECT_EQ(s.source->gain_steps(), GainSteps{GainSteps::TunerSteps{s.source->gains()}});
  // Lets the reader come to rest after the first change, so that the cleared log and the transfer
  // number below count only the next command.
  s.settle();
  s.d.chip->clear_log();
  // Transfers are numbered from 0, so the second one of the gain command stalls.
  s.d.chip->fail_at(1, {TransferErrorKind::stall});
  auto r = s.source->set_gain({SourceGain::Rtl{{config::RtlGain::Auto{}}}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (IoError{IoErrorKind::other, "endpoint stalled"}));
  // The mode is updated only after the tuner has accepted it; a failed change to automatic leaves
  // the manual steps in place.
  EXPECT_EQ(s.source->gain_steps(), GainSteps{GainSteps::TunerSteps{s.source->gains()}}) << "unchanged";

  s.d.chip->clear_log();
  // A gain of another device is turned away before any command goes out, which the transfer count
  // of 0 confirms.
  r = s.source->set_gain({SourceGain::HackRf{true, 10, 20}});
  EXPECT_EQ(r.error(), (IoError{IoErrorKind::invalid_input, "RTL-SDR に HackRF のゲインは渡せない"}));
  EXPECT_EQ(s.d.chip->transfer_count(), 0u);
}

TEST(RtlSdrGain, TheThreeTextsOfAReaderThatIsGone) {
  {
    Source s;
    // The first text needs the stop flag set: set_gain sees it and does not try the command
    // channel at all.
    s.source->reader().stop_flag()->store(true);
    ASSERT_TRUE(eventually([&] { return s.source->reader().finished(); }));
    EXPECT_EQ(s.source->set_gain({SourceGain::Rtl{manual(1)}}).error().message, "async reader has stopped");
    // The reader's command channel is gone with it; a flag that says otherwise meets the closed channel.
    s.source->reader().stop_flag()->store(false);
    EXPECT_EQ(s.source->set_gain({SourceGain::Rtl{manual(1)}}).error().message, "async control channel is closed");
  }
  Source s;
  s.d.chip->pause_at(2);  // the first command waits inside the chip
  // set_gain blocks until the reader answers, so each call needs a thread; the results are read
  // only after the joins.
  IoResult<void> first, second;
  std::thread a([&] { first = s.source->set_gain({SourceGain::Rtl{manual(5)}}); });
  ASSERT_TRUE(s.d.chip->wait_paused(kPatience));
  // Started once the first command is held inside the chip, so this one cannot be taken and must
  // wait in the queue.
  std::thread b([&] { second = s.source->set_gain({SourceGain::Rtl{manual(9)}}); });
  // A size of 1 means that the first command has left the queue and the second has entered it.
  ASSERT_TRUE(eventually([&] { return s.source->reader().commands().size() == 1; }));
  // The flag is set before the chip goes on, so the reader finds it right after the first command
  // and ends without taking the second.
  s.source->reader().stop_flag()->store(true);
  s.d.chip->resume();
  a.join();
  b.join();
  EXPECT_TRUE(first) << "the command in hand is finished and answered";
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), (IoError{IoErrorKind::other, "async reader stopped before acknowledging control"}));
}

// ---- gain lists ----

class ListedTuner final : public rtl::Tuner {
 public:
  // A stand-alone tuner whose one meaningful answer is its gain list, in tenths of a dB; the other
  // methods do the least the interface allows.
  explicit ListedTuner(std::vector<std::int32_t> g) : gains_(std::move(g)) {}
  std::string debug_string() const override { return "ListedTuner"; }
  rtl::Result<void> init(rtl::DeviceHandle&) override { return {}; }
  rtl::TunerInfo get_info() const override { return {}; }
  std::vector<std::int32_t> get_gains() const override { return gains_; }
  rtl::Result<std::int32_t> get_gain(rtl::DeviceHandle&) override { return 0; }
  rtl::Result<void> set_gain(rtl::DeviceHandle&, const rtl::TunerGain&) override { return {}; }
  rtl::Result<void> set_freq(rtl::DeviceHandle&, std::uint32_t) override { return {}; }
  rtl::Result<void> set_bandwidth(rtl::DeviceHandle&, std::int32_t, std::uint32_t) override { return {}; }
  std::uint32_t get_if_freq() const override { return 0; }
  std::uint32_t get_xtal_freq() const override { return 0; }
  void set_xtal_freq(std::uint32_t) override {}
  rtl::Result<void> exit(rtl::DeviceHandle&) override { return {}; }

 private:
  std::vector<std::int32_t> gains_;
};

TEST(RtlSdrGains, TheSourceSortsAndDedupsWhileTheListingKeepsTheTunersOrder) {
  const ListedTuner t({0, 9, 9, 14});
  // 0, 9, 9, 14 tenths become 0.0, 0.9, 1.4 dB: the double 9 disappears here but stays in the
  // listing below.
  EXPECT_EQ(source_gain_steps(t), (std::vector<float>{0.0f, 0.9f, 1.4f}));
  EXPECT_EQ(tuner_gain_list(t), (std::vector<float>{0.0f, 0.9f, 0.9f, 1.4f}));
  EXPECT_EQ(sort_gain_list({14, -5, 0, 14, 9}), (std::vector<float>{-0.5f, 0.0f, 0.9f, 1.4f}));

  log::RingSink sink;
  const ListedTuner empty({});
  // An empty list would leave the source without steps, so it falls back to the R820T table and
  // warns. The listing reports the empty list unchanged.
  EXPECT_EQ(source_gain_steps(empty), std::vector<float>(R820T_GAIN_TABLE_DB.begin(), R820T_GAIN_TABLE_DB.end()));
  EXPECT_EQ(warnings(sink), std::vector<std::string>{"RTL-SDR: チューナーのゲインの一覧を読めない（R820T の表で代える）: 空だった"});
  EXPECT_TRUE(tuner_gain_list(empty).empty());
}

TEST(RtlSdrGains, ListingOpensAsksAndClosesTheDongle) {
  Dongle d;
  auto gains = list_rtl_gains(d.bus, "00000001");
  ASSERT_TRUE(gains) << gains.error().message;
  EXPECT_EQ(*gains, std::vector<float>(R820T_GAIN_TABLE_DB.begin(), R820T_GAIN_TABLE_DB.end()));
  EXPECT_FALSE(d.chip->claimed());
  EXPECT_TRUE(powered_down_last(d.chip->log()));
  // The same failure carries no step name here, unlike in open_rtl_sdr.
  EXPECT_EQ(list_rtl_gains(d.bus, "2").error(), (IoError{IoErrorKind::other, "No device found with serial 2"}));
  // Pins the size and two entries of the table, since other tests compare against the table itself
  // and would not notice a changed value.
  EXPECT_EQ(R820T_GAIN_TABLE_DB.size(), 29u);
  EXPECT_EQ(R820T_GAIN_TABLE_DB[7], 12.5f);
  EXPECT_EQ(R820T_GAIN_TABLE_DB.back(), 49.6f);
}

}  // namespace
}  // namespace orvek::sdr
