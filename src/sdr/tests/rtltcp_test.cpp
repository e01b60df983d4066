// The rtl_tcp client over scripted servers on a fake clock: the header, the set-up commands and their values,
// the odd-byte carry, stalls, lost connections and reconnections with their reports, gain changes.

#include "sdr/rtltcp.h"

#include <cmath>
#include <deque>
#include <limits>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "sdr/rtlsdr.h"
#include "scripted_net.h"

namespace {

using namespace orvek;
using namespace orvek::sdr;
using namespace std::chrono_literals;
using config::RtlGain;
using scripted::Bytes;
using scripted::Conn;
using scripted::Server;

// Builds the 12-byte greeting: the four letters, then the tuner number and the gain count, each as
// four bytes with the highest first.
Bytes header(std::uint32_t tuner = 5, std::uint32_t gains = 29) {
  return {'R', 'T', 'L', '0', std::uint8_t(tuner >> 24), std::uint8_t(tuner >> 16), std::uint8_t(tuner >> 8),
          std::uint8_t(tuner), std::uint8_t(gains >> 24), std::uint8_t(gains >> 16), std::uint8_t(gains >> 8),
          std::uint8_t(gains)};
}

// `pairs` sample pairs, byte k of the stream = (k * 7 + seed) mod 256.
Bytes stream(std::size_t pairs, std::uint8_t seed = 0) {
  // With seed 0 the bytes run 0, 7, 14, 21 and repeat only after 256, so a lost or shifted byte
  // changes the samples a test compares.
  Bytes b(2 * pairs);
  for (std::size_t k = 0; k < b.size(); ++k) b[k] = static_cast<std::uint8_t>(k * 7 + seed);
  return b;
}

// The bias-T is on in each configuration. The default -3.5 ppm lies on a rounding boundary, so the
// commands also show which way it goes.
config::RadioConfig radio(RtlGain gain = {RtlGain::ManualDb{49.6f}}, bool control = true, bool direct = false,
                          double ppm = -3.5) {
  config::RadioConfig r;
  r.device = {config::DeviceSelector::RtlTcp{"rtl.example", 1234, control, false}};
  r.gain = {config::GainConfig::RtlSdr{gain, true, direct}};
  r.center_hz = 158000000;
  r.sample_rate = 1024000;
  r.ppm = ppm;
  return r;
}

// The commands in the order sent, as (opcode, value).
std::vector<std::pair<int, std::uint32_t>> commands(const Bytes& sent) {
  // Each command is an opcode byte and a value with its highest byte first: 02 00 0F A0 00 reads
  // as (0x02, 1024000). A remainder after the last five bytes means a command was cut short and
  // fails the test.
  std::vector<std::pair<int, std::uint32_t>> out;
  for (std::size_t k = 0; k + 5 <= sent.size(); k += 5)
    out.emplace_back(sent[k], (std::uint32_t{sent[k + 1]} << 24) | (std::uint32_t{sent[k + 2]} << 16) |
                                  (std::uint32_t{sent[k + 3]} << 8) | sent[k + 4]);
  EXPECT_EQ(sent.size() % 5, 0u);
  return out;
}
using Cmds = std::vector<std::pair<int, std::uint32_t>>;

// The conversion expected of the source, written out separately: 0 gives -1 and 255 gives 1.
Iq sample(std::uint8_t i, std::uint8_t q) { return {(i - 127.5f) / 127.5f, (q - 127.5f) / 127.5f}; }

class RtlTcp : public testing::Test {
 protected:
  // The scripted server supplies both the connections and the clock, so time-outs and reconnection
  // delays take no real time.
  IoResult<std::unique_ptr<RtlTcpSource>> open(const config::RadioConfig& r = radio()) {
    return open_rtl_tcp(r, ConnectTimeouts{}, server.seams);
  }
  // Opens a source that must succeed and attaches the report callback and the stop flag
  // afterwards, so `reports` holds just what happens while streaming. The callback refers to the
  // fixture, which outlives a source held by the test body.
  std::unique_ptr<RtlTcpSource> opened(const config::RadioConfig& r = radio()) {
    auto s = open(r);
    EXPECT_TRUE(s) << s.error().message;
    if (!s) return nullptr;
    (*s)->set_reconnect_callback([this](std::optional<std::string> t) { reports.push_back(std::move(t)); });
    (*s)->set_stop_flag(stop);
    return std::move(*s);
  }
  std::vector<std::string> warnings(std::string_view target) const {
    std::vector<std::string> out;
    for (const auto& r : ring.records())
      if (r.target == target && r.level == log::Level::Warn) out.push_back(r.text);
    return out;
  }

  log::RingSink ring{4096};
  Server server;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  // A text announces an outage or a new reason for it; an empty entry announces that samples flow
  // again.
  std::vector<std::optional<std::string>> reports;
  IqBlock block;
};

// ---- the header ----

TEST_F(RtlTcp, AHeaderSplitOverSegmentsIsAssembled) {
  const Bytes h = header(1, 14);
  // The cuts fall inside the magic (after byte 2) and inside the tuner number (after byte 7), with
  // a time-out between the first two parts that must not lose the bytes already received.
  server.add()->bytes({h.begin(), h.begin() + 2}).silent().bytes({h.begin() + 2, h.begin() + 7}).bytes(
      {h.begin() + 7, h.end()});
  auto s = open();
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_THAT(ring.texts(kRtlTcpTarget),
              testing::Contains("rtl_tcp: 開いた port=1234 tuner=1 gains=14 control=true rate=1024000 中心 158000000Hz "
                                "-3.5ppm gain=ManualDb { db: 49.6 } bias_t=true direct=false"));
  // Whatever tuner the header names, the steps are the 29 of the R82xx table.
  const auto steps = std::get<GainSteps::TunerSteps>((*s)->gain_steps().kind).steps_db;
  EXPECT_EQ(steps, std::vector<float>(R820T_GAIN_TABLE_DB.begin(), R820T_GAIN_TABLE_DB.end()));
  EXPECT_EQ(steps.size(), 29u);
  EXPECT_EQ((*s)->sample_rate_hz(), 1024000.0);
  EXPECT_EQ((*s)->center_freq_hz(), 158000000.0);
}

TEST_F(RtlTcp, HeaderFailuresCarryTheirStep) {
  struct Case {
    const char* what;
    std::function<void(Conn&)> script;
    std::string message;
  } cases[] = {
      // Refused as soon as 4 bytes are in: the server then stays silent, and no time-out is waited for.
      {"wrong magic", [](Conn& c) { c.bytes({'H', 'T', 'T', 'P'}); },
       "ヘッダの受信: rtl_tcp のサーバーではない（先頭が RTL0 でない）"},
      {"11 bytes then close", [](Conn& c) {
         // Leaves 11 of the 12 bytes, so the magic is accepted and the header still ends too
         // early.
         Bytes h = header();
         h.pop_back();
         c.bytes(h).close();
       },
       "ヘッダの受信: ヘッダの途中で接続が閉じられた"},
      {"silence", [](Conn&) {}, "ヘッダの受信: ヘッダが届かない"},
  };
  for (const Case& c : cases) {
    auto conn = server.add();
    c.script(*conn);
    const auto start = server.clock->now();
    auto s = open();
    ASSERT_FALSE(s) << c.what;
    EXPECT_EQ(s.error(), (IoError{IoErrorKind::other, c.message})) << c.what;
    // Commands may go out only after the whole header has been accepted.
    EXPECT_TRUE(conn->sent.empty()) << c.what;
    // The clock has not moved at all, so the refusal came without waiting for the other eight
    // bytes.
    if (std::string(c.what) == "wrong magic") { EXPECT_EQ(server.clock->now(), start) << c.what; }
    // The header wait is cut into poll_interval slices: 50 of them in 5 s.
    if (std::string(c.what) == "silence") { EXPECT_EQ(conn->timeouts, 50) << c.what; }
  }
  // At opening there is no second attempt.
  EXPECT_EQ(server.attempts, 3);
}

TEST_F(RtlTcp, AnOpeningThatCannotConnectIsTheConnectionsError) {
  auto s = open();  // no connection scripted: refused
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), (IoError{IoErrorKind::other, "接続: Connection refused"}));
}

// ---- the set-up commands ----

TEST_F(RtlTcp, SetUpCommandsInOrderWithTheirValues) {
  // The order is direct sampling if wanted, rate, centre, correction, gain mode, gain for the
  // manual mode only, bias-T. Values follow the rounding rules: -3.5 ppm becomes -4, sent as
  // 0xFFFFFFFC; 2.5 becomes 3; 49.6 dB becomes 496 tenths; a negative gain is sent as 0.
  struct Case {
    const char* what;
    config::RadioConfig radio;
    Cmds want;
  } cases[] = {
      {"manual", radio({RtlGain::ManualDb{49.6f}}),
       {{0x02, 1024000}, {0x01, 158000000}, {0x05, 0xFFFFFFFCu}, {0x03, 1}, {0x04, 496}, {0x0e, 1}}},
      {"auto, direct sampling", radio({RtlGain::Auto{}}, true, true, 2.5),
       {{0x09, 1}, {0x02, 1024000}, {0x01, 158000000}, {0x05, 3}, {0x03, 0}, {0x0e, 1}}},
      {"negative gain", radio({RtlGain::ManualDb{-1.0f}}, true, false, 0.0),
       {{0x02, 1024000}, {0x01, 158000000}, {0x05, 0}, {0x03, 1}, {0x04, 0}, {0x0e, 1}}},
  };
  for (const Case& c : cases) {
    auto conn = server.add();
    conn->bytes(header());
    conn->send_limit = 3;  // short sends are continued: every command arrives whole
    auto s = open(c.radio);
    ASSERT_TRUE(s) << c.what << ": " << s.error().message;
    EXPECT_EQ(commands(conn->sent), c.want) << c.what;
  }
}

TEST(RtlTcpValues, RoundedHalfAwayFromZeroAndSaturated) {
  // Gains are unsigned tenths of a dB, so negative values and NaN become 0, 0.05 dB is 0.5 tenths
  // and rounds up to 1, and too large a value stops at 2^32 - 1.
  EXPECT_EQ(rtl_tcp_gain_tenths(49.6f), 496u);
  EXPECT_EQ(rtl_tcp_gain_tenths(-1.0f), 0u);
  EXPECT_EQ(rtl_tcp_gain_tenths(std::nanf("")), 0u);
  EXPECT_EQ(rtl_tcp_gain_tenths(1e30f), 4294967295u);
  EXPECT_EQ(rtl_tcp_gain_tenths(0.05f), 1u);
  // The centre follows the same pattern in hertz: a half rounds up, below zero gives 0, and 10 GHz
  // stops at the 32-bit limit.
  EXPECT_EQ(rtl_tcp_center(100000000.5), 100000001u);
  EXPECT_EQ(rtl_tcp_center(-5.0), 0u);
  EXPECT_EQ(rtl_tcp_center(1e10), 4294967295u);
  RtlTcpParams p;
  p.sample_rate = 2048000;
  // Negative corrections travel as two's complement. Finite values beyond the signed 32-bit range
  // stop at its ends, but an infinite one counts as no correction, like NaN.
  for (const auto& [ppm, want] : std::vector<std::pair<double, std::uint32_t>>{
           {-3.5, 0xFFFFFFFCu}, {3.5, 4}, {0.0, 0}, {std::nan(""), 0}, {INFINITY, 0}, {1e12, 0x7FFFFFFFu},
           {-1e12, 0x80000000u}}) {
    p.ppm = ppm;
    // Without direct sampling the list begins with rate and centre, so index 2 is the correction.
    EXPECT_EQ(rtl_tcp_setup_commands(p, {RtlGain::Auto{}})[2], rtl_tcp_command(RtlTcpOpcode::freq_correction, want))
        << ppm;
  }
}

TEST_F(RtlTcp, WithoutControlNothingIsSentAndGainOnlyStored) {
  auto conn = server.add();
  conn->bytes(header());
  auto s = opened(radio({RtlGain::ManualDb{20.0f}}, false));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->gain_steps(), GainSteps{GainSteps::ServerNoControl{}});
  // The call succeeds without a command being sent; the new value can be seen through gain()
  // alone.
  ASSERT_TRUE(s->set_gain(SourceGain{SourceGain::Rtl{{RtlGain::ManualDb{30.0f}}}}));
  EXPECT_EQ(s->gain(), (RtlGain{RtlGain::ManualDb{30.0f}}));
  EXPECT_TRUE(conn->sent.empty());
}

TEST_F(RtlTcp, GainChangesAreSentWholeAndForeignKindsRefused) {
  auto conn = server.add();
  conn->bytes(header());
  auto s = opened();
  ASSERT_TRUE(s);
  // Drops the set-up commands, so that the comparisons below see the gain changes alone.
  conn->sent.clear();
  // One byte per send cuts each command into five pieces; the parsing shows that they still arrive
  // complete and in order.
  conn->send_limit = 1;
  ASSERT_TRUE(s->set_gain(SourceGain{SourceGain::Rtl{{RtlGain::ManualDb{12.5f}}}}));
  EXPECT_EQ(commands(conn->sent), (Cmds{{0x03, 1}, {0x04, 125}}));
  // Automatic gain is the mode command alone; a manual gain needs the mode and then the value,
  // 12.5 dB as 125.
  ASSERT_TRUE(s->set_gain(SourceGain{SourceGain::Rtl{{RtlGain::Auto{}}}}));
  EXPECT_EQ(commands(conn->sent), (Cmds{{0x03, 1}, {0x04, 125}, {0x03, 0}}));
  EXPECT_EQ(s->gain_steps(), GainSteps{GainSteps::TunerAuto{}});

  auto refused = s->set_gain(SourceGain{SourceGain::HackRf{}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (IoError{IoErrorKind::invalid_input, "rtl_tcp に HackRF のゲインは渡せない"}));
  // The refused gain must not replace the stored one, since the stored gain is what a reconnection
  // sends.
  EXPECT_EQ(s->gain(), (RtlGain{RtlGain::Auto{}}));
}

// ---- streaming ----

TEST_F(RtlTcp, AnOddReceiveKeepsItsLastByteForTheNext) {
  const Bytes data = stream(kBlockSamples);
  server.add()->bytes(header()).bytes({data.begin(), data.begin() + 3}).bytes({data.begin() + 3, data.end()});
  auto s = opened();
  ASSERT_TRUE(s);
  ASSERT_EQ(s->read_chunk(block).value(), kBlockSamples);
  // Sample 1 is the one joined from bytes 2 and 3 across the cut; the last sample shows that the
  // alignment holds to the end.
  for (std::size_t k : {std::size_t{0}, std::size_t{1}, std::size_t{2}, kBlockSamples - 1})
    EXPECT_EQ(block[k], sample(data[2 * k], data[2 * k + 1])) << k;
  EXPECT_EQ(s->counters().converted, kBlockSamples);
  EXPECT_TRUE(reports.empty());
}

TEST_F(RtlTcp, ABlockEndsExactlyAndTheRestStaysForTheNext) {
  // One pair more than two blocks, so neither read may stop at the end of a receive or take more
  // than its share.
  const Bytes data = stream(2 * kBlockSamples + 1, 9);
  server.add()->bytes(header()).bytes(data);
  auto s = opened();
  ASSERT_TRUE(s);
  ASSERT_EQ(s->read_chunk(block).value(), kBlockSamples);
  EXPECT_EQ(block.back(), sample(data[2 * kBlockSamples - 2], data[2 * kBlockSamples - 1]));
  ASSERT_EQ(s->read_chunk(block).value(), kBlockSamples);
  EXPECT_EQ(block.front(), sample(data[2 * kBlockSamples], data[2 * kBlockSamples + 1]));
  // Counts what was handed out: the extra pair is not included.
  EXPECT_EQ(s->counters().converted, 2 * kBlockSamples);
}

TEST_F(RtlTcp, FiveSilentSecondsLoseTheConnectionAndItComesBack) {
  const Bytes data = stream(kBlockSamples);
  auto first = server.add();
  // After the header come five time-outs of one second, enough to count the connection as lost.
  first->bytes(header()).silent(5);
  auto second = server.add();
  second->bytes(header()).bytes(data);
  auto s = opened();
  ASSERT_TRUE(s);
  // One call covers the silence, the loss and the reconnection, and still returns a full block;
  // the caller sees no error.
  ASSERT_EQ(s->read_chunk(block).value(), kBlockSamples);
  EXPECT_EQ(first->timeouts, 5);
  EXPECT_TRUE(first->shut);
  // Four transient failures: the first of the run is logged; the fifth loses the connection.
  EXPECT_THAT(warnings(kRtlTcpTarget),
              testing::ElementsAre("SDR read 一過性エラー(継続します) x1: サンプルが届かない"));
  EXPECT_THAT(warnings(kNetTarget),
              testing::ElementsAre("rtl_tcp: サーバー（port=1234）との接続が切れた: 5 秒間サンプルが届かない。つなぎ直す"));
  EXPECT_THAT(reports, testing::ElementsAre(std::optional<std::string>("5 秒間サンプルが届かない"),
                                            std::optional<std::string>()));
  // Five seconds passed since the connection was made: no further wait before the new attempt.
  EXPECT_EQ(second->connected_at - first->connected_at, 5s);
  // The new connection has a header of its own, which must be consumed so that the block starts
  // with the first sample byte.
  EXPECT_EQ(block[0], sample(data[0], data[1]));
  // The reconnection sent the whole set-up again.
  EXPECT_EQ(commands(second->sent).size(), 6u);
}

TEST_F(RtlTcp, ASilentReconnectionIsAFailedAttemptAndWaitsAFullDelay) {
  auto first = server.add();
  // Ten pairs are far from a block, so the read is still waiting for more when the server closes.
  first->bytes(header()).bytes(stream(10)).close();
  auto second = server.add();
  // The header is accepted but no sample follows. That must not count as being back, so no empty
  // report may appear between the two texts.
  second->bytes(header()).silent(5);
  auto third = server.add();
  third->bytes(header()).bytes(stream(kBlockSamples));
  auto s = opened();
  ASSERT_TRUE(s);
  ASSERT_EQ(s->read_chunk(block).value(), kBlockSamples);
  EXPECT_THAT(reports,
              testing::ElementsAre(std::optional<std::string>("サーバーが接続を閉じた"),
                                   std::optional<std::string>("つながったがサンプルが届かない（5 秒間サンプルが届かない）"),
                                   std::optional<std::string>()));
  // The loss came at once after connecting: the first attempt waited the delay less nothing.
  EXPECT_EQ(second->connected_at - first->connected_at, 3s);
  // Five silent seconds, then a full delay.
  EXPECT_EQ(third->connected_at - second->connected_at, 5s + 3s);
  // The silent connection is the one failure counted here.
  EXPECT_THAT(ring.texts(kNetTarget),
              testing::Contains("rtl_tcp: サーバー（port=1234）につなぎ直した（1 回の失敗のあと）"));
}

TEST_F(RtlTcp, RefusedReconnectionsAreReportedAndRetriedUntilAStop) {
  auto first = server.add();
  first->bytes(header()).close();
  auto s = opened();
  ASSERT_TRUE(s);
  std::vector<MonotonicClock::time_point> refused;
  bool lost_socket_closed = false;
  // Runs at each refused attempt on the reading thread. It notes the fake time and sets the stop
  // at the third, without which the read would go on trying.
  server.on_refused = [&] {
    refused.push_back(server.clock->now());
    lost_socket_closed = first->closed;
    if (refused.size() == 3) stop->store(true);
  };
  auto r = s->read_chunk(block);
  ASSERT_FALSE(r);
  // The stop ends the call as an interruption and not with the last connection error.
  EXPECT_EQ(r.error(), stop_requested());
  EXPECT_TRUE(block.empty());
  // The lost connection is released at once, not kept open through the failing attempts.
  EXPECT_TRUE(lost_socket_closed);
  // Without a connection a gain waits for the next one.
  EXPECT_TRUE(s->set_gain(SourceGain{SourceGain::Rtl{{RtlGain::ManualDb{30.0f}}}}));
  ASSERT_EQ(refused.size(), 3u);
  // The attempts themselves take no fake time, so the distance between them is the 3 s delay
  // alone.
  EXPECT_EQ(refused[1] - refused[0], 3s);
  EXPECT_EQ(refused[2] - refused[1], 3s);
  // Distinct texts once each; the first failure of the outage is logged.
  EXPECT_THAT(reports, testing::ElementsAre(std::optional<std::string>("サーバーが接続を閉じた"),
                                            std::optional<std::string>("接続: Connection refused")));
  EXPECT_THAT(warnings(kNetTarget),
              testing::Contains("rtl_tcp: サーバー（port=1234）につなぎ直せない（1 回目）: 接続: Connection refused"));
}

TEST_F(RtlTcp, AGainSetWhileTheServerIsGoneIsSentAfterReconnecting) {
  auto first = server.add();
  first->bytes(header());
  auto second = server.add();
  second->bytes(header()).bytes(stream(kBlockSamples));
  auto s = opened();
  ASSERT_TRUE(s);
  first->sends_fail = true;  // the server went away
  // A failed send does not fail the call: the gain is stored, and the next set-up carries it.
  ASSERT_TRUE(s->set_gain(SourceGain{SourceGain::Rtl{{RtlGain::ManualDb{30.0f}}}}));
  EXPECT_THAT(warnings(kRtlTcpTarget),
              testing::ElementsAre("rtl_tcp: ゲインを送れなかった（つなぎ直しのあとに送り直す）: Broken pipe"));
  // The connection is given up at once, so the reconnection that sends the gain surely follows.
  EXPECT_TRUE(first->shut);
  // The read finds the first connection given up and goes straight to the second, whose set-up is
  // examined below.
  ASSERT_EQ(s->read_chunk(block).value(), kBlockSamples);
  const Cmds sent = commands(second->sent);
  ASSERT_EQ(sent.size(), 6u);
  // Positions 3 and 4 of the manual set-up are mode and gain: 300 is the new 30.0 dB, where the
  // configured 49.6 dB would have given 496.
  EXPECT_EQ(sent[3], (std::pair<int, std::uint32_t>{0x03, 1}));
  EXPECT_EQ(sent[4], (std::pair<int, std::uint32_t>{0x04, 300}));
}

TEST_F(RtlTcp, AStopSetBeforeAReadEndsItAtOnce) {
  server.add()->bytes(header()).bytes(stream(kBlockSamples));
  auto s = opened();
  ASSERT_TRUE(s);
  // A whole block is ready to be received, yet the flag is looked at first and the read returns
  // without it.
  stop->store(true);
  auto r = s->read_chunk(block);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), stop_requested());
}

}  // namespace
