// The SpyServer handshake and source over scripted servers on a fake clock: the commands and their order, the
// refusals with their steps, the first samples, stalls, losses of every kind and the reconnections with their
// reports and waits, counters over connections, gain with and without control, stops; and a seeded random server.

#include "sdr/spyserver/source.h"

#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "scripted_net.h"
#include "sdr/open_source.h"
#include "spyserver_wire.h"

namespace {

using namespace orvek;
using namespace orvek::sdr;
using namespace std::chrono_literals;
using namespace spytest;
using scripted::Conn;
using Settings = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
using Report = std::optional<std::string>;

// The defaults carry a -3.5 ppm correction, so the frequency sent to the server differs from
// `center`: 158000000 goes out as 158000553. Tests that compare the sent frequency with the
// centre, or place it against a band edge, pass 0.0.
config::RadioConfig radio(std::uint32_t sample_rate = 1024000, std::uint32_t gain = 4, double ppm = -3.5,
                          std::uint64_t center = 158000000) {
  config::RadioConfig r;
  r.device = {config::DeviceSelector::SpyServer{"spy.example", 5555}};
  r.gain = {config::GainConfig::SpyServer{gain}};
  r.center_hz = center;
  r.sample_rate = sample_rate;
  r.ppm = ppm;
  return r;
}

// A server's greeting: its description and client sync in one piece.
Bytes greeting(const SpyDeviceInfo& info, bool control = true, std::uint32_t lo = 0, std::uint32_t hi = 0) {
  return join({device_info(info), sync(control, lo, hi)});
}

// `count` I16 messages of `n` samples each, numbered from `seq`, seeded by their index.
Bytes stream16(std::uint32_t seq, std::size_t count, std::size_t n, int seed = 0) {
  // Message k takes sequence seq + k and seed + k, so a sample tells which message it came from:
  // with seed 50 and four messages, the last sample belongs to seed 53. The numbering has no gaps,
  // so these messages alone add nothing to the lost count.
  Bytes out;
  for (std::size_t k = 0; k < count; ++k) {
    const Bytes m = iq16(seq + static_cast<std::uint32_t>(k), n, seed + static_cast<int>(k));
    out.insert(out.end(), m.begin(), m.end());
  }
  return out;
}

// A healthy connection at `rate`: greeting, then a block's worth of samples in four messages.
std::shared_ptr<Conn> healthy(scripted::Server& server, std::uint32_t rate = 1024000, bool control = true,
                              int seed = 0) {
  // Connections are handed out in the order they are added, and an attempt beyond the last script
  // is refused. At the default rate no conversion is needed, so the four quarter messages come to
  // exactly one block and one read can finish on them.
  auto c = server.add();
  c->bytes(greeting(device(rate), control)).bytes(stream16(1, 4, kBlockSamples / 4, seed));
  return c;
}

// Each test gets a fresh server, log ring and stop flag, but a test that loops over cases shares
// them between its cases. Such a case has to use up the connections it adds and clear the reports
// or log lines it checks.
class SpyServer : public testing::Test {
 protected:
  IoResult<std::unique_ptr<SpyServerSource>> open(const config::RadioConfig& r = radio()) {
    return open_spy_server(r, ConnectTimeouts{}, server.seams);
  }
  // The callback and the stop flag go in only after a successful open, so `reports` holds nothing
  // about the first handshake. A failed open records its message and returns null, which is why
  // callers assert the pointer before using it.
  std::unique_ptr<SpyServerSource> opened(const config::RadioConfig& r = radio()) {
    auto s = open(r);
    EXPECT_TRUE(s) << s.error().message;
    if (!s) return nullptr;
    (*s)->set_reconnect_callback([this](Report t) { reports.push_back(std::move(t)); });
    (*s)->set_stop_flag(stop);
    return std::move(*s);
  }
  std::vector<std::string> lines(std::string_view target, log::Level level) const {
    std::vector<std::string> out;
    for (const auto& r : ring.records())
      if (r.target == target && r.level == level) out.push_back(r.text);
    return out;
  }

  log::RingSink ring{4096};
  scripted::Server server;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  // A text marks a lost connection or a failed attempt, an empty optional a connection restored,
  // so a loss ridden out at the first attempt leaves two entries.
  std::vector<Report> reports;
  IqBlock block;
};

// ---- handshake ----

TEST_F(SpyServer, TheCommandsGoOutWholeAndInOrder) {
  struct Case {
    const char* what;
    bool control;
    std::uint32_t gain;
    Settings want;
  } cases[] = {
      {"control, gain capped", true, 15,
       {{0, 1}, {100, 2}, {102, 3}, {101, 158000000}, {2, 10}, {103, 9}, {1, 1}}},
      {"control, gain below the cap", true, 6,
       {{0, 1}, {100, 2}, {102, 3}, {101, 158000000}, {2, 6}, {103, 9}, {1, 1}}},
      {"no control: no gain", false, 15, {{0, 1}, {100, 2}, {102, 3}, {101, 158000000}, {103, 9}, {1, 1}}},
  };
  for (const Case& c : cases) {
    auto conn = server.add();
    // The server's rates are 10000000 halved up to seven times. 1250000, 2500000 and the higher
    // ones are whole multiples of 250000, and the plan takes the lowest: stage 3 (10000000 / 8 =
    // 1250000), then Decimate(5). The band from 100 to 200 MHz holds the centre, or the case
    // without control would be refused.
    conn->bytes(greeting(device(10000000, 7), c.control, 100000000, 200000000)).bytes(iq16(1, 100));
    conn->send_limit = 3;  // short sends are continued: every command arrives whole
    auto s = open(radio(250000, c.gain, 0.0));
    ASSERT_TRUE(s) << c.what << ": " << s.error().message;
    const Sent sent = commands(conn->sent);
    EXPECT_TRUE(sent.whole) << c.what;
    EXPECT_EQ(sent.hello, spy_hello_command()) << c.what;
    EXPECT_EQ(sent.settings, c.want) << c.what;
    const SpyConnection& k = (*s)->connection();
    EXPECT_EQ(k.plan, (RatePlan{1250000, {Conversion::Decimate{5}}})) << c.what;
    EXPECT_EQ(k.decimation, 3u);
    EXPECT_EQ(k.device_rate, 1250000.0);
    EXPECT_EQ((*s)->gain_steps(), (GainSteps{GainSteps::SpyServer{10, c.control}})) << c.what;
  }
}

TEST_F(SpyServer, ASendThatStopsPartWayFailsTheStep) {
  auto conn = server.add();
  conn->bytes(greeting(device(1024000))).bytes(iq16(1, 100));
  // Counted in bytes: 26 of hello, 16 for the first setting (8 of header, 8 of body), then 5,
  // which falls in the next header. A command cut there cannot be taken back, so the handshake
  // fails and the socket is shut.
  conn->send_fail_after = 26 + 16 + 5;  // inside the second setting
  auto s = open();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), (IoError{IoErrorKind::other, "設定の送信: Resource temporarily unavailable"}));
  EXPECT_TRUE(conn->shut);
}

TEST_F(SpyServer, TheFormatTheServerForces) {
  // 0 leaves the choice to the client, which asks for format 2. 1 to 4 are accepted and sent back
  // as setting 100; 5 and 77 are refused before a single setting goes out, hence the empty list
  // below.
  for (std::uint32_t forced : {0u, 1u, 2u, 3u, 4u, 5u, 77u}) {
    auto conn = server.add();
    conn->bytes(greeting(device(1024000, 0, 10, forced))).bytes(iq16(1, 10));
    auto s = open();
    if (forced > 4) {
      ASSERT_FALSE(s) << forced;
      EXPECT_EQ(s.error(), (IoError{IoErrorKind::invalid_data,
                                    fmt::format("サーバーが未対応の IQ の形式（{}）を強制している", forced)}));
      EXPECT_TRUE(commands(conn->sent).settings.empty());
      continue;
    }
    // The I16 message still converts: the sample format follows each message's type.
    ASSERT_TRUE(s) << forced << ": " << s.error().message;
    const Settings sent = commands(conn->sent).settings;
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent[1], (std::pair<std::uint32_t, std::uint32_t>{100, forced == 0 ? 2 : forced}));
  }
}

TEST_F(SpyServer, RatesTheServerCannotGiveAreRefused) {
  struct Case {
    SpyDeviceInfo info;
    std::uint32_t wanted;
    std::string text;
  } cases[] = {
      {device(10000000, 7), 20000000,
       "サーバーはサンプルレート 20000000 Hz を出せない（出せるのは 10000000 / 5000000 / 2500000 / 1250000 / 625000 / "
       "312500 / 156250 / 78125 Hz）"},
      {device(10000000, 2, 10, 0, 3), 1000000, "サーバーはサンプルレート 1000000 Hz を出せない（サーバーがレートを知らせていない）"},
      {device(0), 1000000, "サーバーはサンプルレート 1000000 Hz を出せない（サーバーがレートを知らせていない）"},
  };
  // With seven stages the text lists eight rates, from 10000000 down to 10000000 / 128 = 78125. In
  // the second case the lowest decimation allowed, 3, lies past the last stage, 2, so no rate is
  // left and the refusal reads the same as for a maximum rate of 0.
  for (const Case& c : cases) {
    server.add()->bytes(greeting(c.info));
    auto s = open(radio(c.wanted));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), (IoError{IoErrorKind::invalid_input, c.text}));
  }
}

TEST_F(SpyServer, HandshakeFailuresCarryTheirStep) {
  struct Case {
    const char* what;
    std::function<void(Conn&)> script;
    std::string message;
    // Exact time spent on the fake clock: 5 s for an answer that does not come, 10 s for samples,
    // and zero where the bytes or a close already decide. Four wrong bytes fail at once, without
    // waiting for the rest of a 20-byte header.
    std::chrono::nanoseconds waited;
  } cases[] = {
      {"closed after the hello", [](Conn& c) { c.close(); },
       "応答の受信: サーバーが応答せずに接続を閉じた（同時接続の上限に達しているか、サーバーが受信機を開けなかった可能性がある）",
       0s},
      {"silence", [](Conn&) {}, "応答の受信: デバイス情報が届かない", 5s},
      {"device info, then silence", [](Conn& c) { c.bytes(device_info(device(1024000))); },
       "応答の受信: 同期が届かない", 5s},
      {"device info, then closed", [](Conn& c) { c.bytes(device_info(device(1024000))).close(); },
       "応答の受信: 応答の途中で接続が閉じられた", 0s},
      {"not the protocol", [](Conn& c) { c.bytes({'H', 'T', 'T', 'P'}); },
       "応答の受信: SpyServer ではない（プロトコルの版が合わない）", 0s},
      {"a short sync", [](Conn& c) { c.bytes(join({device_info(device(1024000)), sync(true, 0, 0, 20)})); },
       "応答の受信: 壊れた応答（同期が短い）", 0s},
      {"no samples", [](Conn& c) { c.bytes(greeting(device(1024000))); }, "ストリームの開始: サンプルが届かない", 10s},
      {"closed before the samples", [](Conn& c) { c.bytes(greeting(device(1024000))).close(); },
       "ストリームの開始: 応答の途中で接続が閉じられた", 0s},
      {"device info changes before the samples",
       [](Conn& c) { c.bytes(greeting(device(1024000))).bytes(device_info(device(2048000))); },
       "ストリームの開始: サーバーのデバイス情報が変わった", 0s},
  };
  for (const Case& c : cases) {
    auto conn = server.add();
    c.script(*conn);
    const auto start = server.clock->now();
    auto s = open();
    ASSERT_FALSE(s) << c.what;
    EXPECT_EQ(s.error(), (IoError{IoErrorKind::other, c.message})) << c.what;
    EXPECT_EQ(server.clock->now() - start, c.waited) << c.what;
    EXPECT_TRUE(conn->shut) << c.what;
  }
  auto refused = open();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (IoError{IoErrorKind::other, "接続: Connection refused"}));
}

TEST_F(SpyServer, AFrequencyOutsideTheBandOfAServerWithoutControlIsRefused) {
  // The server answers the settings with a new sync.
  server.add()->bytes(greeting(device(1024000), false, 140000000, 150000000)).bytes(sync(false, 140000000, 150000000));
  // With no ppm correction the wanted centre stays at 158012600, above the 150 MHz edge; the text
  // rounds it to 158.013. The failure is invalid_input, as for a rate that cannot be had, while
  // the handshake failures above are `other`.
  auto s = open(radio(1024000, 4, 0.0, 158012600));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), (IoError{IoErrorKind::invalid_input,
                                "中心周波数 158.013 MHz が、サーバーの受けている帯域（IQ の中心 140.000〜150.000 "
                                "MHz）の外にある。サーバーは制御を許していない"}));
  // Inside the band the same server streams.
  server.add()->bytes(greeting(device(1024000), false, 140000000, 160000000)).bytes(iq16(1, 10));
  EXPECT_TRUE(open(radio(1024000, 4, 0.0, 158012600)));
}

// ---- the source ----

TEST_F(SpyServer, TheFirstReadStartsWithTheHandshakesSamples) {
  auto conn = server.add();
  conn->bytes(greeting(device(1024000))).bytes(iq16(1, 1000, 7)).bytes(stream16(2, 4, kBlockSamples / 4, 100))
      .bytes(stream16(6, 4, kBlockSamples / 4, 200));
  auto s = opened();
  ASSERT_TRUE(s);
  EXPECT_THAT(ring.texts(kSpyServerTarget),
              testing::Contains("SpyServer: 開いた port=5555 device=3 max_rate=1024000 段=0 hw_rate=1024000 変換=None "
                                "control=true format=I16 中心 158000000Hz -3.5ppm gain=4"));
  // 158,000,000 / (1 - 3.5e-6)
  EXPECT_EQ(commands(conn->sent).settings[3], (std::pair<std::uint32_t, std::uint32_t>{101, 158000553}));
  ASSERT_EQ(s->read_chunk(block).value(), kBlockSamples);
  EXPECT_EQ(block[0], iq16_sample(0, 7));
  EXPECT_EQ(block[999], iq16_sample(999, 7));
  EXPECT_EQ(block[1000], iq16_sample(0, 100));
  // The rest of the last message waits for the next read.
  ASSERT_EQ(s->read_chunk(block).value(), kBlockSamples);
  // The first block took 1000 handshake samples, three full quarters and kBlockSamples / 4 - 1000
  // samples of seed 103, so the second one starts at exactly that index. A dropped or doubled
  // sample at the boundary would shift it.
  EXPECT_EQ(block[0], iq16_sample(kBlockSamples / 4 - 1000, 103));
  EXPECT_EQ(s->sample_rate_hz(), 1024000.0);
  // The source reports the centre that was asked for, not the corrected 158000553 that it sent.
  EXPECT_EQ(s->center_freq_hz(), 158000000.0);
  EXPECT_TRUE(reports.empty());
}

TEST_F(SpyServer, FiveSilentSecondsLoseTheConnectionAndItComesBack) {
  auto first = server.add();
  first->bytes(greeting(device(1024000))).bytes(iq16(1, 1000)).silent(5);
  auto second = healthy(server, 1024000, true, 50);
  auto s = opened();
  ASSERT_TRUE(s);
  ASSERT_EQ(s->read_chunk(block).value(), kBlockSamples);
  // Five receives that time out make up the five seconds, all inside the one read above. They
  // leave a single warning with x1, not five.
  EXPECT_EQ(first->timeouts, 5);
  EXPECT_TRUE(first->shut);
  EXPECT_THAT(lines(kSpyServerTarget, log::Level::Warn),
              testing::ElementsAre("SpyServer: SDR read 一過性エラー(継続します) x1: サンプルが届かない"));
  EXPECT_THAT(lines(kNetTarget, log::Level::Warn),
              testing::ElementsAre("SpyServer: サーバー（port=5555）との接続が切れた: 5 秒間サンプルが届かない。つなぎ直す"));
  EXPECT_THAT(lines(kNetTarget, log::Level::Info),
              testing::ElementsAre("SpyServer: サーバー（port=5555）につなぎ直した（0 回の失敗のあと）"));
  EXPECT_THAT(reports, testing::ElementsAre(Report("5 秒間サンプルが届かない"), Report()));
  // The connection had lived five seconds: the attempt followed at once.
  EXPECT_EQ(second->connected_at - first->connected_at, 5s);
  // The block was filled anew from the new connection's first samples.
  EXPECT_EQ(block[0], iq16_sample(0, 50));
  EXPECT_EQ(block[kBlockSamples - 1], iq16_sample(kBlockSamples / 4 - 1, 53));
}

TEST_F(SpyServer, EveryKindOfLossIsReportedAndRiddenOut) {
  struct Case {
    const char* what;
    std::function<void(Conn&)> script;
    std::string text;
  } cases[] = {
      {"closed", [](Conn& c) { c.close(); }, "サーバーが接続を閉じた"},
      {"not the protocol", [](Conn& c) { c.bytes({1, 2, 3, 4}); }, "SpyServer ではない（プロトコルの版が合わない）"},
      {"a body too long", [](Conn& c) {
         Bytes m = message(100, {});
         // Byte 18 is the third of the little-endian body length, so the length becomes 0x20 << 16
         // = 2097152 while no body follows. The header alone has to end the connection; waiting
         // for the body would turn this case into a silence.
         m[18] = 0x20;
         c.bytes(m);
       },
       "壊れた応答（本体の長さ 2097152 バイトが上限を超える）"},
      {"device info changed", [](Conn& c) { c.bytes(device_info(device(2048000))); }, "サーバーのデバイス情報が変わった"},
      {"31 interrupted receives", [](Conn& c) { c.interrupted(31); },
       "SDR readが30回連続で失敗しました(ストリーム断と判断)"},
      {"only syncs, then silence", [](Conn& c) {
         for (int k = 0; k < 200; ++k) c.bytes(sync(true));
       },
       "5 秒間サンプルが届かない"},
  };
  for (const Case& c : cases) {
    reports.clear();
    auto first = server.add();
    first->bytes(greeting(device(1024000))).bytes(iq16(1, 10));
    c.script(*first);
    healthy(server, 1024000, true, 9);
    auto s = opened();
    ASSERT_TRUE(s) << c.what;
    ASSERT_EQ(s->read_chunk(block).value(), kBlockSamples) << c.what;
    EXPECT_THAT(reports, testing::ElementsAre(Report(c.text), Report())) << c.what;
    EXPECT_EQ(block[0], iq16_sample(0, 9)) << c.what;
  }
}

TEST_F(SpyServer, ReconnectionsWaitTheRestOfTheDelayAndRetryEveryDelay) {
  // Lost one second after connecting: the first attempt two seconds later.
  auto first = server.add();
  // The delay is 3 s from the moment of connecting, not from the loss: this connection lives 1 s,
  // which leaves 2 s to wait, so the second connects at 3 s.
  first->bytes(greeting(device(1024000))).bytes(iq16(1, 10)).silent().close();
  // Lost after a minute (small messages between silences keep it alive): the attempt at once.
  auto second = server.add();
  second->bytes(greeting(device(1024000))).bytes(iq16(1, 10));
  // Fifteen silences of 4 s, each below the 5 s limit, make 60 s. The few samples between them
  // stay far below a block, so the read cannot finish before the close.
  for (int k = 0; k < 15; ++k) second->silent(4).bytes(iq16(2 + k, 10));
  second->close();
  auto s = opened();
  ASSERT_TRUE(s);
  std::vector<MonotonicClock::time_point> refused;
  bool lost_socket_closed = false;
  server.on_refused = [&] {
    refused.push_back(server.clock->now());
    // Sampled during the attempt, while the read is still running; looked at afterwards, it would
    // not tell when the socket was released.
    lost_socket_closed = second->closed;
    if (refused.size() == 3) stop->store(true);
  };
  auto r = s->read_chunk(block);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), stop_requested());
  EXPECT_TRUE(block.empty());
  // The lost connection is released at once, not kept open through the failing attempts.
  EXPECT_TRUE(lost_socket_closed);
  EXPECT_EQ(second->connected_at - first->connected_at, 3s);
  ASSERT_EQ(refused.size(), 3u);
  EXPECT_EQ(refused[0] - second->connected_at, 60s);
  EXPECT_EQ(refused[1] - refused[0], 3s);
  EXPECT_EQ(refused[2] - refused[1], 3s);
  // Three attempts are refused, yet the refusal is reported once: the callback does not get the
  // same text again for each retry.
  EXPECT_THAT(reports, testing::ElementsAre(Report("サーバーが接続を閉じた"), Report(), Report("サーバーが接続を閉じた"),
                                            Report("接続: Connection refused")));
  EXPECT_THAT(lines(kNetTarget, log::Level::Warn),
              testing::Contains("SpyServer: サーバー（port=5555）につなぎ直せない（1 回目）: 接続: Connection refused"));
}

TEST_F(SpyServer, EveryReconnectionGetsANewConditionerAndRefillsTheBlock) {
  // Wanted 1,024,000: first Decimate(2) from 2,048,000, then the same again or Decimate(4) from 4,096,000.
  struct Case {
    std::uint32_t second_rate;
    std::uint64_t factor;
    bool changed;
  } cases[] = {{2048000, 2, false}, {4096000, 4, true}};
  for (const Case& c : cases) {
    ring.clear();
    auto first = server.add();
    first->bytes(greeting(device(2048000))).bytes(stream16(1, 1, 20000, 3)).close();
    const Bytes samples = stream16(1, 4, kBlockSamples, 11);
    server.add()->bytes(greeting(device(c.second_rate))).bytes(samples);
    auto s = opened();
    ASSERT_TRUE(s);
    ASSERT_EQ(s->read_chunk(block).value(), kBlockSamples);
    const std::string line = fmt::format(
        "SpyServer: サーバー（port=5555）の設定が変わっていた device=3 max_rate={0} 段=0 hw_rate={0} 変換=Decimate({1}) "
        "control=true format=I16",
        c.second_rate, c.factor);
    EXPECT_EQ(testing::Matches(testing::Contains(line))(ring.texts(kSpyServerTarget)), c.changed) << c.second_rate;
    // What a fresh conditioner makes of the new connection's samples alone: no history of the old stream.
    IqConditioner fresh = build_conditioner(RatePlan{double(c.second_rate), {Conversion::Decimate{c.factor}}});
    SpyParseState st;
    st.streaming = true;
    SpyFramer framer;
    ASSERT_FALSE(framer.feed(st, samples));
    std::vector<Iq> want;
    condition_iq(fresh, st.samples, want);
    ASSERT_GE(want.size(), kBlockSamples);
    want.resize(kBlockSamples);
    // The reference comes from a framer and a conditioner that have seen nothing but `samples`.
    // The 20000 samples of seed 3 from the first connection would show up here if its filter state
    // or its half-filled block had survived the reconnection.
    EXPECT_EQ(block, want) << c.second_rate;
  }
}

TEST_F(SpyServer, CountersAndLostMessagesAddUpOverConnections) {
  // Clipped samples: the full-scale I16 values.
  const Bytes clipped = message(101, {0x00, 0x80, 0, 0, 0xFF, 0x7F, 0xFF, 0x7F, 1, 0, 1, 0}, 13);
  auto first = server.add();
  first->bytes(greeting(device(1024000))).bytes(iq16(10, 5)).bytes(clipped).close();  // 10 -> 13: 2 lost
  auto second = server.add();
  second->bytes(greeting(device(1024000))).bytes(join({iq16(100, 5), iq16(102, 4)}))
      .bytes(stream16(103, 4, kBlockSamples / 4));  // 100 -> 102: 1 lost
  auto s = opened();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->dropped_total(), 0u);  // the handshake saw only the first message
  ASSERT_EQ(s->read_chunk(block).value(), kBlockSamples);
  // Messages 11 and 12, then 101. The step from 13 to 100 is not counted, since a new connection
  // starts a new numbering.
  EXPECT_EQ(s->dropped_total(), 3u);
  const SourceCounters c = s->counters();
  // Samples count, not values: (-32768, 0) and (32767, 32767) are clipped and (1, 1) is not, so
  // three full-scale values give 2.
  EXPECT_EQ(c.clipped, 2u);
  // All converted samples count, including the first connection's 8, which were thrown away when
  // the block was started anew.
  EXPECT_EQ(c.converted, 5u + 3u + 5u + 4u + kBlockSamples);
  EXPECT_FLOAT_EQ(c.peak, 1.0f);  // the first connection's, within this read
  // A read of the second connection alone: its own peak.
  second->bytes(stream16(200, 1, kBlockSamples, 0));
  ASSERT_EQ(s->read_chunk(block).value(), kBlockSamples);
  // iq16 keeps its values below 30000 of 32768, about 0.92 of full scale, so a peak still at 1.0
  // would mean that it was carried over from the earlier read.
  EXPECT_LT(s->counters().peak, 1.0f);
  // The last message before this one was 106, so 107 to 199 are missing: 93 more.
  EXPECT_EQ(s->dropped_total(), 3u + 200 - 107);
}

TEST_F(SpyServer, AGainIsSentWithControlAndKeptWithout) {
  auto first = server.add();
  first->bytes(greeting(device(1024000), false)).bytes(iq16(1, 10)).close();
  auto second = server.add();
  second->bytes(greeting(device(1024000), true)).bytes(stream16(1, 4, kBlockSamples / 4));
  auto s = opened();
  ASSERT_TRUE(s);
  const std::size_t before = first->sent.size();
  // Succeeds although nothing can be sent: the value is kept, and the next connection, which
  // allows control, gets it among its settings.
  ASSERT_TRUE(s->set_gain(SourceGain{SourceGain::SpyServer{7}}));
  EXPECT_EQ(first->sent.size(), before);  // refused control: nothing sent
  EXPECT_EQ(s->gain_index(), 7u);
  EXPECT_EQ(s->gain_steps(), (GainSteps{GainSteps::SpyServer{10, false}}));
  ASSERT_EQ(s->read_chunk(block).value(), kBlockSamples);
  EXPECT_THAT(commands(second->sent).settings, testing::Contains(std::pair<std::uint32_t, std::uint32_t>{2, 7}));

  // With control: one whole command, capped, even through short sends.
  second->sent.clear();
  second->send_limit = 5;
  ASSERT_TRUE(s->set_gain(SourceGain{SourceGain::SpyServer{12}}));
  // The wire gets the server's cap of 10, while the source keeps the 12 that was asked for, as the
  // index checked further down shows.
  EXPECT_EQ(commands(second->sent).settings, (Settings{{2, 10}}));
  EXPECT_TRUE(commands(second->sent).whole);

  auto refused = s->set_gain(SourceGain{SourceGain::HackRf{}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (IoError{IoErrorKind::invalid_input, "SpyServer に HackRF のゲインは渡せない"}));
  EXPECT_EQ(s->gain_index(), 12u);

  // A send that fails part-way gives up the connection, so the reconnection sends the gain whole.
  second->send_fail_after = second->sent.size() + 6;
  ASSERT_TRUE(s->set_gain(SourceGain{SourceGain::SpyServer{3}}));
  EXPECT_TRUE(second->shut);
  EXPECT_THAT(lines(kSpyServerTarget, log::Level::Warn),
              testing::Contains("SpyServer: ゲインを送れなかった（つなぎ直しのあとに送り直す）: Resource temporarily unavailable"));
  auto third = healthy(server);
  ASSERT_EQ(s->read_chunk(block).value(), kBlockSamples);
  EXPECT_THAT(commands(third->sent).settings, testing::Contains(std::pair<std::uint32_t, std::uint32_t>{2, 3}));
}

TEST_F(SpyServer, AStopDuringAWaitEndsTheReadWithinAPoll) {
  auto first = server.add();
  first->bytes(greeting(device(1024000))).bytes(iq16(1, 10)).close();
  auto s = opened();
  ASSERT_TRUE(s);
  const auto start = server.clock->now();
  MonotonicClock::time_point stopped_at{};
  // The hook runs as the source sleeps, so the flag rises in the middle of the 3 s delay, at the
  // first sleep that finds 1050 ms gone. The 100 ms bound below holds only if the delay is slept
  // in short pieces with a look at the flag between them.
  server.hooked->on_sleep = [&] {
    if (!stop->load() && server.clock->now() - start >= 1050ms) {
      stop->store(true);
      stopped_at = server.clock->now();
    }
  };
  auto r = s->read_chunk(block);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), stop_requested());
  ASSERT_TRUE(stop->load());
  EXPECT_LE(server.clock->now() - stopped_at, 100ms);
  EXPECT_EQ(server.attempts, 1);  // stopped inside the wait, before any attempt
  // With no connection left a gain is only kept.
  ASSERT_TRUE(s->set_gain(SourceGain{SourceGain::SpyServer{2}}));
  EXPECT_EQ(s->gain_index(), 2u);
}

TEST_F(SpyServer, TheOpenerRowOpensASpyServerRadio) {
  auto r = radio();
  r.gain = {config::GainConfig::None{}};
  auto mismatch = open_source(r);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error(), (IoError{IoErrorKind::invalid_input, "デバイス種別とゲイン設定の種別が一致しない"}));
  EXPECT_NE(kSourceOpeners[static_cast<std::size_t>(DeviceKind::spy_server)].open, nullptr);
}

// ---- a random server ----

// Connections of random content: garbage, bodies too long, messages cut off by a close, floods of syncs,
// changed descriptions, IQ of every format with random numbering, silences and interruptions.
void random_script(Conn& c, std::mt19937& rng) {
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  // One connection in four, on average, skips the greeting. Of the others one in six draws its
  // forced format from 0 to 6, where 5 and 6 end the handshake.
  if (pick(4) != 0) c.bytes(greeting(device(1024000, 0, 10, static_cast<std::uint32_t>(pick(6) == 0 ? pick(7) : 0))));
  const int events = 1 + pick(12);
  for (int e = 0; e < events; ++e) {
    switch (pick(9)) {
      case 0: {
        Bytes g(1 + pick(3000));
        for (auto& b : g) b = static_cast<std::uint8_t>(rng());
        c.bytes(g);
        break;
      }
      case 1: {
        Bytes m = message(100 + pick(4), {});
        // From 1048577, one byte past the limit, to 2148532223, so every length drawn is too long
        // and the sum stays within 32 bits.
        const std::uint32_t size = 1048577u + rng() % 0x7FFFFFFFu;
        for (int k = 0; k < 4; ++k) m[16 + k] = static_cast<std::uint8_t>(size >> (8 * k));
        c.bytes(m);
        break;
      }
      case 2: {
        Bytes m = iq16(rng(), 1 + pick(5000));
        // Half a message: 24 bytes for one sample become 12, cut inside the header, while 20020
        // for 5000 samples become 10010, cut inside the body.
        m.resize(m.size() / 2);
        c.bytes(m).close();
        break;
      }
      case 3:
        for (int k = 0; k < 300; ++k) c.bytes(sync(pick(2) == 0));
        break;
      case 4: c.bytes(device_info(device(1024000 * (1 + pick(2))))); break;
      case 5: {
        Bytes body((1 + pick(40000)) * 8);
        for (auto& b : body) b = static_cast<std::uint8_t>(rng());
        c.bytes(message(100 + pick(4), body, rng()));
        break;
      }
      // Types outside those used elsewhere in these tests, with a body of exactly 1048576 bytes,
      // the largest accepted, about half of the time and 0 to 99 bytes otherwise.
      case 6: c.bytes(message(200 + pick(50), Bytes(pick(2) == 0 ? 1048576 : pick(100)), rng())); break;
      // 1 to 6 s, so some silences stay under the 5 s limit and some reach it; the interruptions
      // below do the same around 30 in a row.
      case 7: c.silent(1 + pick(6)); break;
      default: c.interrupted(1 + pick(40)); break;
    }
  }
  if (pick(2) == 0) c.close();
}

TEST_F(SpyServer, ARandomServerEndsInReconnectionsNeverInACrash) {
  std::mt19937 rng(20261215);
  // The first connection must succeed, since a failed open would end the test; the random ones are
  // met only through reconnections.
  healthy(server);
  for (int k = 0; k < 80; ++k) random_script(*server.add(), rng);
  auto last = healthy(server, 1024000, true, 77);
  auto s = opened();
  ASSERT_TRUE(s);
  std::size_t largest = 0;
  int reads = 0;
  // `accepted` on the last connection means that all 80 random ones before it were used up. The
  // cap of 400 reads ends the loop if that never happens, and the assertion after it then fails.
  while (!last->accepted && reads < 400) {
    auto r = s->read_chunk(block);
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_EQ(*r, kBlockSamples);
    largest = std::max(largest, s->held_bytes());
    ++reads;
  }
  ASSERT_TRUE(last->accepted);
  // The loop's last read saw the final connection accepted, and a reconnection starts the block
  // anew, so the first sample carries seed 77.
  EXPECT_EQ(block[0], iq16_sample(0, 77));
  // The buffers stay within the receive buffer, one largest body and the samples of a few messages.
  EXPECT_LE(largest, kSpyReceiveBytes + kSpyMaxBody + 16 * kBlockSamples * sizeof(Iq));
  EXPECT_TRUE(reports.back() == Report());
}

}  // namespace
