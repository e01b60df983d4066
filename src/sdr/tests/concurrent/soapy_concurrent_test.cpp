// SoapySDR devices claimed from several threads at once: openers and capability queries of one device through
// Debian's libSoapySDR and the test device module, and the claim registry on its own with the real clock. No
// device is ever held twice, and no claim outlives its holder.

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include "sdr/soapy/registry.h"
#include "sdr/soapy/source.h"
#include "sdr/tests/soapy/soapy_module.h"

// Debian's libSoapySDR is not built with ThreadSanitizer: an enumeration hands its results from worker threads of
// its own through synchronisation the sanitizer cannot see. Only reports with a frame in that library are dropped.
extern "C" const char* __tsan_default_suppressions() { return "race:libSoapySDR.so.0.8\n"; }

namespace orvek::sdr {
namespace {

using testing::SoapyModule;

SoapyOpenParams device_cc() {
  SoapyOpenParams p;
  p.driver = "orvektest";
  p.serial = "CC";
  p.center_hz = 100e6;
  p.sample_rate = 2'400'000;
  return p;
}

TEST(SoapyConcurrent, OpenersAndQueriesLeaveNoStaleClaim) {
  auto& m = SoapyModule::get();
  m.reset("driver=orvektest, serial=CC, rates=2400000:2400000, gains=LNA:0:40:1\n");
  const SoapyOpenParams p = device_cc();
  constexpr int kOpeners = 3, kQueries = 2, kRounds = 15;
  std::latch start(kOpeners + kQueries);
  std::atomic<int> holders{0}, most{0}, opened{0}, queried{0}, wrong{0};
  auto hold = [&] {
    const int now = holders.fetch_add(1) + 1;
    for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
    }
  };
  std::vector<std::jthread> threads;
  for (int t = 0; t < kOpeners; ++t) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      for (int k = 0; k < kRounds; ++k) {
        auto r = open_soapy(p, m.library());
        if (r) {
          hold();
          IqBlock block;
          if (!(*r)->read_chunk(block)) wrong.fetch_add(1);
          holders.fetch_sub(1);
          opened.fetch_add(1);
        } else if (r.error().kind != IoErrorKind::resource_busy) {
          wrong.fetch_add(1);
        }
      }
    });
  }
  for (int t = 0; t < kQueries; ++t) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      for (int k = 0; k < kRounds; ++k) {
        auto claim = claim_soapy_device("orvektest", "CC", {}, true);
        // Busy either way: a source holds it, or (on a loaded machine) the other query held it past the deadline.
        if (!claim) continue;
        hold();
        auto ops = soapy_make_device(m.entries(), soapy_device_args("orvektest", "CC", {}));
        if (!ops || !(*ops)->gain_elements()) wrong.fetch_add(1);
        ops = std::unexpected(IoError{});
        holders.fetch_sub(1);
        queried.fetch_add(1);
      }
    });
  }
  threads.clear();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(most.load(), 1);
  EXPECT_GT(opened.load() + queried.load(), 0);
  EXPECT_EQ(soapy_claims().size(), 0u);
  EXPECT_EQ(m.live_devices(), 0);
}

TEST(SoapyConcurrent, WaitersAreWokenByEveryRelease) {
  SoapyClaims claims;
  constexpr int kThreads = 6, kRounds = 200;
  std::latch start(kThreads);
  std::atomic<int> holders{0}, overlap{0}, busy{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int k = 0; k < kRounds; ++k) {
        // Queries only wait for each other; an opener among them fails at once while one holds the key.
        const bool querying = t != 0;
        auto c = claims.claim("d", "serial=1", querying, real_soapy_claim_clock());
        if (!c) {
          if (c.error() != SoapyBusy::AlreadyOpen) overlap.fetch_add(100);
          busy.fetch_add(1);
          continue;
        }
        if (holders.fetch_add(1) != 0) overlap.fetch_add(1);
        holders.fetch_sub(1);
      }
    });
  }
  threads.clear();
  EXPECT_EQ(overlap.load(), 0);
  EXPECT_EQ(claims.size(), 0u);
}

}  // namespace
}  // namespace orvek::sdr
