// Scripted runs of the reader's gain control: windows are driven by sample counts (4000 samples per second, so a
// window is 1000 samples and 5 s are 20 windows), never by time.

#include "engine/auto_gain.h"

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "engine/gain_control.h"
#include "engine/tests/gain_source.h"
#include "sdr/gain.h"
#include "sdr/rtlsdr.h"

namespace orvek::engine {
namespace {

using G = config::GainConfig;
using C = sdr::GainSteps;
// The log target the gain control writes under; `logged` drops records of any other target, so the
// expected lists hold gain lines alone.
constexpr std::string_view kTarget = "orvek_engine::worker";
constexpr double kRate = 4000.0;
constexpr std::uint64_t kCounted = 10000;  // counted values per window: 10 clipped is 0.1 %

G rtl(float db) { return G{G::RtlSdr{config::RtlGain{config::RtlGain::ManualDb{db}}, false, false}}; }
// The ladder keeps the values up to the configured gain: 40.2 dB stands at index 22 counting from
// 0, 20.7 dB gives 13 rungs and 0.0 dB a single one. Several expected numbers below rest on this.
C rtl_list() {
  return C{C::TunerSteps{std::vector<float>(sdr::R820T_GAIN_TABLE_DB.begin(), sdr::R820T_GAIN_TABLE_DB.end())}};
}

// States are compared as their JSON text: a plain state is a quoted word, an unavailable ladder an
// object holding the reason.
std::string state_json(const AutoGainState& s) {
  std::string out;
  json::Writer w(out);
  write_json(w, s);
  return out;
}

ReaderCommand set_auto(bool on) { return ReaderCommand{ReaderCommand::SetAuto{on}}; }
ReaderCommand set_gain(G g) { return ReaderCommand{ReaderCommand::SetGain{std::move(g)}}; }

// A gain control over a scripted source, with what it publishes and logs. The order of the members
// matters: they are built as declared, and `ctl` is built from `src` and `input`, so both must
// stand before it.
struct Rig {
  log::RingSink sink{4096};
  testing::GainSource src;
  std::shared_ptr<InputStatus> input = std::make_shared<InputStatus>();
  GainControl ctl;

  Rig(const G& configured, const C& caps, bool automatic = true)
      : src(caps, kRate), ctl("r1", configured, automatic, src, input, kRate) {}

  // One window: `clipped` of kCounted values, every part's magnitude `peak` (the source reports the same peak).
  std::optional<std::string> window(std::uint64_t clipped, float peak = 0.1f) {
    // 1000 samples are exactly one window at kRate, so each call closes one. A part window fed
    // beforehand would shift that.
    const std::vector<sdr::Iq> block(1000, sdr::Iq{peak, -peak});
    // The clip ratio comes from the counter growth, not from the samples: 500 of 10000 is 5 % even
    // with a peak of 0.1. The result is the JSON of a gain put into effect by this window, and
    // nullopt when none was.
    return ctl.block(block, CounterGrowth{clipped, kCounted}, sdr::SourceCounters{0, 0, peak}, src);
  }
  // Quiet windows until the source is called, at most `limit`; how many it took (0: not called).
  std::size_t quiet_until_call(std::size_t limit, float peak = 0.1f) {
    // Every call on the source counts, a failed one too; the retry tests use this to find the
    // window in which a refused raise was tried.
    const std::size_t before = src.calls().size();
    for (std::size_t k = 1; k <= limit; ++k) {
      window(0, peak);
      if (src.calls().size() != before) return k;
    }
    return 0;
  }
  std::string label() const { return input->gain_label(); }
  std::string state() const { return state_json(input->auto_state()); }
  std::vector<std::string> logged(log::Level level) const {
    std::vector<std::string> out;
    for (const auto& r : sink.records())
      if (r.level == level && r.target == kTarget) out.push_back(r.text);
    return out;
  }
  // Needs at least one call made before.
  const sdr::SourceGain& last_call() const { return src.calls().back(); }
};

// The form in which a gain reaches the source, for comparing with `last_call`. The floats compare
// exactly, so a test must write the same literal as the table.
sdr::SourceGain rtl_request(float db) { return sdr::SourceGain{sdr::SourceGain::Rtl{config::RtlGain{config::RtlGain::ManualDb{db}}}}; }

// Lowered one rung by a window at 0.1 %, then at 38.6 dB.
void lower_once(Rig& rig) {
  // 10 of 10000 is 0.1 %, the least that lowers. Afterwards the source has had one call, one Info
  // line is logged and the next window is held; the counts in the tests below include these. A
  // failed ASSERT returns from this helper only, so the calling test goes on.
  rig.window(10);
  ASSERT_EQ(rig.label(), "38.6 dB");
}

TEST(GainControlStart, PublishesTheConfiguredGainAtTheCeiling) {
  Rig on(rtl(40.2f), rtl_list());
  EXPECT_EQ(on.label(), "40.2 dB");
  EXPECT_EQ(on.input->gain_db.load(), 40.2f);
  EXPECT_EQ(on.state(), R"("at_ceiling")");
  EXPECT_TRUE(on.src.calls().empty());  // the source applied the configured gain when it opened
  Rig off(rtl(40.2f), rtl_list(), false);
  EXPECT_EQ(off.state(), R"("manual")");
  Rig airspy(G{G::Airspy{config::AirspyGain{1, 2, 3, false, false}, false}}, C{C::Airspy{}});
  EXPECT_EQ(airspy.label(), "LNA 1 / MIX 2 / VGA 3");
  // Three stage gains have no single dB figure, so NaN is published; NaN differs from itself,
  // hence isnan instead of a comparison.
  EXPECT_TRUE(std::isnan(airspy.input->gain_db.load()));
}

TEST(AutoGainLowering, ClipRatioDecidesHowFar) {
  struct Case {
    G configured;
    C caps;
    std::uint64_t clipped;
    const char* after;
  };
  const G airspy{G::Airspy{config::AirspyGain{0, 0, 10, false, false}, false}};
  // For the 5 % rows the limit is the present gain less 6 dB: 40.2 − 6 = 34.2, and the highest
  // table value at or below it is 33.8. For 3.7 the limit is −2.3, below the whole list, so the
  // lowest rung is taken.
  const Case cases[] = {
      {rtl(40.2f), rtl_list(), 5, "40.2 dB"},      // 0.05 %: no change
      {rtl(40.2f), rtl_list(), 10, "38.6 dB"},     // 0.1 %: one rung
      {rtl(40.2f), rtl_list(), 499, "38.6 dB"},    // below 5 %: still one rung
      {rtl(40.2f), rtl_list(), 500, "33.8 dB"},    // 5 %: the highest rung at least 6 dB lower
      {rtl(3.7f), rtl_list(), 500, "0.0 dB"},      // none 6 dB lower: the floor
      {airspy, C{C::Airspy{}}, 500, "LNA 0 / MIX 0 / VGA 8"},  // 3 dB per rung: two rungs at once
      {G{G::SpyServer{6}}, C{C::SpyServer{9, true}}, 500, "段 4"},
      {G{G::SpyServer{6}}, C{C::SpyServer{9, true}}, 10, "段 5"},
  };
  for (const Case& c : cases) {
    Rig rig(c.configured, c.caps);
    rig.window(c.clipped);
    EXPECT_EQ(rig.label(), c.after) << c.clipped << " of " << rig.ctl.ladder().rungs().back().label;
    // The last rung is the configured gain, so an equal label means nothing was to change. A drop
    // over several rungs still costs a single call, not one for each rung.
    EXPECT_EQ(rig.src.calls().size(), std::string(c.after) == rig.ctl.ladder().rungs().back().label ? 0u : 1u);
  }
  Rig rig(rtl(40.2f), rtl_list());
  const auto json = rig.window(10);
  EXPECT_EQ(rig.last_call(), rtl_request(38.6f));
  EXPECT_EQ(rig.logged(log::Level::Info), std::vector<std::string>{"r1: 飽和したのでゲインを下げた: 40.2 dB → 38.6 dB"});
  EXPECT_EQ(rig.state(), R"("lowered")");
  EXPECT_EQ(rig.input->gain_db.load(), 38.6f);
  // The JSON form the IQ recorder takes.
  EXPECT_EQ(json, gain_to_json(rtl(38.6f)));
}

TEST(AutoGainLowering, NeverInTheFirstWindowAfterAChange) {
  Rig rig(rtl(40.2f), rtl_list());
  lower_once(rig);
  // 5 % would lower at once in any other window; here it is passed over because the window before
  // changed the gain. The same input one window later does lower.
  rig.window(500);
  EXPECT_EQ(rig.label(), "38.6 dB");
  rig.window(500);
  EXPECT_EQ(rig.label(), "29.7 dB");  // 38.6 − 6 = 32.6: 29.7 is the highest at or below
}

TEST(AutoGainRaise, AfterFiveQuietSecondsAndALittleClippingOnlyRestartsTheQuietTime) {
  Rig rig(rtl(40.2f), rtl_list());
  lower_once(rig);
  // 20 windows of a quarter second are the 5 s. The window held after the lowering already counts
  // as quiet, otherwise this would be 21.
  EXPECT_EQ(rig.quiet_until_call(100), 20u);
  EXPECT_EQ(rig.last_call(), rtl_request(40.2f));
  EXPECT_EQ(rig.state(), R"("at_ceiling")");
  EXPECT_EQ(rig.logged(log::Level::Info).back(), "r1: 余裕があるのでゲインを上げた: 38.6 dB → 40.2 dB");

  Rig again(rtl(40.2f), rtl_list());
  lower_once(again);
  EXPECT_EQ(again.quiet_until_call(9), 0u);
  again.window(5);  // 0.05 %: nothing lowered, the quiet time restarts
  EXPECT_EQ(again.src.calls().size(), 1u);
  // With the nine earlier windows still counted the raise would come after about half as many. The
  // slightly clipped window does not count as quiet itself, so a full 20 follow it.
  EXPECT_EQ(again.quiet_until_call(100), 20u);
}

TEST(AutoGainRaise, NeedsTheQuietPeakPlusTheStepAtOrBelowMinusSixDbfs) {
  Rig rig(rtl(40.2f), rtl_list());
  lower_once(rig);
  // Step 38.6 → 40.2 is 1.6 dB: a peak at −7 dBFS leaves −5.4, too little; the check restarts the quiet time.
  const float minus7 = std::pow(10.0f, -7.0f / 20.0f);
  EXPECT_EQ(rig.quiet_until_call(20, minus7), 0u);
  // The loud peak is forgotten along with the quiet time: were −7 dBFS carried over, the raise
  // check on the 20th window would fail again.
  EXPECT_EQ(rig.quiet_until_call(19, 0.1f), 0u);
  EXPECT_EQ(rig.quiet_until_call(1, 0.1f), 1u);
  // −8 dBFS + 1.6 = −6.4: enough.
  Rig low(rtl(40.2f), rtl_list());
  lower_once(low);
  EXPECT_EQ(low.quiet_until_call(100, std::pow(10.0f, -8.0f / 20.0f)), 20u);
}

TEST(AutoGainRaise, AnUndoneRaiseDoublesTheWaitUpToAMinute) {
  Rig rig(rtl(40.2f), rtl_list());
  lower_once(rig);
  std::vector<std::size_t> waits;
  for (int cycle = 0; cycle < 6; ++cycle) {
    // The limit of 1000 lies well above the longest wait of 240 windows, so a 0 here would mean
    // that no raise came at all.
    waits.push_back(rig.quiet_until_call(1000));
    ASSERT_EQ(rig.label(), "40.2 dB");
    rig.window(10);  // the first window after the raise: held
    ASSERT_EQ(rig.label(), "40.2 dB");
    rig.window(10);  // within a second of the raise: undone
    ASSERT_EQ(rig.label(), "38.6 dB");
  }
  // In seconds 5, 10, 20, 40, then 60 twice: the fifth doubling step would be 80 s and is cut to
  // the minute, which is 240 windows.
  EXPECT_EQ(waits, (std::vector<std::size_t>{20, 40, 80, 160, 240, 240}));
  // The wait is asked for by rung, here 22, the 40.2 dB the raises went to.
  EXPECT_EQ(rig.ctl.controller().wait_seconds(22), 60.0);
  // A raise that holds for a second is not undone early: the wait before it stays.
  Rig calm(rtl(40.2f), rtl_list());
  lower_once(calm);
  calm.quiet_until_call(100);
  // Four windows are the full second after which a raise counts as having held. The clipping that
  // follows is then an ordinary lowering and leaves the wait at 5 s.
  for (int k = 0; k < 4; ++k) calm.window(0);
  calm.window(10);
  EXPECT_EQ(calm.label(), "38.6 dB");
  EXPECT_EQ(calm.ctl.controller().wait_seconds(22), 5.0);
}

TEST(AutoGainSwitch, OffWhileLoweredRestoresAndShowsManualOnLogsTheCeiling) {
  Rig rig(rtl(40.2f), rtl_list());
  lower_once(rig);
  // Switching off puts the configured gain back within the command itself, without waiting for a
  // window, and returns its JSON as a window would.
  const auto json = rig.ctl.command(set_auto(false), rig.src);
  EXPECT_EQ(rig.last_call(), rtl_request(40.2f));
  EXPECT_EQ(json, gain_to_json(rtl(40.2f)));
  EXPECT_EQ(rig.label(), "40.2 dB");
  EXPECT_EQ(rig.state(), R"("manual")");
  const auto info = rig.logged(log::Level::Info);
  ASSERT_GE(info.size(), 2u);
  EXPECT_EQ(info[info.size() - 2], "r1: 自動のゲインを切った");
  EXPECT_EQ(info.back(), "r1: 設定のゲインに戻した: 40.2 dB");
  // Manual: clipping changes nothing.
  rig.window(500);
  // Two windows are needed to show this: the first after the restore would be held with automatic
  // gain on as well.
  rig.window(500);
  EXPECT_EQ(rig.src.calls().size(), 2u);

  // The gain already stands at the configured value, so there is nothing to apply and no JSON to
  // return.
  EXPECT_EQ(rig.ctl.command(set_auto(true), rig.src), std::nullopt);
  EXPECT_EQ(rig.logged(log::Level::Info).back(), "r1: 自動のゲインを入れた（上限 40.2 dB）");
  EXPECT_EQ(rig.state(), R"("at_ceiling")");
  // The same switch again changes nothing and logs nothing.
  const auto count = rig.logged(log::Level::Info).size();
  rig.ctl.command(set_auto(true), rig.src);
  EXPECT_EQ(rig.logged(log::Level::Info).size(), count);
}

TEST(AutoGainRetry, ADroppedRaiseIsLogged) {
  Rig rig(rtl(40.2f), rtl_list());
  lower_once(rig);
  rig.src.fail_with(sdr::IoErrorKind::timed_out);
  // The failed attempt is made in the usual 20th window; a time-out is a passing failure, so the
  // raise stays pending for the next one.
  EXPECT_EQ(rig.quiet_until_call(100), 20u);
  EXPECT_EQ(rig.logged(log::Level::Warn),
            std::vector<std::string>{"r1: 自動のゲインを 40.2 dB に変えられなかった（次の区間で掛け直す）: デバイスが答えない"});
  ASSERT_TRUE(rig.ctl.pending());
  const auto calls = rig.src.calls().size();
  // 0.05 % is too little to lower the gain but enough to give up the raise. It is given up before
  // the retry, so the source gets no further call.
  rig.window(5);  // any clipping drops the raise
  EXPECT_EQ(rig.logged(log::Level::Info).back(), "r1: 飽和したので、掛けられなかった 40.2 dB への上げはやめる");
  EXPECT_FALSE(rig.ctl.pending());
  EXPECT_EQ(rig.src.calls().size(), calls);
  EXPECT_EQ(rig.label(), "38.6 dB");
}

TEST(AutoGainRetry, AFailingRaiseOverTenWindowsWarnsOnce) {
  Rig rig(rtl(40.2f), rtl_list());
  lower_once(rig);
  rig.src.fail_with(sdr::IoErrorKind::other);
  rig.quiet_until_call(100);
  for (int k = 0; k < 10; ++k) rig.window(0);
  EXPECT_EQ(rig.src.calls().size(), 12u);  // the lowering, the raise and ten retries
  EXPECT_EQ(rig.last_call(), rtl_request(40.2f));
  EXPECT_EQ(rig.logged(log::Level::Warn).size(), 1u);
  // The state follows the gain in effect, not the one asked for: until a retry succeeds the source
  // still runs at 38.6 dB.
  EXPECT_EQ(rig.state(), R"("lowered")");
  rig.src.fail_with(std::nullopt);
  // A retry that succeeds returns the JSON and logs the same line as a raise that worked the first
  // time.
  EXPECT_EQ(rig.window(0), gain_to_json(rtl(40.2f)));
  EXPECT_EQ(rig.logged(log::Level::Info).back(), "r1: 余裕があるのでゲインを上げた: 38.6 dB → 40.2 dB");
  EXPECT_FALSE(rig.ctl.pending());
  EXPECT_EQ(rig.state(), R"("at_ceiling")");
}

TEST(AutoGainRetry, ARefusedValueIsNeverRetried) {
  Rig rig(rtl(40.2f), rtl_list());
  lower_once(rig);
  rig.src.fail_with(sdr::IoErrorKind::invalid_input);
  EXPECT_EQ(rig.quiet_until_call(100), 20u);
  // The text lacks the note in brackets about trying again in the next window, since a refused
  // value leaves nothing pending.
  EXPECT_EQ(rig.logged(log::Level::Warn),
            std::vector<std::string>{"r1: 自動のゲインを 40.2 dB に変えられなかった: デバイスが答えない"});
  EXPECT_FALSE(rig.ctl.pending());
  // The refusal restarts the quiet time at its normal length: 19 windows pass without a call and
  // the 20th asks again, as 5 s is not doubled here.
  EXPECT_EQ(rig.quiet_until_call(19), 0u);
  // The next raise check tries again, without a second warning for the same setting.
  EXPECT_EQ(rig.quiet_until_call(1), 1u);
  EXPECT_EQ(rig.logged(log::Level::Warn).size(), 1u);
}

TEST(AutoGainRetry, AFailedRestoreIsRetriedWithAutomaticGainOff) {
  Rig rig(rtl(40.2f), rtl_list());
  lower_once(rig);
  rig.src.fail_with(sdr::IoErrorKind::other);
  // Nothing was applied, so no JSON comes back. The label keeps showing 38.6 dB while the state is
  // already manual: the switch takes effect even though the restore is still pending.
  EXPECT_EQ(rig.ctl.command(set_auto(false), rig.src), std::nullopt);
  EXPECT_EQ(rig.logged(log::Level::Warn),
            std::vector<std::string>{"r1: 設定のゲインに戻せなかった（次の区間で掛け直す）: デバイスが答えない"});
  EXPECT_EQ(rig.label(), "38.6 dB");
  EXPECT_EQ(rig.state(), R"("manual")");
  rig.window(0);
  // The lowering, the failed restore and one retry. Manual mode stops the evaluation of clipping,
  // not a restore still owed.
  EXPECT_EQ(rig.src.calls().size(), 3u);
  EXPECT_EQ(rig.logged(log::Level::Warn).size(), 1u);
  rig.src.fail_with(std::nullopt);
  EXPECT_EQ(rig.window(0), gain_to_json(rtl(40.2f)));
  EXPECT_EQ(rig.logged(log::Level::Info).back(), "r1: 設定のゲインに戻した: 40.2 dB");
  EXPECT_EQ(rig.label(), "40.2 dB");
  // Once the restore has succeeded nothing is pending, so a further window makes no fifth call.
  rig.window(0);
  EXPECT_EQ(rig.src.calls().size(), 4u);
}

TEST(AutoGainFloor, AOneRungLadderMovesBetweenFloorClippingAndCeiling) {
  Rig rig(rtl(0.0f), rtl_list());
  ASSERT_EQ(rig.ctl.ladder().rungs().size(), 1u);
  // 0.1 % asks for a lower rung and there is none, so only the state changes and the source is not
  // called.
  rig.window(10);
  EXPECT_EQ(rig.state(), R"("at_floor_clipping")");
  // 0.09 % is under the limit, and the state goes back at once, with no quiet time to wait for.
  rig.window(9);
  EXPECT_EQ(rig.state(), R"("at_ceiling")");
  rig.window(500);
  EXPECT_EQ(rig.state(), R"("at_floor_clipping")");
  // 10 s of quiet, twice the wait for a raise, but the only rung is also the ceiling.
  for (int k = 0; k < 40; ++k) rig.window(0);
  EXPECT_EQ(rig.state(), R"("at_ceiling")");
  EXPECT_TRUE(rig.src.calls().empty());
}

TEST(AutoGainUnavailable, ReasonShownAndNothingApplied) {
  struct Case {
    G configured;
    C caps;
    const char* state;
  };
  const Case cases[] = {
      {G{G::RtlSdr{config::RtlGain{config::RtlGain::Auto{}}, false, false}}, C{C::TunerAuto{}},
       R"({"unavailable":"tuner_agc"})"},
      {rtl(20), C{C::ServerNoControl{}}, R"({"unavailable":"server_forbids"})"},
      {rtl(20), C{C::NoControl{}}, R"({"unavailable":"no_gain"})"},
  };
  for (const Case& c : cases) {
    Rig rig(c.configured, c.caps);
    EXPECT_EQ(rig.state(), c.state);
    // Every other window clips at 50 %, far past the 5 % limit, which would bring a large drop if
    // there were a ladder.
    for (int k = 0; k < 30; ++k) rig.window(k % 2 ? 5000 : 0);
    EXPECT_TRUE(rig.src.calls().empty());
    EXPECT_EQ(rig.state(), c.state);
    // Manual takes precedence over the reason: with automatic gain off, the state no longer says
    // why it would be unavailable.
    rig.ctl.command(set_auto(false), rig.src);
    EXPECT_EQ(rig.state(), R"("manual")");
  }
}

TEST(GainCommand, AppliedAtOnceAndTheLadderFollows) {
  Rig rig(rtl(40.2f), rtl_list());
  lower_once(rig);
  const std::vector<sdr::Iq> part(900, sdr::Iq{0.1f, 0.1f});
  // 900 of the 1000 samples: a window left open, so that the command finds something to discard.
  rig.ctl.block(part, CounterGrowth{0, 0}, {}, rig.src);
  const auto json = rig.ctl.command(set_gain(rtl(20.7f)), rig.src);
  EXPECT_EQ(json, gain_to_json(rtl(20.7f)));
  EXPECT_EQ(rig.last_call(), rtl_request(20.7f));
  EXPECT_EQ(rig.label(), "20.7 dB");
  EXPECT_EQ(rig.state(), R"("at_ceiling")");
  EXPECT_EQ(rig.ctl.ladder().rungs().size(), 13u);
  // Were the 900 samples kept, the next window would close after 100 more and mix samples taken at
  // the old gain with those at the new.
  EXPECT_EQ(rig.ctl.window().samples, 0u);  // the window starts again
  // No log line for a command that succeeds.
  EXPECT_EQ(rig.logged(log::Level::Info).size(), 1u);
  rig.window(10);  // held: the command was a change too
  EXPECT_EQ(rig.label(), "20.7 dB");
  rig.window(10);
  EXPECT_EQ(rig.label(), "19.7 dB");
}

TEST(GainCommand, AFailureIsRetriedOnlyWhileAutomaticGainIsOn) {
  Rig off(rtl(40.2f), rtl_list(), false);
  off.src.fail_with(sdr::IoErrorKind::other);
  EXPECT_EQ(off.ctl.command(set_gain(rtl(20.7f)), off.src), std::nullopt);
  EXPECT_EQ(off.logged(log::Level::Warn), std::vector<std::string>{"r1: ゲイン変更に失敗: デバイスが答えない"});
  EXPECT_EQ(off.label(), "40.2 dB");
  off.window(0);
  EXPECT_EQ(off.src.calls().size(), 1u);

  Rig on(rtl(40.2f), rtl_list());
  on.src.fail_with(sdr::IoErrorKind::other);
  on.ctl.command(set_gain(rtl(20.7f)), on.src);
  EXPECT_EQ(on.logged(log::Level::Warn),
            std::vector<std::string>{"r1: ゲイン変更に失敗（次の区間で掛け直す）: デバイスが答えない"});
  for (int k = 0; k < 3; ++k) on.window(0);
  // The command and one retry in each of the three windows; only the first failure is logged.
  EXPECT_EQ(on.src.calls().size(), 4u);
  EXPECT_EQ(on.logged(log::Level::Warn).size(), 1u);
  on.src.fail_with(std::nullopt);
  on.window(0);
  EXPECT_EQ(on.label(), "20.7 dB");
  EXPECT_FALSE(on.ctl.pending());

  // Applied while the ladder is unavailable: the setting's own label, no dB, the controller as it was.
  Rig bare(rtl(40.2f), C{C::NoControl{}});
  // The missing ladder stops the automatic control alone; a gain set by command is still handed to
  // the source, which takes it here.
  EXPECT_EQ(bare.ctl.command(set_gain(rtl(10)), bare.src), gain_to_json(rtl(10)));
  EXPECT_EQ(bare.label(), "10.0 dB");
  EXPECT_TRUE(std::isnan(bare.input->gain_db.load()));
  EXPECT_EQ(bare.state(), R"({"unavailable":"no_gain"})");

  // A source without gain control: one warning without the suffix when off.
  Rig file(rtl(40.2f), C{C::NoControl{}}, false);
  file.src.answer_with([](const sdr::SourceGain&) -> sdr::IoResult<void> { return std::unexpected(sdr::gain_change_unsupported()); });
  file.ctl.command(set_gain(rtl(10)), file.src);
  ASSERT_EQ(file.logged(log::Level::Warn).size(), 1u);
  EXPECT_EQ(file.logged(log::Level::Warn)[0], "r1: ゲイン変更に失敗: " + sdr::gain_change_unsupported().message);
}

TEST(GainCaps, AChangedReportRebuildsTheLadder) {
  // The setting in use gone from the new ladder: the configured gain is put back, and the window is not evaluated.
  Rig gone(rtl(40.2f), rtl_list());
  lower_once(gone);
  gone.src.set_caps(C{C::TunerSteps{{0.0f, 10.0f, 20.0f}}});
  gone.window(500);
  EXPECT_EQ(gone.last_call(), rtl_request(40.2f));
  EXPECT_EQ(gone.src.calls().size(), 2u);
  EXPECT_EQ(gone.logged(log::Level::Info).back(), "r1: 設定のゲインに戻した: 40.2 dB");
  // The three reported values and the configured 40.2 dB, which is added on top as the ceiling
  // although the new list lacks it.
  EXPECT_EQ(gone.ctl.ladder().rungs().size(), 4u);

  // Still there: the controller stands at its rung, lowered.
  Rig kept(rtl(40.2f), rtl_list());
  lower_once(kept);
  kept.src.set_caps(C{C::TunerSteps{{0.0f, 38.6f}}});
  kept.window(0);
  EXPECT_EQ(kept.src.calls().size(), 1u);
  // The new ladder is 0.0, 38.6 and 40.2 dB, so the gain in use moves from index 21 to 1 without a
  // call to the source.
  EXPECT_EQ(kept.ctl.controller().index(), 1u);
  EXPECT_EQ(kept.state(), R"("lowered")");

  // The tuner's own gain switched on, then off again.
  Rig agc(rtl(40.2f), rtl_list());
  // The scripted report serves for one read; the next window reads the tuner's list again and the
  // ladder comes back.
  agc.src.script_caps({C{C::TunerAuto{}}});
  agc.window(0);
  EXPECT_EQ(agc.state(), R"({"unavailable":"tuner_agc"})");
  agc.window(0);
  EXPECT_EQ(agc.state(), R"("at_ceiling")");
  EXPECT_TRUE(agc.src.calls().empty());
}

TEST(GainCaps, ReadAgainAtEveryWindowWhetherAutomaticGainIsOnOrNot) {
  Rig rig(rtl(40.2f), rtl_list(), false);
  // Taken after construction, so that only reads made by the windows are counted: one for each.
  const auto before = rig.src.caps_reads();
  for (int k = 0; k < 3; ++k) rig.window(0);
  EXPECT_EQ(rig.src.caps_reads(), before + 3);
}

TEST(GainWindowLength, AQuarterSecondOfSamplesAtLeastOne) {
  EXPECT_EQ(gain_window_samples(2'400'000.0), 600'000u);
  EXPECT_EQ(gain_window_samples(250'000.0), 62'500u);
  EXPECT_EQ(gain_window_samples(6.0), 2u);  // 1.5 rounds away from zero
  // Zero, NaN and negative rates all give one sample, so a window length is never 0.
  EXPECT_EQ(gain_window_samples(0.0), 1u);
  EXPECT_EQ(gain_window_samples(std::nan("")), 1u);
  EXPECT_EQ(gain_window_samples(-5.0), 1u);
}

TEST(BlockPeak, LargestPartMagnitudeWithNaNPassedOver) {
  std::vector<sdr::Iq> block(1001, sdr::Iq{0.25f, -0.5f});
  EXPECT_EQ(block_peak(block), 0.5f);
  // The first and last places and two between. With 1001 samples the last one lies outside any
  // full group of 2, 4 or 8, so a loop working in groups must handle the rest as well.
  for (std::size_t at : {0u, 7u, 500u, 1000u}) {
    auto b = block;
    // Only the NaN part is passed over; the other part of the same sample still counts and is the
    // largest here.
    b[at] = sdr::Iq{std::nanf(""), -0.75f};
    EXPECT_EQ(block_peak(b), 0.75f) << at;
    b[at] = sdr::Iq{-0.9f, 0.0f};
    EXPECT_EQ(block_peak(b), 0.9f) << at;
  }
  EXPECT_EQ(block_peak({}), 0.0f);
}

}  // namespace
}  // namespace orvek::engine
