// The HackRF source on the scripted device layer: the opening's checks and steps in their order, the read with
// its deadline, time-outs and failures, scaling and counters, gain changes, the end, and a seeded storm of layer
// behaviour; then the real libhackrf layer with no board attached.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "sdr/conditioner.h"
#include "sdr/fake/hackrf_fake.h"
#include "sdr/hackrf.h"

namespace orvek::sdr {
namespace {

using namespace std::chrono_literals;

// The upper 64 bits are zero, so the 32-digit text form below begins with sixteen zeros. Both
// constants must name the same value: the fake board is listed under the number, and the tests
// open it by the text.
constexpr HackRfSerial kSerial = (static_cast<HackRfSerial>(0x0000000000000000ull) << 64) | 0x457863c82b4f3c1full;
const std::string kSerialText = "0000000000000000457863c82b4f3c1f";
// The step name that the opening puts before an error from the layer's open call. Stream
// allocation and start have step names of their own.
constexpr const char* kOpenStep = "デバイスを開く（周波数・サンプルレート・ゲインの設定を含む）";

// The length is counted in samples, so the result has twice as many bytes, with i and q
// alternating.
std::vector<std::uint8_t> bytes_of(std::size_t samples, std::uint8_t i, std::uint8_t q) {
  std::vector<std::uint8_t> b(2 * samples);
  for (std::size_t k = 0; k < samples; ++k) {
    b[2 * k] = i;
    b[2 * k + 1] = q;
  }
  return b;
}

// One event holding a single transfer. An event with several transfers models a burst that reaches
// the queue before the reader can take anything out.
FakeHackRfEvent deliver(std::vector<std::uint8_t> bytes) {
  return {FakeHackRfEvent::Deliver{{std::move(bytes)}}};
}

// Each test gets one fake board, valid opening parameters and a fake clock. Board errors and queue
// sizes are set before open(), while events may be scripted on an open source. The layer records
// the calls it receives, and the ring sink keeps the log lines for comparison.
class HackRf : public ::testing::Test {
 protected:
  void SetUp() override {
    log::set_console(log::Console::None);
    FakeHackRfBoard board;
    board.listed = {kSerial, "HackRF One / HackRF Pro"};
    // Two bytes per sample, so a transfer of one whole block fits in a single slot.
    board.slot_bytes = 2 * kBlockSamples;
    board.queue_slots = 4;
    layer_.boards.push_back(board);
    params_.serial = kSerialText;
    params_.center_hz = 146'000'000;
    params_.sample_rate = 2'000'000;
    params_.lna_db = 16;
    params_.vga_db = 20;
  }
  // The console setting is global and outlives the fixture, so it is put back for the tests that
  // follow.
  void TearDown() override { log::set_console(log::Console::Stderr); }

  FakeHackRfBoard& board() { return layer_.boards.front(); }
  IoResult<std::unique_ptr<IqSource>> open() { return open_hackrf(params_, layer_, clock_); }
  // Reports a failed opening and returns null instead of reading the missing value. Callers
  // therefore assert on the pointer before they use it.
  std::unique_ptr<IqSource> open_ok() {
    auto s = open();
    EXPECT_TRUE(s.has_value()) << s.error().message;
    return s ? std::move(*s) : nullptr;
  }

  // The layer and the clock are members of the fixture, so they outlive the sources, which are
  // locals of the test bodies.
  FakeHackRfLayer layer_;
  FakeMonotonicClock clock_;
  HackRfOpenParams params_;
  log::RingSink ring_{4096};
};

// ---- opening ----

TEST_F(HackRf, GainsAreCheckedBeforeTheSerial) {
  // The serial stays wrong in each case, so a gain message shows that the gains were checked
  // first.
  params_.serial = "not hex";
  struct Case {
    std::uint8_t lna, vga;
    const char* text;
  };
  // For each gain, one value breaks both rules, one only the step and one only the limit: LNA 41
  // is off the step and too high, 36 is merely off the step, and 48 is a multiple of 8 but above
  // 40. VGA 63, 61 and 64 do the same for steps of 2 up to 62.
  const Case cases[] = {
      {40, 62, "HackRF の serial が 16 進でない"},  // both at their top: the serial is the first fault
      {41, 0, "LNA ゲインは 0〜40 dB の 8 dB 刻み"},
      {36, 0, "LNA ゲインは 0〜40 dB の 8 dB 刻み"},
      {48, 0, "LNA ゲインは 0〜40 dB の 8 dB 刻み"},
      {0, 63, "VGA ゲインは 0〜62 dB の 2 dB 刻み"},
      {0, 61, "VGA ゲインは 0〜62 dB の 2 dB 刻み"},
      {0, 64, "VGA ゲインは 0〜62 dB の 2 dB 刻み"},
  };
  for (const auto& c : cases) {
    params_.lna_db = c.lna;
    params_.vga_db = c.vga;
    const auto r = open();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), (IoError{IoErrorKind::invalid_input, c.text})) << int(c.lna) << " " << int(c.vga);
  }
  EXPECT_TRUE(layer_.calls.empty());
}

TEST_F(HackRf, SerialForms) {
  const std::string digits = "457863C82B4F3C1F0123456789abcdef";  // 32 digits
  // Mixed case on input; the text form made from the value is lower case with 32 digits.
  const HackRfSerial value = *parse_hackrf_serial_digits(digits);
  EXPECT_EQ(hackrf_serial_text(value), "457863c82b4f3c1f0123456789abcdef");
  struct Case {
    std::string text;
    bool accepted;
  };
  // The limit is on the value, not on the number of digits: any run of leading zeros is accepted
  // as long as the rest fits in 128 bits. One plus sign and white space around the number are
  // accepted; a minus sign, an 0x prefix and inner spaces are not.
  const Case cases[] = {
      {digits, true},
      {"+" + digits, true},
      {"0" + digits, true},  // 33 digits, the first 0
      {" \t" + digits + "\n ", true},
      {"000000000000000000000000000000000000" + digits, true},
      {"0x" + digits, false},
      {"", false},
      {"   ", false},
      {"+", false},
      {"++" + digits, false},
      {"-" + digits, false},
      {"1" + digits, false},  // 33 digits, the first not 0: 2^128 or more
      {digits.substr(0, 16) + " " + digits.substr(16), false},
      {"45786g", false},
  };
  for (const auto& c : cases) {
    const auto got = parse_hackrf_serial(c.text);
    EXPECT_EQ(got.has_value(), c.accepted) << c.text;
    if (got) {
      EXPECT_EQ(*got, value) << c.text;
    }
  }
  EXPECT_EQ(parse_hackrf_serial("0"), HackRfSerial{0});
  // 32 digits f are 2^128 - 1, the largest value that fits.
  EXPECT_EQ(parse_hackrf_serial("ffffffffffffffffffffffffffffffff"), ~HackRfSerial{0});

  // Through the opening: a refused serial reaches no layer call; an accepted one opens the board it names.
  params_.serial = "0x" + kSerialText;
  EXPECT_EQ(open().error(), (IoError{IoErrorKind::invalid_input, "HackRF の serial が 16 進でない"}));
  EXPECT_TRUE(layer_.calls.empty());
  // A sign, sixteen zeros and upper-case digits spell the same number as kSerial, so the listed
  // board is found and the recorded call shows the normal form.
  params_.serial = "+" + std::string(16, '0') + "457863C82B4F3C1F";
  ASSERT_TRUE(open().has_value());
  EXPECT_EQ(layer_.calls.front(),
            "open serial=0000000000000000457863c82b4f3c1f frequency=146000000 rate=2000000 lna=16 vga=20 amp=false "
            "antenna=false");
}

TEST_F(HackRf, RatePlans) {
  // The board does not run below 2 MHz, so a lower rate is reached by decimation: 2,000,000 / 2
  // for 1 MHz and 2,000,000 / 8 for 250 kHz.
  EXPECT_EQ(hackrf_rate_plan(1'000'000), (RatePlan{2'000'000, {Conversion::Decimate{2}}}));
  EXPECT_EQ(hackrf_rate_plan(250'000), (RatePlan{2'000'000, {Conversion::Decimate{8}}}));
  EXPECT_EQ(hackrf_rate_plan(20'000'000), (RatePlan{20'000'000, {Conversion::None{}}}));
  EXPECT_EQ(hackrf_rate_plan(1'999'999), (RatePlan{1'999'999, {Conversion::None{}}}));  // within 1 Hz

  params_.sample_rate = 1'000'000;
  auto src = open_ok();
  ASSERT_TRUE(src);
  // The source reports the rate after conversion, which the reader sees, while the layer was asked
  // for 2 MHz.
  EXPECT_EQ(src->sample_rate_hz(), 1'000'000);
  EXPECT_EQ(src->center_freq_hz(), 146'000'000);
  EXPECT_NE(layer_.calls.front().find(" rate=2000000 "), std::string::npos) << layer_.calls.front();

  // Above the board's 20 MHz no plan exists, so the opening fails as invalid input without
  // reaching the layer. The calls are cleared first because the opening above left its own.
  params_.sample_rate = 25'000'000;
  layer_.calls.clear();
  EXPECT_EQ(open().error(), (IoError{IoErrorKind::invalid_input, "HackRF はこのサンプルレートを受けられない"}));
  EXPECT_TRUE(layer_.calls.empty());
}

TEST_F(HackRf, TheLayerRefusesWhatTheBoardCannotTakeBeforeAnyUsbCall) {
  struct Case {
    std::uint32_t rate;
    std::uint64_t centre;
    std::string text;
  };
  // 1,999,999 Hz gets through the rate plan unchanged and is refused only by the layer, hence the
  // kind `other` and the step name before the text. 6,000,000,001 is a single hertz above the
  // upper edge.
  const Case cases[] = {
      {1'999'999, 146'000'000, "invalid configuration for sample_rate_hz: must be between 2 MHz and 20 MHz inclusive"},
      {2'000'000, 500'000, "invalid configuration for frequency_hz: must be between 1 MHz and 6 GHz inclusive"},
      {2'000'000, 6'000'000'001, "invalid configuration for frequency_hz: must be between 1 MHz and 6 GHz inclusive"},
  };
  for (const auto& c : cases) {
    params_.sample_rate = c.rate;
    // These whole numbers are far below 2^53, so a double holds them exactly and the edge cases
    // stay on their side of the limit.
    params_.center_hz = static_cast<double>(c.centre);
    const auto r = open();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), (IoError{IoErrorKind::other, std::string(kOpenStep) + ": " + c.text}));
  }
  EXPECT_TRUE(layer_.calls.empty());
  // The edges themselves are taken.
  for (std::uint64_t centre : {kHackRfMinFrequencyHz, kHackRfMaxFrequencyHz}) {
    params_.center_hz = static_cast<double>(centre);
    EXPECT_TRUE(open().has_value()) << centre;
  }
}

TEST_F(HackRf, PpmCorrectsTheTuningOnly) {
  const double nan = std::nan("");
  const double inf = INFINITY;
  // The centre is divided by 1 + ppm / 1e6: 100,000,000 / 1.00001 is 99,999,000.001, rounded to
  // 99,999,000. Where the ppm is not finite or the divisor is not positive, the centre is used
  // uncorrected.
  EXPECT_EQ(hackrf_tune_hz(100'000'000, 10), 99'999'000u);
  EXPECT_EQ(hackrf_tune_hz(100'000'000, -10), 100'001'000u);
  EXPECT_EQ(hackrf_tune_hz(100'000'000, nan), 100'000'000u);
  EXPECT_EQ(hackrf_tune_hz(100'000'000, inf), 100'000'000u);
  EXPECT_EQ(hackrf_tune_hz(100'000'000, -1e6), 100'000'000u);  // divisor 0
  EXPECT_EQ(hackrf_tune_hz(100'000'000, -2e6), 100'000'000u);  // divisor below 0
  // A result too large for 64 bits is held at the maximum, as converting such a double directly
  // would be undefined.
  EXPECT_EQ(hackrf_tune_hz(1e30, 0), UINT64_MAX);
  EXPECT_EQ(hackrf_tune_hz(2.5, 0), 3u);  // halves away from zero

  params_.center_hz = 100'000'000;
  params_.ppm = 10;
  params_.amp = true;
  auto src = open_ok();
  ASSERT_TRUE(src);
  EXPECT_EQ(src->center_freq_hz(), 100'000'000);  // the configured centre, not the tuning
  EXPECT_NE(layer_.calls.front().find(" frequency=99999000 "), std::string::npos) << layer_.calls.front();
  EXPECT_EQ(ring_.texts(kHackRfLogTarget).back(),
            "HackRF: 開いた serial=0000000000000000457863c82b4f3c1f rate=2000000（ハード 2000000.0） "
            "tune=99999000Hz（中心 100000000.0Hz, 10.0ppm） amp=true lna=16dB vga=20dB bias_t=false");

  // A NaN correction does not refuse the opening; the board is tuned to the plain centre.
  params_.ppm = nan;
  layer_.calls.clear();
  ASSERT_TRUE(open().has_value());
  EXPECT_NE(layer_.calls.front().find(" frequency=100000000 "), std::string::npos) << layer_.calls.front();
}

TEST_F(HackRf, OpeningStepsFailInOrderAndReleaseWhatWasOpened) {
  struct Case {
    void (*arrange)(FakeHackRfBoard&);
    std::string text;
    std::vector<std::string> calls_after_open;
  };
  // What is undone depends on how far the opening came. A failed open has nothing to close, a
  // failed stream allocation closes the board, and a failed start also calls stop before the
  // close.
  const Case cases[] = {
      {[](FakeHackRfBoard& b) { b.open_error = kHackRfBusy; }, std::string(kOpenStep) + ": " + kHackRfBusy, {}},
      {[](FakeHackRfBoard& b) { b.stream_error = "USB error: HACKRF_ERROR_NO_MEM"; },
       "RX ストリームの確保: USB error: HACKRF_ERROR_NO_MEM",
       {"create_rx_stream", "close"}},
      {[](FakeHackRfBoard& b) { b.start_error = "USB error: LIBUSB_ERROR_PIPE"; },
       "読み出しの開始: USB error: LIBUSB_ERROR_PIPE",
       {"create_rx_stream", "start", "stop", "close"}},
  };
  for (const auto& c : cases) {
    FakeHackRfBoard& b = board();
    // Clears the previous case's error, which would otherwise stop the opening at an earlier step.
    b.open_error = b.stream_error = b.start_error = std::nullopt;
    c.arrange(b);
    layer_.calls.clear();
    const auto r = open();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), (IoError{IoErrorKind::other, c.text}));
    ASSERT_FALSE(layer_.calls.empty());
    // The first call is the open itself, so only what follows it is compared.
    EXPECT_EQ(std::vector<std::string>(layer_.calls.begin() + 1, layer_.calls.end()), c.calls_after_open);
  }
  // No board with that serial.
  board().start_error = std::nullopt;
  // "1" is a valid serial that no listed board has, so the failure comes from the layer and not
  // from the parser.
  params_.serial = "1";
  EXPECT_EQ(open().error(),
            (IoError{IoErrorKind::other, std::string(kOpenStep) + ": no matching HackRF device found"}));
}

TEST_F(HackRf, OpensFromARadiosConfigurationOfTheHackRfKind) {
  config::RadioConfig radio;
  radio.device.kind = config::DeviceSelector::HackRf{kSerialText};
  radio.gain.kind = config::GainConfig::HackRf{true, 8, 30, true};
  radio.center_hz = 146'000'000;
  radio.sample_rate = 400'000;
  // 146,000,000 / (1 - 2.5e-6) is about 146,000,365, the frequency expected in the call. A
  // negative ppm raises the tuning.
  radio.ppm = -2.5;
  auto src = open_hackrf(radio, layer_, clock_);
  ASSERT_TRUE(src.has_value()) << src.error().message;
  EXPECT_EQ((*src)->sample_rate_hz(), 400'000);
  EXPECT_EQ(layer_.calls.front(),
            "open serial=0000000000000000457863c82b4f3c1f frequency=146000365 rate=2000000 lna=8 vga=30 amp=true "
            "antenna=true");

  // The device is still a HackRF, so a gain of another kind is a fault of the configuration and is
  // refused as invalid input.
  radio.gain.kind = config::GainConfig::None{};
  EXPECT_EQ(open_hackrf(radio, layer_, clock_).error(),
            (IoError{IoErrorKind::invalid_input, "デバイス種別とゲイン設定の種別が一致しない"}));
}

// ---- reading ----

TEST_F(HackRf, ScalesSignedBytesAndCountsClipsAndPeak) {
  auto src = open_ok();
  ASSERT_TRUE(src);
  auto bytes = bytes_of(kBlockSamples, 0x40, 0xc0);  // 0.5, -0.5
  bytes[0] = 0x80;                                    // -128: -1.0
  bytes[1] = 0x7f;                                    // 127: 127/128
  bytes[3] = 0x7f;
  bytes[4] = 0x81;  // -127: -127/128, clipped
  board().events = {deliver(bytes), deliver(bytes_of(kBlockSamples, 0x40, 0x00))};

  IqBlock block;
  ASSERT_EQ(src->read_chunk(block), kBlockSamples);
  EXPECT_EQ(block[0], Iq(-1.0f, 0.9921875f));
  EXPECT_EQ(block[1], Iq(0.5f, 0.9921875f));
  EXPECT_EQ(block[2], Iq(-0.9921875f, -0.5f));
  EXPECT_EQ(block[3], Iq(0.5f, -0.5f));
  EXPECT_EQ(src->counters(), (SourceCounters{3, kBlockSamples, 1.0f}));
  // One wait was enough for the whole block, with its deadline one second after the read began.
  EXPECT_EQ(layer_.deadlines, std::vector{clock_.now() + 1s});

  ASSERT_EQ(src->read_chunk(block), kBlockSamples);
  EXPECT_EQ(block[7], Iq(0.5f, 0.0f));
  // The peak is the latest read's: 0.5 of the full scale 127/128.
  EXPECT_EQ(src->counters(), (SourceCounters{3, 2 * kBlockSamples, 0.5f / 0.9921875f}));
  EXPECT_EQ(src->dropped_total(), 0u);
  EXPECT_EQ(src->gain_steps(), (GainSteps{GainSteps::HackRf{}}));
}

TEST_F(HackRf, DecimatedBlocksEqualOneConversionOfTheWholeStream) {
  params_.sample_rate = 250'000;  // the board at 2 MHz, Decimate(8)
  // The transfers made below have at most 16,000 bytes, so each fits in one slot.
  board().slot_bytes = 16384;
  board().queue_slots = 64;
  auto src = open_ok();
  ASSERT_TRUE(src);
  std::mt19937 rng(5);
  std::vector<std::uint8_t> all;
  std::size_t made = 0;
  // Eight board samples make one output sample, so a block needs about 8 * kBlockSamples of them;
  // the 5,000 more are a margin so that the script does not run dry first.
  while (made < 8 * kBlockSamples + 5000) {
    const std::size_t n = 2 * (1 + rng() % 8000);
    std::vector<std::uint8_t> t(n);
    for (auto& b : t) b = static_cast<std::uint8_t>(rng());
    all.insert(all.end(), t.begin(), t.end());
    made += n / 2;
    board().events.push_back(deliver(std::move(t)));
    // A time-out is only added after a transfer, so two never follow each other and the limit on
    // time-outs in a row is not reached.
    if (rng() % 5 == 0) board().events.push_back({FakeHackRfEvent::Timeout{}});
  }
  std::vector<Iq> device(all.size() / 2);
  convert_s8_iq(all, device);
  IqConditioner c = build_conditioner({2'000'000, {Conversion::Decimate{8}}});
  std::vector<Iq> want;
  // The reference is made by one call over the whole stream. The source works piece by piece, so
  // it matches only if the decimator's state carries over from one piece to the next.
  condition_iq(c, device, want);

  IqBlock block;
  ASSERT_EQ(src->read_chunk(block), kBlockSamples);
  ASSERT_LE(block.size(), want.size());
  // The margin can make the reference longer than a block, so only its beginning is compared, and
  // exactly.
  EXPECT_TRUE(std::equal(block.begin(), block.end(), want.begin()));
}

TEST_F(HackRf, TimeoutsAreTransientUntilThirtyInARow) {
  auto src = open_ok();
  ASSERT_TRUE(src);
  IqBlock block;
  // One read that times out, then samples: one warning, and the block is whole.
  board().events = {{FakeHackRfEvent::Timeout{}}, deliver(bytes_of(kBlockSamples, 1, 2))};
  ASSERT_EQ(src->read_chunk(block), kBlockSamples);
  EXPECT_EQ(ring_.texts(kHackRfLogTarget).back(),
            "SDR read 一過性エラー(継続します) x1: HackRF read がタイムアウト（0 サンプル）");

  // Nothing more arrives: 31 reads, each with a deadline one second after its start, then the end.
  ring_.clear();
  layer_.deadlines.clear();
  // The script is empty now, so each wait times out. The samples delivered before have ended the
  // earlier run of time-outs, and counting starts again from one.
  const auto r = src->read_chunk(block);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), (IoError{IoErrorKind::other, "SDR readが30回連続で失敗しました(ストリーム断と判断)"}));
  EXPECT_TRUE(block.empty());
  // Thirty time-outs in a row are tolerated and the thirty-first ends the read. Only the first of
  // them is logged, as the next check shows.
  EXPECT_EQ(layer_.deadlines.size(), 31u);
  EXPECT_EQ(ring_.texts(kHackRfLogTarget),
            std::vector<std::string>{"SDR read 一過性エラー(継続します) x1: HackRF read がタイムアウト（0 サンプル）"});
}

TEST_F(HackRf, StopAndLayerFailuresEndTheRead) {
  auto src = open_ok();
  ASSERT_TRUE(src);
  IqBlock block;
  // The flag is shared and atomic, so its owner can set it from another thread while a read is
  // running.
  auto stop = std::make_shared<std::atomic<bool>>(true);
  src->set_stop_flag(stop);
  EXPECT_EQ(src->read_chunk(block).error(), (IoError{IoErrorKind::interrupted, "停止要求"}));
  stop->store(false);

  // Samples that came before the failure are delivered; then the failure ends the read.
  board().events = {deliver(bytes_of(1000, 1, 1)),
                    {FakeHackRfEvent::Fail{"stream closed: HACKRF_ERROR_STREAMING_STOPPED"}}};
  const auto r = src->read_chunk(block);
  EXPECT_EQ(r.error(), (IoError{IoErrorKind::other, "HackRF read 失敗: stream closed: HACKRF_ERROR_STREAMING_STOPPED"}));
  // No full block came of it, but the thousand samples were converted and stay in the counters.
  EXPECT_EQ(src->counters().converted, 1000u);
}

TEST_F(HackRf, AFullQueueDropsWholeTransfersAndCountsThem) {
  // A slot holds 2,048 samples. A transfer starts in a fresh slot and may take several, so 5,000
  // samples need three.
  board().slot_bytes = 4096;
  board().queue_slots = 4;
  auto src = open_ok();
  ASSERT_TRUE(src);
  // A burst while the reader is away, into four slots: the fourth transfer needs three slots where one is free,
  // the fifth takes the last slot, the sixth finds none.
  board().events = {{FakeHackRfEvent::Deliver{{bytes_of(2048, 1, 1), bytes_of(1024, 2, 2), bytes_of(2048, 3, 3),
                                              bytes_of(5000, 4, 4), bytes_of(2048, 5, 5), bytes_of(6000, 6, 6)}}}};
  // Each of these is an event of its own, so the reader empties the queue in between and none is
  // dropped. 130 are more than the block needs.
  for (int k = 0; k < 130; ++k) board().events.push_back(deliver(bytes_of(2048, 7, 7)));
  IqBlock block;
  ASSERT_EQ(src->read_chunk(block), kBlockSamples);
  EXPECT_EQ(src->dropped_total(), 2u);
  EXPECT_EQ(layer_.queue->dropped_bytes(), 2u * (5000 + 6000));
  const auto one = [](std::uint8_t b) { return static_cast<float>(b) / 128.0f; };
  // The offsets are running sums of what was kept: 2048, then 1024 more is 3072, then 5120, and
  // 7168 after the fifth transfer. A transfer kept in part would shift the values behind it.
  EXPECT_EQ(block[0], Iq(one(1), one(1)));
  EXPECT_EQ(block[2048], Iq(one(2), one(2)));
  EXPECT_EQ(block[3072], Iq(one(3), one(3)));
  EXPECT_EQ(block[5120], Iq(one(5), one(5)));  // the fourth is gone whole
  EXPECT_EQ(block[7168], Iq(one(7), one(7)));
  // 7,168 samples from the burst and 124.5 transfers of 2,048 make 262,144, one block.
  EXPECT_EQ(src->counters().converted, kBlockSamples);
  // The read stopped once its list was full: 125 more transfers came, half of the last one is still queued.
  EXPECT_EQ(layer_.delivered_bytes, 2u * (7168 + 11000 + 125 * 2048));
  EXPECT_EQ(layer_.queue->queued_bytes(), 2u * 1024);
}

// ---- gain ----

TEST_F(HackRf, SetGainRefusesForeignKindsAndSetsAmpLnaVgaInOrder) {
  auto src = open_ok();
  ASSERT_TRUE(src);
  struct Foreign {
    SourceGain gain;
    const char* text;
  };
  // The last two entries are of the right kind but off the steps. They ask for the amplifier too,
  // so the empty call list shows that both gains are checked before anything is set.
  const Foreign foreign[] = {
      {{SourceGain::Rtl{}}, "HackRF に RTL-SDR のゲインは渡せない"},
      {{SourceGain::Airspy{}}, "このデバイスに Airspy のゲインは渡せない"},
      {{SourceGain::Soapy{}}, "HackRF に SoapySDR のゲインは渡せない"},
      {{SourceGain::SpyServer{}}, "HackRF に SpyServer のゲインは渡せない"},
      {{SourceGain::HackRf{true, 41, 0}}, "LNA ゲインは 0〜40 dB の 8 dB 刻み"},
      {{SourceGain::HackRf{true, 40, 63}}, "VGA ゲインは 0〜62 dB の 2 dB 刻み"},
  };
  layer_.calls.clear();
  for (const auto& f : foreign) EXPECT_EQ(src->set_gain(f.gain).error(), (IoError{IoErrorKind::invalid_input, f.text}));
  EXPECT_TRUE(layer_.calls.empty());

  ASSERT_TRUE(src->set_gain({SourceGain::HackRf{true, 40, 62}}).has_value());
  EXPECT_EQ(layer_.calls, (std::vector<std::string>{"set_amp true", "set_lna 40", "set_vga 62"}));

  struct Failing {
    // A pointer to the board's error field, so that one loop can make each of the three setters
    // fail in turn.
    std::optional<std::string> FakeHackRfBoard::*which;
    std::vector<std::string> calls;
  };
  // The first failure ends the sequence: later settings are not tried, and those already made are
  // not taken back.
  const Failing failing[] = {
      {&FakeHackRfBoard::amp_error, {"set_amp false"}},
      {&FakeHackRfBoard::lna_error, {"set_amp false", "set_lna 8"}},
      {&FakeHackRfBoard::vga_error, {"set_amp false", "set_lna 8", "set_vga 2"}},
  };
  for (const auto& f : failing) {
    board().amp_error = board().lna_error = board().vga_error = std::nullopt;
    board().*f.which = "USB error: LIBUSB_ERROR_NO_DEVICE";
    layer_.calls.clear();
    EXPECT_EQ(src->set_gain({SourceGain::HackRf{false, 8, 2}}).error(),
              (IoError{IoErrorKind::other, "USB error: LIBUSB_ERROR_NO_DEVICE"}));
    EXPECT_EQ(layer_.calls, f.calls);
  }
}

TEST_F(HackRf, TheEndStopsTheStreamBeforeClosingTheBoard) {
  auto src = open_ok();
  ASSERT_TRUE(src);
  layer_.calls.clear();
  // Destroying the source is what ends the stream; there is no separate close call to make.
  src.reset();
  EXPECT_EQ(layer_.calls, (std::vector<std::string>{"stop", "close"}));
}

// ---- a storm of layer behaviour ----

TEST_F(HackRf, SeededLayerBehaviourKeepsEverySampleAccountedFor) {
  std::set<std::string> endings;  // how the seeds' reads ended, so that the storm is known to reach them all
  std::uint64_t drops = 0;
  for (unsigned seed = 1; seed <= 12; ++seed) {
    // The scripts are drawn from the raw generator output, which the C++ standard fixes for a
    // given seed, so each seed gives the same storm everywhere. The distribution classes would not
    // promise that.
    std::mt19937 rng(seed);
    // The previous seed's source was destroyed at the end of its pass, so no open source refers to
    // the layer that is replaced here.
    layer_ = FakeHackRfLayer{};
    FakeHackRfBoard b;
    b.listed = {kSerial, "rad1o"};
    b.slot_bytes = 512 * (1 + rng() % 8);
    b.queue_slots = 2 + rng() % 12;
    const int events = 100 + static_cast<int>(rng() % 1400);  // short scripts run dry
    for (int e = 0; e < events; ++e) {
      // Out of a hundred draws about sixty give one transfer, ten a burst of up to twenty and
      // twenty-nine a time-out. The last one gives a failure in a quarter of its cases and
      // otherwise no event.
      const unsigned pick = rng() % 100;
      if (pick < 70) {
        FakeHackRfEvent::Deliver d;
        const unsigned burst = pick < 60 ? 1 : 1 + rng() % 20;  // some bursts overrun the queue
        for (unsigned t = 0; t < burst; ++t) {
          // Up to three slots long, so in the smallest queue of two slots some transfers cannot
          // fit even when it is empty.
          std::vector<std::uint8_t> bytes(1 + rng() % (3 * b.slot_bytes));  // odd lengths too
          for (auto& x : bytes) x = static_cast<std::uint8_t>(rng());
          d.transfers.push_back(std::move(bytes));
        }
        b.events.push_back({std::move(d)});
      } else if (pick < 99) {
        b.events.push_back({FakeHackRfEvent::Timeout{}});
      } else if (rng() % 4 == 0) {
        b.events.push_back({FakeHackRfEvent::Fail{"USB transfer error: HACKRF_ERROR_STREAMING_THREAD_ERR"}});
      }
    }
    layer_.boards.push_back(std::move(b));
    const std::uint32_t rates[] = {2'000'000, 1'000'000, 250'000, 20'000'000, 1'500'000};
    params_.sample_rate = rates[rng() % std::size(rates)];
    auto src = open_ok();
    ASSERT_TRUE(src) << seed;
    IqBlock block;
    for (int k = 0; k < 8; ++k) {
      const auto r = src->read_chunk(block);
      // An error is an expected ending here, whether from a scripted failure or from a script that
      // ran dry. The accounting below must hold after it as well.
      if (!r) {
        endings.insert(r.error().message);
        break;
      }
      ASSERT_EQ(block.size(), kBlockSamples);
      for (const Iq& s : block) ASSERT_TRUE(std::isfinite(s.real()) && std::isfinite(s.imag()));
      const SourceCounters c = src->counters();
      ASSERT_LE(c.peak, 1.0f);
      ASSERT_LE(c.clipped, c.converted);
    }
    const auto& q = *layer_.queue;
    // Each byte handed to the queue was dropped, is still waiting or became half of a converted
    // sample. This holds at all the rates, so `converted` counts board samples before any rate
    // conversion. An unpaired last byte is among the waiting ones.
    EXPECT_EQ(2 * src->counters().converted, layer_.delivered_bytes - q.dropped_bytes() - q.queued_bytes()) << seed;
    EXPECT_EQ(src->dropped_total(), q.dropped_transfers()) << seed;
    drops += q.dropped_transfers();
  }
  EXPECT_GT(drops, 0u);
  // The sets must be equal, so the test also fails when a read ends in some third way or when one
  // of these two is no longer reached.
  EXPECT_EQ(endings, (std::set<std::string>{"HackRF read 失敗: USB transfer error: HACKRF_ERROR_STREAMING_THREAD_ERR",
                                            "SDR readが30回連続で失敗しました(ストリーム断と判断)"}));
}

// ---- the real layer over libhackrf, no board attached ----

TEST(LibHackRf, ListsNoBoardAndOpensNone) {
  // This test does without the fixture, so it silences the console itself and restores it at the
  // end.
  log::set_console(log::Console::None);
  HackRfLayer& layer = libhackrf_layer();
  const auto boards = layer.list();
  // Finding no board is a success with an empty list, not an error.
  ASSERT_TRUE(boards.has_value()) << boards.error();
  EXPECT_TRUE(boards->empty());

  HackRfOpenParams p;
  p.serial = "0000000000000000457863c82b4f3c1f";
  p.center_hz = 146'000'000;
  p.sample_rate = 2'000'000;
  const auto r = open_hackrf(p, layer, real_monotonic_clock());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), (IoError{IoErrorKind::other, std::string(kOpenStep) + ": no matching HackRF device found"}));
  // Refused before the bus is asked.
  p.center_hz = 500'000;
  // The same text as the fake layer gives for this centre, so the expectations of the scripted
  // tests hold for the real layer too.
  EXPECT_EQ(open_hackrf(p, layer, real_monotonic_clock()).error().message,
            std::string(kOpenStep) +
                ": invalid configuration for frequency_hz: must be between 1 MHz and 6 GHz inclusive");
  log::set_console(log::Console::Stderr);
}

}  // namespace
}  // namespace orvek::sdr
