/*
 * Lets a request through to the next layer once its Basic Authorization header proves the user and
 * password. require_basic_auth drives the steps in a fixed order: the throttle, the comparison
 * with the last accepted header, a permit, then the slow check as a blocking job whose outcome
 * goes back to the throttle. Concurrent requests share the Credentials object; its failure runs
 * and its last accepted header have a mutex each, and the password check runs under neither.
 */
#include "web/auth/auth.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/log.h"
#include "base/unicode.h"

namespace orvek::web {
namespace {

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto cp = decode_utf8(s, i);
    if (!cp) return false;
    i += cp->length;
  }
  return true;
}

// Takes `Basic dTpw` apart into user `u` and password `p`. A step that does not parse refuses the
// header before the costly verifier is reached.
bool check(const Credentials& c, std::string_view header) {
  const auto space = header.find(' ');
  if (space == std::string_view::npos) return false;
  if (!iequals_ascii(header.substr(0, space), "basic")) return false;
  const std::string_view token = trim_white_space(header.substr(space + 1));
  const auto decoded = decode_base64(token, true);
  if (!decoded) return false;
  const std::string_view text(reinterpret_cast<const char*>(decoded->data()), decoded->size());
  if (!valid_utf8(text)) return false;
  // The first colon splits, so a password may hold colons itself: `u:a:b` is user `u` with
  // password `a:b`. new_credentials refuses a user name with a colon because it could never match
  // here.
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  const auto user = text.substr(0, colon);
  const auto password = text.substr(colon + 1);
  const auto phc = parse_phc(c.password_hash);
  if (!phc) return false;
  if (!c.verifier || !c.verifier(password, *phc)) return false;
  // The user name only after the password, both without an early exit on the first differing byte.
  return equal_constant_time(user, c.user);
}

}  // namespace

// The 5th failure gives 500 ms, the 6th 1 s, the 7th 2 s, and from the 9th on it stays at 8 s. The
// cap of 16 doublings keeps the shift below the width of its 32-bit operand however long the run
// gets.
std::chrono::milliseconds GuessThrottle::delay(std::uint32_t failures) {
  if (failures < kFreeFailures) return std::chrono::milliseconds(0);
  const std::uint32_t doublings = std::min<std::uint32_t>(failures - kFreeFailures, 16);
  return std::min<std::chrono::milliseconds>(kFirstDelay * (1u << doublings), kLongestDelay);
}

std::optional<std::chrono::seconds> GuessThrottle::hold(const std::string& peer) {
  // Nobody failing, the usual case: no lock on the way of every request.
  if (tracked_.load(std::memory_order_acquire) == 0) return std::nullopt;
  const auto t = now();
  std::lock_guard lock(mutex_);
  const auto it = runs_.find(peer);
  if (it == runs_.end()) return std::nullopt;
  Run& run = it->second;
  // A quiet run is dropped on the address's next attempt, so has_failures, asked later, no longer
  // sees it. `run` refers into the map and is dead after the erase.
  if (t - run.last_failure >= kQuietPeriod) {
    runs_.erase(it);
    tracked_.store(runs_.size(), std::memory_order_release);
    return std::nullopt;
  }
  if (t < run.next_allowed) {
    if (!run.logged) {
      run.logged = true;
      log::warn("orvek_web::auth", "パスワードの誤りが続くので {} からの試行を遅らせる（{} 回失敗）", peer,
                run.failures);
    }
    // Rounded up, since 500 ms cut to 0 s would invite a retry that is refused again.
    const auto wait = std::chrono::ceil<std::chrono::seconds>(run.next_allowed - t);
    return std::max(wait, std::chrono::seconds(1));
  }
  // The attempt takes this turn: others from the address wait even while its check runs.
  if (run.failures >= kFreeFailures) run.next_allowed = t + delay(run.failures);
  return std::nullopt;
}

void GuessThrottle::failed(const std::string& peer) {
  const auto t = now();
  std::lock_guard lock(mutex_);
  if (runs_.size() >= kMaxAddresses && !runs_.contains(peer)) {
    // Bounded: quiet runs go first, then any (a guesser that spreads over thousands of addresses is slowed less,
    // but the table never grows without end).
    std::erase_if(runs_, [&](const auto& r) { return t - r.second.last_failure >= kQuietPeriod; });
    if (runs_.size() >= kMaxAddresses) runs_.erase(runs_.begin());
  }
  Run& run = runs_[peer];
  ++run.failures;
  run.last_failure = t;
  // Never moves the turn earlier than one already reserved by hold(). For the first four failures
  // the delay is 0, so the address may try again at once.
  run.next_allowed = std::max(run.next_allowed, t + delay(run.failures));
  tracked_.store(runs_.size(), std::memory_order_release);
}

void GuessThrottle::succeeded(const std::string& peer) {
  if (tracked_.load(std::memory_order_acquire) == 0) return;
  std::lock_guard lock(mutex_);
  runs_.erase(peer);
  tracked_.store(runs_.size(), std::memory_order_release);
}

// One failure is enough here, while hold() starts delaying at kFreeFailures.
bool GuessThrottle::has_failures(const std::string& peer) {
  if (tracked_.load(std::memory_order_acquire) == 0) return false;
  std::lock_guard lock(mutex_);
  return runs_.contains(peer);
}

// False until a first check has succeeded. The lock is needed because a check on a blocking thread
// may replace the string while another request compares with it.
bool Credentials::matches_last_accepted(std::string_view header) const {
  std::lock_guard lock(last_mutex_);
  return last_accepted_ && equal_constant_time(*last_accepted_, header);
}

void Credentials::set_last_accepted(std::string header) {
  std::lock_guard lock(last_mutex_);
  last_accepted_ = std::move(header);
}

std::expected<std::shared_ptr<Credentials>, std::string> new_credentials(std::string user, std::string password_hash,
                                                                         PasswordVerifier verifier) {
  if (user.empty()) return std::unexpected(std::string("ユーザー名が空です"));
  if (user.find(':') != std::string::npos) return std::unexpected(std::string("ユーザー名に「:」は使えません"));
  if (auto phc = parse_phc(password_hash); !phc)
    return std::unexpected(fmt::format("パスワードのハッシュを読めません（{}）", phc.error()));
  auto c = std::make_shared<Credentials>();
  c->user = std::move(user);
  c->password_hash = std::move(password_hash);
  c->verifier = std::move(verifier);
  return c;
}

// The header is remembered after a success and no sooner, as whatever is stored there passes later
// without a password check.
bool check_basic_credentials(std::shared_ptr<Credentials> credentials, std::string header, Permit permit) {
  const Permit held = std::move(permit);  // back to the semaphore on every way out
  if (!check(*credentials, header)) return false;
  credentials->set_last_accepted(std::move(header));
  return true;
}

Response unauthorized_response() {
  Response out;
  out.status = 401;
  out.headers.push_back({"WWW-Authenticate", fmt::format("Basic realm=\"{}\"", kRealm)});
  return out;
}

Response too_many_guesses_response(std::chrono::seconds retry_after) {
  Response out;
  out.status = 429;
  out.headers.push_back({"Retry-After", std::to_string(retry_after.count())});
  return out;
}

Response checks_busy_response() {
  Response out;
  out.status = 503;
  out.headers.push_back({"Retry-After", "1"});
  return out;
}

// The coroutine owns its by-value arguments, but `blocking` and `watch` are borrowed and must
// outlive it. A missing header gets the challenge without counting as a failure.
Task<Response> require_basic_auth(std::shared_ptr<Credentials> credentials, RequestView request, NextLayer next,
                                  BlockingPool& blocking, std::string peer, CheckWatch* watch) {
  const std::string* header = request.first("Authorization");
  if (!header || !is_visible_ascii(*header)) co_return unauthorized_response();
  // Before the cached comparison too: a guess equal to the last accepted value is a right guess.
  const bool throttled = !peer.empty();
  if (throttled) {
    if (auto wait = credentials->guesses.hold(peer)) co_return too_many_guesses_response(*wait);
  }
  if (!credentials->matches_last_accepted(*header)) {
    const bool suspect = throttled && credentials->guesses.has_failures(peer);
    const bool prompt = !watch || watch->header_prompt();
    if (watch) watch->waiting_for_check(suspect);
    // Failures outweigh promptness: a prompt header from an address with one failure gets rank 2,
    // not 0. Without a watch a header counts as prompt.
    const Turn turn{.rank = static_cast<std::uint8_t>(suspect ? 2 : prompt ? 0 : 1),
                    .deadline = std::chrono::steady_clock::now() + kCheckWait};
    auto permit = co_await credentials->check_permits.acquire(turn);
    if (!permit) co_return permit.error() == NoPermit::TooLate ? checks_busy_response() : unauthorized_response();
    // Its client gone while it waited: the answer would go nowhere, and the check would only hold up those
    // behind it.
    if (watch && watch->gone()) co_return unauthorized_response();
    // Named, not a temporary inside the co_await: GCC 12 destroys such temporaries twice.
    auto job = spawn_blocking(blocking, [c = credentials, h = *header, p = std::move(*permit)]() mutable {
      // The job works on its own copy of the header and owns the permit, so the slot is taken
      // until the check ends.
      return check_basic_credentials(std::move(c), std::move(h), std::move(p));
    });
    auto ok = co_await job.join();
    // A job that gave no result is refused and counted like a wrong password.
    if (!ok || !*ok) {
      if (throttled) credentials->guesses.failed(peer);
      co_return unauthorized_response();
    }
  }
  // A cached match comes here as well, which clears the run and with it the turn hold() reserved.
  if (throttled) credentials->guesses.succeeded(peer);
  Task<Response> rest = next(std::move(request));
  co_return co_await std::move(rest);
}

}  // namespace orvek::web
