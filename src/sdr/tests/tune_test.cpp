// Rate plans: the worked cases and a property check over seeded random range lists.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

#include "sdr/tune.h"

namespace orvek::sdr {

void PrintTo(const Conversion& c, std::ostream* os) { *os << to_string(c); }
void PrintTo(const RatePlan& p, std::ostream* os) { *os << p.rate << " Hz " << to_string(p.conversion); }

namespace {

using R = RateRange;
const std::vector<R> kHackRf{{2'000'000, 20'000'000}};
const std::vector<R> kPair{{10'000'000, 10'000'000}, {2'500'000, 2'500'000}};
const std::vector<R> kSix{{6'000'000, 6'000'000}, {3'000'000, 3'000'000}};

Conversion none() { return {Conversion::None{}}; }
Conversion dec(std::uint64_t n) { return {Conversion::Decimate{n}}; }
Conversion rat(std::uint64_t up, std::uint64_t down) { return {Conversion::Rational{up, down}}; }

TEST(RatePlan, WorkedCases) {
  struct Case {
    const std::vector<R>* ranges;
    double wanted;
    std::optional<RatePlan> plan;
  };
  const Case cases[] = {
      {&kHackRf, 2'400'000, RatePlan{2'400'000, none()}},
      {&kHackRf, 1'024'000, RatePlan{2'048'000, dec(2)}},
      {&kHackRf, 250'000, RatePlan{2'000'000, dec(8)}},
      {&kHackRf, 31'250, RatePlan{2'000'000, dec(64)}},
      {&kHackRf, 20'000, RatePlan{2'000'000, rat(1, 100)}},
      // 1 Hz away on either side still runs the device at the wanted rate.
      {&kHackRf, 1'999'999, RatePlan{1'999'999, none()}},
      {&kHackRf, 20'000'001, RatePlan{20'000'001, none()}},
      {&kPair, 2'400'000, RatePlan{2'500'000, rat(24, 25)}},
      {&kPair, 2'400'001, std::nullopt},  // down would be 2,500,000
      {&kSix, 3'000'000, RatePlan{3'000'000, none()}},
      {&kSix, 1'000'000, RatePlan{3'000'000, dec(3)}},
      {&kSix, 1'200'000, RatePlan{6'000'000, dec(5)}},
      {&kSix, 2'048'000, RatePlan{3'000'000, rat(256, 375)}},
      {&kSix, 0, std::nullopt},
      {&kSix, -48'000, std::nullopt},
      {&kSix, std::numeric_limits<double>::infinity(), std::nullopt},
      {&kSix, std::numeric_limits<double>::quiet_NaN(), std::nullopt},
      // Nothing offered above the wanted rate.
      {&kSix, 7'000'000, std::nullopt},
      // Below half a hertz the rounded rate is 0: no ratio leads there (up would be 0).
      {&kSix, 0.3, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wanted);
    EXPECT_EQ(choose_rate_plan(c.wanted, *c.ranges), c.plan);
  }
  EXPECT_EQ(choose_rate_plan(2'400'000, {}), std::nullopt);
}

TEST(RatePlan, SmallestFactorWinsOverRangeOrderAndMinimaDecideRational) {
  // Factor 2 in the second range beats factor 3 in the first.
  const std::vector<R> r{{3'000'000, 3'000'000}, {2'000'000, 2'000'000}};
  EXPECT_EQ(choose_rate_plan(1'000'000, r), (RatePlan{2'000'000, dec(2)}));
  // A range with a minimum that is not a finite number is never chosen; the lowest minimum above wins.
  const std::vector<R> s{{std::numeric_limits<double>::quiet_NaN(), 9e6},
                         {-std::numeric_limits<double>::infinity(), 1e3},
                         {3'000'000, 3'000'000},
                         {2'500'000, 2'500'000}};
  const auto p = choose_rate_plan(2'400'000, s);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->conversion, rat(24, 25));
  EXPECT_EQ(p->rate, 2'500'000);
}

TEST(RatePlan, TextForms) {
  EXPECT_EQ(to_string(none()), "None");
  EXPECT_EQ(to_string(dec(8)), "Decimate(8)");
  EXPECT_EQ(to_string(rat(24, 25)), "Rational { up: 24, down: 25 }");
}

bool admits(const R& r, double rate) { return r.min - 1.0 <= rate && rate <= r.max + 1.0; }

// Whatever the device offers, a plan keeps the rules: the device rate is offered, the conversion reaches the
// wanted rate, no smaller conversion would have done, and the ratio's denominator stays bounded.
TEST(RatePlan, SeededRandomRangesNeverBreakTheRules) {
  std::mt19937_64 rng(20261215);
  std::uniform_real_distribution<double> log_rate(std::log(1e3), std::log(5e7));
  std::uniform_int_distribution<int> count(0, 5), coin(0, 3);
  int plans = 0, rationals = 0;
  for (int trial = 0; trial < 20000; ++trial) {
    std::vector<R> ranges;
    for (int k = count(rng); k > 0; --k) {
      double a = std::round(std::exp(log_rate(rng)));
      if (coin(rng) == 0) {
        ranges.push_back({a, a});
      } else {
        double b = std::round(std::exp(log_rate(rng)));
        if (a > b) std::swap(a, b);
        ranges.push_back({a, b});
      }
    }
    // Wanted rates: random, or a divisor of an offered rate so that the Decimate and Rational roads are taken.
    double wanted = std::round(std::exp(log_rate(rng)));
    if (!ranges.empty() && coin(rng) < 2) wanted = std::round(ranges[0].min / (1 + coin(rng) * 7 + coin(rng)));
    const auto plan = choose_rate_plan(wanted, ranges);
    if (!plan) {
      for (const auto& r : ranges) ASSERT_FALSE(admits(r, wanted));
      continue;
    }
    ++plans;
    const auto& k = plan->conversion.kind;
    if (std::holds_alternative<Conversion::None>(k)) {
      ASSERT_EQ(plan->rate, wanted);
      ASSERT_TRUE(std::any_of(ranges.begin(), ranges.end(), [&](const R& r) { return admits(r, wanted); }));
    } else if (const auto* d = std::get_if<Conversion::Decimate>(&k)) {
      ASSERT_GE(d->factor, 2u);
      ASSERT_LE(d->factor, 64u);
      ASSERT_EQ(plan->rate, static_cast<double>(d->factor) * wanted);
      ASSERT_TRUE(std::any_of(ranges.begin(), ranges.end(), [&](const R& r) { return admits(r, plan->rate); }));
      for (std::uint64_t n = 1; n < d->factor; ++n)
        for (const auto& r : ranges) ASSERT_FALSE(admits(r, static_cast<double>(n) * wanted)) << n;
    } else {
      const auto& q = std::get<Conversion::Rational>(k);
      ++rationals;
      ASSERT_GE(q.up, 1u);
      ASSERT_LT(q.up, q.down);
      ASSERT_LE(q.down, 4096u);
      ASSERT_EQ(std::gcd(q.up, q.down), 1u);
      // Exactly the wanted rate (both whole numbers here).
      ASSERT_EQ(plan->rate * static_cast<double>(q.up), wanted * static_cast<double>(q.down));
      for (std::uint64_t n = 1; n <= 64; ++n)
        for (const auto& r : ranges) ASSERT_FALSE(admits(r, static_cast<double>(n) * wanted)) << n;
      // The lowest offered minimum at or above the wanted rate.
      for (const auto& r : ranges) {
        if (r.min >= wanted) {
          ASSERT_LE(plan->rate, r.min);
        }
      }
      ASSERT_TRUE(std::any_of(ranges.begin(), ranges.end(), [&](const R& r) { return r.min == plan->rate; }));
    }
  }
  // The generator reaches every road.
  EXPECT_GT(plans, 5000);
  EXPECT_GT(rationals, 100);
}

}  // namespace
}  // namespace orvek::sdr
