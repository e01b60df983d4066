#pragma once
// HTTP Basic authentication of the web console: every request that passed the guard must carry the console's
// user and a password that verifies against its stored PHC hash. A repeated Authorization value (browsers send
// the same one every time) passes on a comparison with the last accepted one; at most two password checks run
// at once per console, on the blocking pool. Requests waiting for a check stand in line by what they are: a
// header that came promptly from an address without failed checks first, then a trickled one, then those of
// addresses with failures; within each, every waiter has the same chance at the next free check, so a flood that
// outruns the checks gets its share and no more. A request that waited kCheckWait without a check, or whose
// client has gone, runs none.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/semaphore.h"
#include "base/task.h"
#include "web/auth/phc.h"
#include "web/http_view.h"

namespace orvek::web {

inline constexpr std::string_view kRealm = "Orvek Receiver";

// Checks a password against a parsed hash; the seam behind which tests gate or count the Argon2 work.
using PasswordVerifier = std::function<bool(std::string_view password, const PhcString& hash)>;

// Slows password guessing from one address: after a few failed checks in a row, each further attempt from that
// address must wait a delay that doubles with every failure up to several seconds; an attempt that comes earlier
// is refused without a check. A success, or a quiet period without failures, forgets the address. Addresses are
// counted apart, so no one's failures ever hold back another address.
class GuessThrottle {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::uint32_t kFreeFailures = 5;
  static constexpr std::chrono::milliseconds kFirstDelay{500};
  static constexpr std::chrono::milliseconds kLongestDelay{8000};
  static constexpr std::chrono::minutes kQuietPeriod{10};
  static constexpr std::size_t kMaxAddresses = 4096;

  // Nothing when `peer` may try now (the attempt then reserves its turn); otherwise the wait, in whole seconds
  // rounded up. The first refusal of a run is logged with the address.
  std::optional<std::chrono::seconds> hold(const std::string& peer);
  void failed(const std::string& peer);
  void succeeded(const std::string& peer);
  // `peer` has failed checks on record (its next check waits behind those of addresses without).
  bool has_failures(const std::string& peer);
  // No address has failures on record: hold() lets everyone try, without a lock and without a change.
  bool idle() const { return tracked_.load(std::memory_order_acquire) == 0; }

  Clock now = [] { return std::chrono::steady_clock::now(); };  // tests put a clock of their own here

 private:
  struct Run {
    std::uint32_t failures = 0;
    std::chrono::steady_clock::time_point last_failure;
    std::chrono::steady_clock::time_point next_allowed;
    bool logged = false;
  };
  static std::chrono::milliseconds delay(std::uint32_t failures);

  std::mutex mutex_;
  std::unordered_map<std::string, Run> runs_;
  std::atomic<std::size_t> tracked_{0};  // runs_.size(), for looking without the lock
};

// How long a request may wait for a password check: past it the client hears that the console is busy (503)
// rather than wait behind a flood, and may try again.
inline constexpr std::chrono::milliseconds kCheckWait{1500};

struct Credentials {
  std::string user;
  std::string password_hash;  // parsed again for every check
  AsyncSemaphore check_permits{2, WaitOrder::AnyWaiter};
  PasswordVerifier verifier;
  GuessThrottle guesses;

  // Whether `header` is, byte for byte, the last accepted Authorization value.
  bool matches_last_accepted(std::string_view header) const;
  void set_last_accepted(std::string header);

 private:
  mutable std::mutex last_mutex_;
  std::optional<std::string> last_accepted_;
};

// "ユーザー名が空です", "ユーザー名に「:」は使えません" or "パスワードのハッシュを読めません（…）"; neither text is
// changed. Any algorithm passes here; only Argon2 verifies later.
std::expected<std::shared_ptr<Credentials>, std::string> new_credentials(std::string user, std::string password_hash,
                                                                         PasswordVerifier verifier = verify_argon2);

// The blocking check of one Authorization value; owns the permit and gives it back when it returns.
bool check_basic_credentials(std::shared_ptr<Credentials> credentials, std::string header, Permit permit);

// 401 Unauthorized with `WWW-Authenticate: Basic realm="Orvek Receiver"`, no body, no content type.
Response unauthorized_response();

// 429 Too Many Requests with Retry-After in seconds, no body.
Response too_many_guesses_response(std::chrono::seconds retry_after);

// 503 Service Unavailable with Retry-After 1, no body: no password check was free within kCheckWait.
Response checks_busy_response();

// The connection a request came on, as the layer tells it that the request waits for a password check and asks
// it whether it is still there once a permit is free.
class CheckWatch {
 public:
  // `suspect`: the address has failed checks on record, and the check waits behind those of other addresses.
  virtual void waiting_for_check(bool suspect) = 0;
  // The request's header came at once rather than trickled: its check goes before those of trickled ones.
  virtual bool header_prompt() const = 0;
  // The connection was pushed out or the client closed it meanwhile: no one would read the answer, and the check
  // is not run.
  virtual bool gone() const = 0;

 protected:
  ~CheckWatch() = default;
};

// The layer: the next layer's answer to the unchanged request, the 401 challenge, 429 while `peer` (the
// client's address key; empty: unknown, not throttled) has to wait after failed checks, or 503 when no check was
// free within kCheckWait. A check for an address with failed checks on record waits behind every check for one
// without, and one for a trickled header behind every prompt one.
Task<Response> require_basic_auth(std::shared_ptr<Credentials> credentials, RequestView request, NextLayer next,
                                  BlockingPool& blocking, std::string peer = {}, CheckWatch* watch = nullptr);

}  // namespace orvek::web
