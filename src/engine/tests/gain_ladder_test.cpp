/*
 * Checks how a configured gain is turned into a ladder of settings that runs from the lowest rung
 * up to the configured value, which is the ceiling. The helpers at the top build configurations
 * and device reports; build_ladder joins the two, and the tests read back labels, dB sums and
 * settings, or the reason why no ladder exists. Fixed cases pin the lowering order of each device
 * kind, and a seeded run checks the general rules over random input. The last tests cover labels,
 * equality, rung lookup, the request sent to the source and the JSON form.
 */
#include "engine/gain_ladder.h"

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/gain_control.h"
#include "engine/tests/gain_source.h"
#include "sdr/rtlsdr.h"

namespace orvek::engine {
namespace {

using G = config::GainConfig;
using C = sdr::GainSteps;
// Stands for a missing dB value in dbs() and serves as a bad RTL gain.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// bias_t is a parameter so that tests can see whether switches other than the gain are carried
// along into the rungs.
G rtl(float db, bool bias_t = false) { return G{G::RtlSdr{config::RtlGain{config::RtlGain::ManualDb{db}}, bias_t, false}}; }
G rtl_auto() { return G{G::RtlSdr{config::RtlGain{config::RtlGain::Auto{}}, false, false}}; }
// amp is on in each setting made here, so a rung that lost it would show up.
G hackrf(std::uint8_t lna, std::uint8_t vga) { return G{G::HackRf{true, lna, vga, false}}; }
G airspy(std::uint8_t lna, std::uint8_t mix, std::uint8_t vga, bool lna_agc = false, bool mix_agc = false) {
  return G{G::Airspy{config::AirspyGain{lna, mix, vga, lna_agc, mix_agc}, false}};
}
// The map sorts its elements by name, whatever order the test writes them in. The lowering order
// comes from the device report instead.
G soapy(std::map<std::string, double> elements, bool agc = false) { return G{G::Soapy{agc, std::move(elements), false}}; }
G spy(std::uint32_t g) { return G{G::SpyServer{g}}; }

C rtl_list() { return C{C::TunerSteps{std::vector<float>(sdr::R820T_GAIN_TABLE_DB.begin(), sdr::R820T_GAIN_TABLE_DB.end())}}; }

std::vector<std::string> labels(const GainLadder& l) {
  std::vector<std::string> out;
  for (const auto& r : l.rungs()) out.push_back(r.label);
  return out;
}

// A rung without a dB sum becomes NaN. NaN equals nothing, so a comparison with expected numbers
// fails instead of passing by chance.
std::vector<float> dbs(const GainLadder& l) {
  std::vector<float> out;
  for (const auto& r : l.rungs()) out.push_back(r.db.value_or(kNaN));
  return out;
}

// Empty when a ladder could be built, so a case that wrongly becomes available fails the
// comparison with its reason.
std::optional<UnavailableReason> reason(const GainLadder& l) {
  if (const auto* u = std::get_if<GainLadder::Unavailable>(&l.kind)) return u->reason;
  return std::nullopt;
}

// ---- building ----

TEST(GainLadderRtl, RungsBelowTheConfiguredValueThenTheCeiling) {
  const GainLadder l = build_ladder(rtl(40.2f, true), rtl_list());
  ASSERT_TRUE(l.available());
  // 40.2 itself is listed but not below 40.15: it appears once, as the ceiling.
  const std::vector<float> expected{0.0f,  0.9f,  1.4f,  2.7f,  3.7f,  7.7f,  8.7f,  12.5f, 14.4f, 15.7f, 16.6f, 19.7f,
                                    20.7f, 22.9f, 25.4f, 28.0f, 29.7f, 32.8f, 33.8f, 36.4f, 37.2f, 38.6f, 40.2f};
  // 22 listed values lie below the ceiling, which makes 23 rungs with 38.6 at index 21 and 40.2
  // last. The floats can be compared exactly because they are taken from the table and not
  // computed.
  EXPECT_EQ(dbs(l), expected);
  EXPECT_EQ(l.rungs().front().label, "0.0 dB");
  EXPECT_EQ(l.rungs()[21].label, "38.6 dB");
  EXPECT_EQ(l.rungs().back().label, "40.2 dB");
  EXPECT_EQ(l.rungs().back().gain, rtl(40.2f, true));
  // The open-time switches go with every rung.
  EXPECT_EQ(l.rungs()[5].gain, rtl(7.7f, true));
}

TEST(GainLadderRtl, BetweenListedValuesAndBelowTheSmallest) {
  // The ceiling is the configured value itself, also between two listed ones.
  const GainLadder between = build_ladder(rtl(30.0f), rtl_list());
  // 17 listed values from 0.0 to 29.7, plus the configured 30.0 on top.
  EXPECT_EQ(between.rungs().size(), 18u);
  EXPECT_EQ(between.rungs()[16].label, "29.7 dB");
  EXPECT_EQ(between.rungs().back().label, "30.0 dB");
  // 0.0 lies within 0.05 dB of 0.02: nothing is below.
  EXPECT_EQ(labels(build_ladder(rtl(0.02f), rtl_list())), std::vector<std::string>{"0.0 dB"});
  // A value below the whole list still gives a ladder, with the configured setting as its one
  // rung.
  EXPECT_EQ(labels(build_ladder(rtl(-3.0f), rtl_list())), std::vector<std::string>{"-3.0 dB"});
  // An unsorted list with a repeat comes out in descending order before the reversal.
  const GainLadder mixed = build_ladder(rtl(10.0f), C{C::TunerSteps{{5.0f, 1.0f, 5.0f, 3.0f, 12.0f}}});
  // 12.0 lies above the configured 10.0 and drops out; the repeated 5.0 stays twice. Neighbouring
  // rungs can therefore have equal dB.
  EXPECT_EQ(dbs(mixed), (std::vector<float>{1.0f, 3.0f, 5.0f, 5.0f, 10.0f}));
}

TEST(GainLadderHackRf, VgaDownByTwoThenLnaDownByEightWithVgaAtMostSix) {
  // Going down from 32/20, VGA falls to 0 first. Then LNA drops by 8 and VGA returns to 6, so the
  // sum goes from 32 to 24 + 6 = 30, the same 2 dB as a VGA step.
  const GainLadder l = build_ladder(hackrf(32, 20), C{C::HackRf{}});
  // The expected list is built from the bottom up: four VGA values for each of the LNA gains 0, 8,
  // 16 and 24, then eleven for LNA 32, 27 rungs in total.
  std::vector<std::string> expected;
  for (int lna = 0; lna <= 24; lna += 8)
    for (int vga = 0; vga <= 6; vga += 2) expected.push_back(fmt::format("LNA {} / VGA {}", lna, vga));
  for (int vga = 0; vga <= 20; vga += 2) expected.push_back(fmt::format("LNA 32 / VGA {}", vga));
  EXPECT_EQ(labels(l), expected);
  // Four rungs have LNA 0, so index 5 is LNA 8 / VGA 2, with a sum of 10 dB.
  EXPECT_EQ(l.rungs()[5].db, 10.0f);
  EXPECT_EQ(l.rungs().back().db, 52.0f);
  // amp stays as configured.
  EXPECT_TRUE(std::get<G::HackRf>(l.rungs().front().gain.kind).amp);

  // VGA must not rise above its configured value when LNA drops. With 4 configured it returns to 4
  // instead of 6, and the sum goes from 32 to 28 there.
  std::vector<std::string> low_vga;
  for (int lna = 0; lna <= 24; lna += 8)
    for (int vga = 0; vga <= 4; vga += 2) low_vga.push_back(fmt::format("LNA {} / VGA {}", lna, vga));
  for (int vga = 0; vga <= 4; vga += 2) low_vga.push_back(fmt::format("LNA 32 / VGA {}", vga));
  EXPECT_EQ(labels(build_ladder(hackrf(32, 4), C{C::HackRf{}})), low_vga);
  // An odd VGA reaches 0 through 1.
  EXPECT_EQ(labels(build_ladder(hackrf(0, 3), C{C::HackRf{}})),
            (std::vector<std::string>{"LNA 0 / VGA 0", "LNA 0 / VGA 1", "LNA 0 / VGA 3"}));
}

TEST(GainLadderAirspy, VgaThenMixerThenLnaUnlessTheirAgcIsOn) {
  // Going down, VGA reaches 0 before the mixer moves, and the mixer reaches 0 before LNA does. The
  // list reads the other way round, from the lowest rung up.
  EXPECT_EQ(labels(build_ladder(airspy(2, 2, 2), C{C::Airspy{}})),
            (std::vector<std::string>{"LNA 0 / MIX 0 / VGA 0", "LNA 1 / MIX 0 / VGA 0", "LNA 2 / MIX 0 / VGA 0",
                                      "LNA 2 / MIX 1 / VGA 0", "LNA 2 / MIX 2 / VGA 0", "LNA 2 / MIX 2 / VGA 1",
                                      "LNA 2 / MIX 2 / VGA 2"}));
  // A stage under its own AGC is not lowered and its label shows AGC instead of a number, so with
  // both on just VGA is left to move.
  const GainLadder agc = build_ladder(airspy(2, 2, 2, true, true), C{C::Airspy{}});
  EXPECT_EQ(labels(agc), (std::vector<std::string>{"LNA AGC / MIX AGC / VGA 0", "LNA AGC / MIX AGC / VGA 1",
                                                   "LNA AGC / MIX AGC / VGA 2"}));
  // With stages under AGC there is no known sum, so the rung has no dB value rather than a partial
  // one.
  EXPECT_FALSE(agc.rungs().front().db.has_value());
  // VGA is already 0 and the mixer is under AGC, so the one step down comes from LNA.
  EXPECT_EQ(labels(build_ladder(airspy(1, 1, 0, false, true), C{C::Airspy{}})),
            (std::vector<std::string>{"LNA 0 / MIX AGC / VGA 0", "LNA 1 / MIX AGC / VGA 0"}));
}

TEST(GainLadderSoapy, LastDeclaredElementFirstOnItsGrid) {
  const C caps{C::Soapy{{{"LNA", 0, 30, 1.0}, {"VGA", 0, 30, 1.0}}, false}};
  // The report declares LNA before VGA, so VGA is lowered to 0 first and LNA follows. The dB value
  // of a rung is the sum of its elements.
  const GainLadder l = build_ladder(soapy({{"LNA", 2}, {"VGA", 2}}), caps);
  EXPECT_EQ(labels(l), (std::vector<std::string>{"LNA 0 / VGA 0", "LNA 1 / VGA 0", "LNA 2 / VGA 0", "LNA 2 / VGA 1",
                                                 "LNA 2 / VGA 2"}));
  EXPECT_EQ(dbs(l), (std::vector<float>{0, 1, 2, 3, 4}));
  // Off the grid: the next grid value below first.
  const GainLadder off = build_ladder(soapy({{"IF", 1.7}}), C{C::Soapy{{{"IF", 0, 10, 0.5}}, false}});
  // 1.7 isn't a multiple of 0.5. It stays on top unchanged, the first step down lands on 1.5, and
  // the steps after it are whole ones.
  EXPECT_EQ(labels(off), (std::vector<std::string>{"IF 0", "IF 0.5", "IF 1", "IF 1.5", "IF 1.7"}));
}

TEST(GainLadderSoapy, StepZeroLowersInThreeDbStepsAndValuesAreRoundedToSixDecimals) {
  const GainLadder l = build_ladder(soapy({{"TUNER", 10.0}}), C{C::Soapy{{{"TUNER", 0, 49, 0}}, false}});
  // A step of 0 gives no grid, so the value falls by 3: 10, 7, 4, 1. Another 3 would pass the
  // minimum, so the last rung stops at 0.
  EXPECT_EQ(labels(l), (std::vector<std::string>{"TUNER 0", "TUNER 1", "TUNER 4", "TUNER 7", "TUNER 10"}));
  // min 0.1 + 2 × 0.1 is 0.30000000000000004 before the rounding.
  const GainLadder grid = build_ladder(soapy({{"A", 0.4}}), C{C::Soapy{{{"A", 0.1, 1, 0.1}}, false}});
  ASSERT_EQ(grid.rungs().size(), 4u);
  // Compared as exact doubles on purpose: without the rounding this element would be
  // 0.30000000000000004 and the check would fail.
  EXPECT_EQ(std::get<G::Soapy>(grid.rungs()[2].gain.kind).elements.at("A"), 0.3);
  EXPECT_EQ(std::get<G::Soapy>(grid.rungs()[1].gain.kind).elements.at("A"), 0.2);
  EXPECT_EQ(std::get<G::Soapy>(grid.rungs()[0].gain.kind).elements.at("A"), 0.1);
}

TEST(GainLadderSoapy, ElementsThatCannotBeLoweredAreLeftOut) {
  // "X" is configured but not reported, "B" has no finite step; only "A" moves, and the sum skips the NaN.
  const C caps{C::Soapy{{{"A", 0, 10, 1}, {"B", 0, 10, std::nan("")}}, false}};
  const GainLadder l = build_ladder(soapy({{"A", 1}, {"B", 5}, {"X", std::nan("")}}), caps);
  ASSERT_TRUE(l.available());
  // B stays at 5 while A goes from 1 to 0, so the sums are 6 and 5. Adding X would have made both
  // NaN.
  EXPECT_EQ(dbs(l), (std::vector<float>{5, 6}));
  EXPECT_EQ(std::get<G::Soapy>(l.rungs()[0].gain.kind).elements.at("B"), 5);
}

TEST(GainLadderCap, MoreThanSixtyFourRungsKeepTheHighest) {
  const GainLadder s = build_ladder(spy(100), C{C::SpyServer{200, true}});
  // 100 levels lie below the configured 100. The 64 highest of them, 36 to 99, are kept and the
  // ceiling is added, which makes 65.
  ASSERT_EQ(s.rungs().size(), 65u);
  EXPECT_EQ(s.rungs().front().label, "段 36");
  EXPECT_EQ(s.rungs()[63].label, "段 99");
  EXPECT_EQ(s.rungs().back().label, "段 100");
  const GainLadder soapy_fine = build_ladder(soapy({{"G", 20}}), C{C::Soapy{{{"G", 0, 20, 0.1}}, false}});
  ASSERT_EQ(soapy_fine.rungs().size(), 65u);
  // 64 steps of 0.1 below 20 end at 13.6, although the element could go down to 0.
  EXPECT_EQ(soapy_fine.rungs().front().label, "G 13.6");
  // The largest byte values give far more than 64 steps in VGA alone, so the limit has to hold
  // here too.
  EXPECT_EQ(labels(build_ladder(hackrf(255, 255), C{C::HackRf{}})).size(), 65u);
}

TEST(GainLadderSpyServer, BelowTheSmallerOfConfiguredAndHighestThenTheCeiling) {
  // The smaller of 5 and 3 is 3, so levels 0 to 2 go below. The ceiling stays the configured 5,
  // even above the highest reported level.
  EXPECT_EQ(labels(build_ladder(spy(5), C{C::SpyServer{3, true}})),
            (std::vector<std::string>{"段 0", "段 1", "段 2", "段 5"}));
  EXPECT_EQ(labels(build_ladder(spy(2), C{C::SpyServer{9, true}})), (std::vector<std::string>{"段 0", "段 1", "段 2"}));
  EXPECT_EQ(labels(build_ladder(spy(0), C{C::SpyServer{9, true}})), (std::vector<std::string>{"段 0"}));
}

TEST(GainLadderUnavailable, ReasonPerReportAndConfiguredKind) {
  // The text names the case in a failure message, since the gains and reports alone would be hard
  // to tell apart.
  struct Case {
    const char* what;
    G configured;
    C caps;
    UnavailableReason reason;
  };
  // A report that doesn't fit the kind of the configured gain gives NoGain. For SoapySDR, AGC on
  // either side, configuration or device, gives TunerAgc, and one usable element must be common to
  // both.
  const Case cases[] = {
      {"file playback", rtl(20), C{C::NoControl{}}, UnavailableReason::NoGain},
      {"tuner AGC report", rtl(20), C{C::TunerAuto{}}, UnavailableReason::TunerAgc},
      {"rtl_tcp without control", rtl(20), C{C::ServerNoControl{}}, UnavailableReason::ServerForbids},
      {"RTL list, auto mode", rtl_auto(), rtl_list(), UnavailableReason::TunerAgc},
      {"RTL list, HackRF gain", hackrf(8, 8), rtl_list(), UnavailableReason::NoGain},
      {"HackRF, RTL gain", rtl(20), C{C::HackRf{}}, UnavailableReason::NoGain},
      {"Airspy, none", G{G::None{}}, C{C::Airspy{}}, UnavailableReason::NoGain},
      {"SoapySDR, configured AGC", soapy({{"A", 1}}, true), C{C::Soapy{{{"A", 0, 9, 1}}, false}},
       UnavailableReason::TunerAgc},
      {"SoapySDR, device AGC", soapy({{"A", 1}}), C{C::Soapy{{{"A", 0, 9, 1}}, true}}, UnavailableReason::TunerAgc},
      {"SoapySDR, nothing reported", soapy({{"A", 1}}), C{C::Soapy{{}, false}}, UnavailableReason::NoGain},
      {"SoapySDR, nothing configured", soapy({}), C{C::Soapy{{{"A", 0, 9, 1}}, false}}, UnavailableReason::NoGain},
      {"SoapySDR, no common element", soapy({{"B", 1}}), C{C::Soapy{{{"A", 0, 9, 1}}, false}},
       UnavailableReason::NoGain},
      {"SoapySDR, infinite value", soapy({{"A", kInf}}), C{C::Soapy{{{"A", 0, 9, 1}}, false}},
       UnavailableReason::NoGain},
      {"SoapySDR, infinite minimum", soapy({{"A", 1}}), C{C::Soapy{{{"A", -kInf, 9, 1}}, false}},
       UnavailableReason::NoGain},
      {"SpyServer without control", spy(3), C{C::SpyServer{9, false}}, UnavailableReason::ServerForbids},
      {"SpyServer, RTL gain", rtl(20), C{C::SpyServer{9, true}}, UnavailableReason::NoGain},
  };
  for (const Case& c : cases) EXPECT_EQ(reason(build_ladder(c.configured, c.caps)), c.reason) << c.what;
}

// A seeded run over random reports and configured gains, NaN and infinite SoapySDR values among them.
TEST(GainLadderProperty, AtMostSixtyFiveRungsCeilingConfiguredDbAscending) {
  std::mt19937_64 rng(20261215);
  const double specials[] = {std::nan(""), kInf, -kInf, 0.0, -0.0, 1e-12, 1e300};
  // About one draw in four is a special value; the others lie between -20 and 80, on both sides of
  // zero.
  auto real = [&]() -> double {
    if (rng() % 4 == 0) return specials[rng() % std::size(specials)];
    return std::uniform_real_distribution<double>(-20, 80)(rng);
  };
  // Covers the full byte range, including settings a device would refuse, because building a
  // ladder must cope with them.
  auto small = [&] { return static_cast<std::uint8_t>(rng() % 256); };
  const char* names[] = {"LNA", "MIX", "VGA", "IF"};
  for (int round = 0; round < 3000; ++round) {
    G configured;
    C caps;
    switch (rng() % 6) {
      case 0: {
        configured = rng() % 5 ? rtl(static_cast<float>(real())) : rtl_auto();
        // Zero to 39 values, unsorted and possibly with NaN, so the empty list is covered too.
        std::vector<float> list(rng() % 40);
        for (float& v : list) v = static_cast<float>(real());
        caps = C{C::TunerSteps{list}};
        break;
      }
      case 1: {
        // The device takes LNA gains in 8 dB steps; other values (which it refuses) must still build a ladder.
        const std::uint8_t lna = rng() % 4 ? static_cast<std::uint8_t>(8 * (rng() % 6)) : small();
        configured = hackrf(lna, small()), caps = C{C::HackRf{}};
        break;
      }
      case 2: configured = airspy(small(), small(), small(), rng() % 2, rng() % 2), caps = C{C::Airspy{}}; break;
      case 3: {
        std::map<std::string, double> elements;
        C::Soapy report;
        for (const char* n : names) {
          // Configured and reported elements are drawn apart from each other, so a name can be on
          // both sides, on one or on neither. The step is made non-negative in about two of three
          // draws; the rest can be negative.
          if (rng() % 3 == 0) elements[n] = real();
          if (rng() % 3 == 0) report.elements.push_back({n, real(), real(), rng() % 3 ? std::abs(real()) : real()});
        }
        report.agc = rng() % 8 == 0;
        configured = soapy(elements, rng() % 8 == 0);
        caps = C{report};
        break;
      }
      case 4: configured = spy(static_cast<std::uint32_t>(rng() % 300)), caps = C{C::SpyServer{static_cast<std::uint32_t>(rng() % 300), rng() % 4 != 0}}; break;
      default: configured = G{G::None{}}, caps = C{C::NoControl{}}; break;
    }
    const GainLadder l = build_ladder(configured, caps);
    // Many random pairs have no ladder. The rules below apply to the others, and the reasons have
    // their own test.
    if (!l.available()) continue;
    const auto& rungs = l.rungs();
    ASSERT_LE(rungs.size(), 65u);
    ASSERT_FALSE(rungs.empty());
    // The configured setting itself: same label and the same JSON form (a NaN makes == false by design).
    EXPECT_EQ(rungs.back().label, describe_gain(configured));
    // A gain that is not finite gives an empty result on both sides, which compares equal, so this
    // check also holds for NaN.
    EXPECT_EQ(gain_to_json(rungs.back().gain), gain_to_json(configured));
    const auto* h = std::get_if<G::HackRf>(&configured.kind);
    // An LNA drop of less than 6 dB could raise the sum when VGA returns to 6. The rising order is
    // therefore checked for HackRF just when LNA is a multiple of 8.
    const bool monotone = h == nullptr || h->lna_db % 8 == 0;
    for (std::size_t i = 0; monotone && i + 1 < rungs.size(); ++i) {
      // Rungs without a sum are skipped, and so are pairs whose upper value is NaN. A NaN below a
      // real number still fails, because a comparison with NaN is false. Equal neighbours are
      // allowed.
      if (rungs[i].db && rungs[i + 1].db && !std::isnan(*rungs[i + 1].db)) {
        EXPECT_LE(*rungs[i].db, *rungs[i + 1].db) << round;
      }
    }
    // Built again it is the same ladder, unless a value that is not a number makes no setting equal to itself.
    if (configured == configured) {
      EXPECT_TRUE(same_ladder(l, build_ladder(configured, caps))) << round;
    }
  }
}

// ---- labels, equality, lookup ----

TEST(GainLabel, EveryKind) {
  struct Case {
    G gain;
    const char* label;
  };
  // SoapySDR values show at most one decimal: 12.0 becomes 12, and -0.04 becomes 0 without a sign.
  // 2.25 and -1.25 lie exactly between two tenths and go away from zero, to 2.3 and -1.3. RTL
  // values keep their decimal, as in 20.0 dB. With AGC on, the elements are not shown.
  const Case cases[] = {
      {rtl(20.0f), "20.0 dB"},
      {rtl(40.2f), "40.2 dB"},
      {rtl_auto(), "AGC"},
      {hackrf(32, 20), "LNA 32 / VGA 20"},
      {airspy(3, 5, 8, true, false), "LNA AGC / MIX 5 / VGA 8"},
      {airspy(3, 5, 8, false, true), "LNA 3 / MIX AGC / VGA 8"},
      {soapy({{"VGA", 12.0}, {"LNA", 7.45}}), "LNA 7.5 / VGA 12"},
      {soapy({{"A", 10.0}, {"B", -0.04}, {"C", 2.25}, {"D", -1.25}}), "A 10 / B 0 / C 2.3 / D -1.3"},
      {soapy({{"LNA", 3}}, true), "AGC"},
      {soapy({}), ""},
      {spy(7), "段 7"},
      {G{G::None{}}, "—"},
  };
  for (const Case& c : cases) EXPECT_EQ(describe_gain(c.gain), c.label);
}

// Equality decides which rung find_rung returns, so a difference in a switch such as bias_t or an
// AGC flag must count as a different setting. NaN follows the float rule and differs from itself.
TEST(GainEquality, EveryFieldAndNaNNeverEquals) {
  EXPECT_EQ(rtl_auto(), rtl_auto());
  EXPECT_NE(rtl(20, true), rtl(20, false));
  EXPECT_NE(rtl(kNaN), rtl(kNaN));
  EXPECT_NE(soapy({{"A", std::nan("")}}), soapy({{"A", std::nan("")}}));
  EXPECT_NE(soapy({{"A", 1}}), soapy({{"A", 1}, {"B", 1}}));
  EXPECT_NE(soapy({{"A", 1}}), soapy({{"B", 1}}));
  EXPECT_NE(airspy(1, 1, 1), airspy(1, 1, 1, true));
  EXPECT_EQ(G{G::None{}}, G{G::None{}});
  EXPECT_NE(spy(1), spy(2));
}

TEST(GainFindRung, FirstEqualRungOrTheSettingsOwnLabel) {
  const GainLadder l = build_ladder(rtl(40.2f), rtl_list());
  const FoundRung f = find_rung(l, rtl(38.6f));
  ASSERT_TRUE(f.index);
  EXPECT_EQ(*f.index, 21u);
  EXPECT_EQ(f.rung.db, 38.6f);
  // 38.0 lies between two rungs. The lookup doesn't pick the nearest one: it returns no index, and
  // a rung with the setting's own label and no dB value.
  const FoundRung off = find_rung(l, rtl(38.0f));
  EXPECT_FALSE(off.index);
  EXPECT_EQ(off.rung.label, "38.0 dB");
  EXPECT_FALSE(off.rung.db);
  // A ladder that is unavailable gives the same kind of answer, so a caller gets a label to show
  // here too.
  const FoundRung none = find_rung(build_ladder(rtl(20), C{C::NoControl{}}), rtl(20));
  EXPECT_FALSE(none.index);
  EXPECT_EQ(none.rung.label, "20.0 dB");
}

// ---- the source's request and the JSON form ----

TEST(ApplyGain, NoneNeverCallsTheSourceAndSoapyElementsGoInNameOrder) {
  testing::GainSource src(C{C::NoControl{}});
  // The source is set to fail, so success together with an empty call list shows that it was not
  // asked at all.
  src.fail_with(sdr::IoErrorKind::other);
  EXPECT_TRUE(apply_gain(src, G{G::None{}}));
  EXPECT_TRUE(src.calls().empty());

  // Clears the failure, so the calls that follow can succeed.
  src.fail_with(std::nullopt);
  ASSERT_TRUE(apply_gain(src, soapy({{"VGA", 12.0}, {"LNA", 7.45}})));
  ASSERT_EQ(src.calls().size(), 1u);
  const auto& s = std::get<sdr::SourceGain::Soapy>(src.calls()[0].kind);
  // VGA was written first in the setting, but the map orders by name, so LNA comes first in the
  // request.
  EXPECT_EQ(s.elements, (std::vector<std::pair<std::string, double>>{{"LNA", 7.45}, {"VGA", 12.0}}));

  ASSERT_TRUE(apply_gain(src, rtl(20, true)));
  // bias_t is on in the setting but has no place in the request, which carries the RTL gain alone.
  EXPECT_EQ(src.calls()[1], sdr::SourceGain{sdr::SourceGain::Rtl{config::RtlGain{config::RtlGain::ManualDb{20}}}});

  src.fail_with(sdr::IoErrorKind::invalid_input);
  // A refusal from the source comes back to the caller with its error kind unchanged.
  const auto refused = apply_gain(src, spy(3));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, sdr::IoErrorKind::invalid_input);
}

TEST(GainJson, ConfigurationFormOrNoneWhenNotFinite) {
  EXPECT_EQ(gain_to_json(rtl(20.0f)),
            R"({"type":"rtl_sdr","gain":{"mode":"manual_db","db":20.0},"bias_t":false,"direct_sampling":false})");
  EXPECT_EQ(gain_to_json(G{G::None{}}), R"({"type":"none"})");
  // JSON has no NaN or infinity, so the result is empty rather than text that would read back as
  // another gain. An element name that is not valid UTF-8, like the byte 0xFF below, is treated
  // the same way.
  EXPECT_EQ(gain_to_json(rtl(kNaN)), std::nullopt);
  EXPECT_EQ(gain_to_json(soapy({{"A", kInf}})), std::nullopt);
  EXPECT_EQ(gain_to_json(soapy({{"\xff", 1}})), std::nullopt);
}

}  // namespace
}  // namespace orvek::engine
