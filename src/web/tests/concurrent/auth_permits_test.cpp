// Password checks of one console run two at a time: a third request with new credentials waits for a permit,
// and the cache and permits stay consistent when requests race.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <mutex>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "base/task.h"
#include "web/auth/auth.h"

namespace orvek::web {
namespace {

std::string basic(std::string_view user_password) {
  // Tokens of the few fixed texts used here (checked against RFC 4648's alphabet by hand).
  if (user_password == "u:a") return "Basic dTph";
  if (user_password == "u:b") return "Basic dTpi";
  if (user_password == "u:c") return "Basic dTpj";
  if (user_password == "u:d") return "Basic dTpk";
  return {};
}

// A runtime of `workers` (one: spawned coroutines run in the order they were started) and `blocking` threads.
auto start_runtime(std::size_t workers, std::size_t blocking) {
  TaskRuntime::Config cfg;
  cfg.worker_threads = workers;
  cfg.max_blocking_threads = blocking;
  return std::move(*TaskRuntime::start(cfg));
}

Task<Response> served(RequestView) { co_return Response{200, {}, {}}; }

TEST(AuthPermits, ThirdConcurrentCheckWaitsForAPermit) {
  auto rt = start_runtime(1, 4);

  std::counting_semaphore<8> gate(0);
  std::latch two_running(2);
  std::latch third_running(1);
  std::atomic<int> entered{0};
  auto creds = *new_credentials("u", "$argon2id$c2FsdHNhbHQ$aGFzaA", [&](std::string_view pw, const PhcString&) {
    const int n = ++entered;
    if (n <= 2)
      two_running.count_down();
    else
      third_running.count_down();
    gate.acquire();
    return pw == "a" || pw == "b" || pw == "c";
  });
  auto request = [&](std::string value) {
    return spawn(*rt, require_basic_auth(creds, RequestView{"GET", "/", {{"Authorization", std::move(value)}}}, served,
                                         rt->blocking()));
  };

  auto a = request(basic("u:a"));
  auto b = request(basic("u:b"));
  two_running.wait();
  auto c = request(basic("u:c"));
  // Runs after c's coroutine on the one worker, so c has reached the semaphore by now.
  auto waiting = block_on(*rt, [&]() -> Task<std::size_t> { co_return creds->check_permits.waiting(); });
  EXPECT_EQ(waiting, 1u);
  EXPECT_EQ(entered.load(), 2);

  gate.release();  // one of the two running checks ends; its permit goes to c
  third_running.wait();
  EXPECT_EQ(entered.load(), 3);
  gate.release(2);
  EXPECT_EQ(a.blocking_join().value().status, 200);
  EXPECT_EQ(b.blocking_join().value().status, 200);
  EXPECT_EQ(c.blocking_join().value().status, 200);
  EXPECT_EQ(creds->check_permits.available(), 2u);
}

// What a connection would tell the layer and answer it.
struct Watch final : CheckWatch {
  void waiting_for_check(bool s) override {
    waited = true;
    suspect = s;
  }
  bool header_prompt() const override { return !trickled.load(); }
  bool gone() const override { return cut.load(); }
  std::atomic<bool> waited{false}, suspect{false}, cut{false}, trickled{false};
};

bool wait_for(const std::atomic<int>& value, int want) {
  for (int k = 0; k < 5000 && value.load() < want; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return value.load() == want;
}

// A flood of wrong passwords queues its checks: a check for a prompt header from an address without failed checks
// goes first, then one for a trickled header, then those of addresses with failures; a request whose client has
// gone meanwhile runs none.
TEST(AuthPermits, APromptHeaderGoesFirstTheAddressesWithFailuresLastAndAGoneRequestRunsNoCheck) {
  auto rt = start_runtime(1, 4);
  std::counting_semaphore<8> gate(0);
  std::atomic<int> entered{0};
  std::mutex order_mutex;
  std::vector<std::string> order;
  auto creds = *new_credentials("u", "$argon2id$c2FsdHNhbHQ$aGFzaA", [&](std::string_view pw, const PhcString&) {
    {
      std::lock_guard lock(order_mutex);
      order.emplace_back(pw);
    }
    ++entered;
    gate.acquire();
    return pw == "a";
  });
  creds->guesses.failed("10.0.0.9");
  auto request = [&](std::string value, std::string peer, CheckWatch* watch) {
    return spawn(*rt, require_basic_auth(creds, RequestView{"GET", "/", {{"Authorization", std::move(value)}}}, served,
                                         rt->blocking(), std::move(peer), watch));
  };
  Watch first, second, suspect, trickled, pushed_out, clean;
  trickled.trickled = true;
  auto f1 = request(basic("u:b"), "10.0.0.1", &first);
  auto f2 = request(basic("u:b"), "10.0.0.2", &second);
  ASSERT_TRUE(wait_for(entered, 2));
  auto s = request(basic("u:c"), "10.0.0.9", &suspect);
  auto t = request(basic("u:d"), "10.0.0.5", &trickled);
  auto g = request(basic("u:b"), "10.0.0.3", &pushed_out);
  auto c = request(basic("u:a"), "10.0.0.4", &clean);
  auto waiting = block_on(*rt, [&]() -> Task<std::size_t> { co_return creds->check_permits.waiting(); });
  EXPECT_EQ(waiting, 4u);
  EXPECT_TRUE(suspect.waited && suspect.suspect);
  EXPECT_TRUE(clean.waited && !clean.suspect && first.waited && !first.suspect);
  pushed_out.cut = true;

  gate.release();  // a permit back: to the clean address, the pushed-out request passing it on unchecked
  ASSERT_TRUE(wait_for(entered, 3));
  gate.release();
  ASSERT_TRUE(wait_for(entered, 4));
  gate.release();
  ASSERT_TRUE(wait_for(entered, 5));
  gate.release(2);
  EXPECT_EQ(c.blocking_join().value().status, 200);
  EXPECT_EQ(s.blocking_join().value().status, 401);
  EXPECT_EQ(t.blocking_join().value().status, 401);
  EXPECT_EQ(g.blocking_join().value().status, 401);
  EXPECT_EQ(f1.blocking_join().value().status, 401);
  EXPECT_EQ(f2.blocking_join().value().status, 401);
  EXPECT_EQ(order, (std::vector<std::string>{"b", "b", "a", "d", "c"}));
  EXPECT_EQ(creds->check_permits.available(), 2u);
}

// A request that found no free check within kCheckWait is told the console is busy, and runs none.
TEST(AuthPermits, ARequestThatWaitedTooLongForACheckIsAnsweredBusyUnchecked) {
  auto rt = start_runtime(1, 4);
  std::counting_semaphore<8> gate(0);
  std::atomic<int> entered{0};
  auto creds = *new_credentials("u", "$argon2id$c2FsdHNhbHQ$aGFzaA", [&](std::string_view pw, const PhcString&) {
    ++entered;
    gate.acquire();
    return pw == "a";
  });
  auto request = [&](std::string value) {
    return spawn(*rt, require_basic_auth(creds, RequestView{"GET", "/", {{"Authorization", std::move(value)}}}, served,
                                         rt->blocking()));
  };
  auto a1 = request(basic("u:a"));
  auto a2 = request(basic("u:b"));
  ASSERT_TRUE(wait_for(entered, 2));
  auto late = request(basic("u:c"));
  // Longer than the wait allows, however slow the machine: the permit comes back only after it.
  std::this_thread::sleep_for(kCheckWait + std::chrono::milliseconds(100));
  gate.release();
  const Response busy = late.blocking_join().value();
  EXPECT_EQ(busy.status, 503);
  ASSERT_EQ(busy.headers.size(), 1u);
  EXPECT_EQ(busy.headers[0].name, "Retry-After");
  EXPECT_EQ(busy.headers[0].value, "1");
  gate.release();
  EXPECT_EQ(a1.blocking_join().value().status, 200);
  EXPECT_EQ(a2.blocking_join().value().status, 401);
  EXPECT_EQ(entered.load(), 2) << "no check ran for the late request";
  EXPECT_EQ(creds->check_permits.available(), 2u);
}

TEST(AuthPermits, RacingRequestsKeepOneCachedValueAndReturnEveryPermit) {
  auto rt = start_runtime(4, 8);
  std::atomic<int> running{0}, peak{0}, checks{0};
  auto creds = *new_credentials("u", "$argon2id$c2FsdHNhbHQ$aGFzaA", [&](std::string_view pw, const PhcString&) {
    ++checks;
    const int now = ++running;
    int seen = peak.load();
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
    --running;
    return pw != "c";
  });
  std::vector<JoinHandle<Response>> all;
  const std::vector<std::string> headers = {basic("u:a"), basic("u:b"), basic("u:c")};
  for (int i = 0; i < 90; ++i)
    all.push_back(spawn(*rt, require_basic_auth(creds, RequestView{"GET", "/", {{"Authorization", headers[i % 3]}}},
                                                served, rt->blocking())));
  for (int i = 0; i < 90; ++i) EXPECT_EQ(all[i].blocking_join().value().status, i % 3 == 2 ? 401 : 200) << i;
  EXPECT_LE(peak.load(), 2);
  EXPECT_GE(checks.load(), 32) << "every c request is checked (30), a and b at least once";
  EXPECT_EQ(creds->check_permits.available(), 2u);
  EXPECT_TRUE(creds->matches_last_accepted(headers[0]) || creds->matches_last_accepted(headers[1]));
  EXPECT_FALSE(creds->matches_last_accepted(headers[2]));
}

}  // namespace
}  // namespace orvek::web
