#pragma once
// HTTP Basic authentication of the web console: every request that passed the guard must carry the console's
// user and a password that verifies against its stored PHC hash. A repeated Authorization value (browsers send
// the same one every time) passes on a comparison with the last accepted one; at most two password checks run
// at once per console, on the blocking pool.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/semaphore.h"
#include "base/task.h"
#include "web/auth/phc.h"
#include "web/http_view.h"

namespace orvek::web {

inline constexpr std::string_view kRealm = "Orvek Receiver";

// Checks a password against a parsed hash; the seam behind which tests gate or count the Argon2 work.
using PasswordVerifier = std::function<bool(std::string_view password, const PhcString& hash)>;

struct Credentials {
  std::string user;
  std::string password_hash;  // parsed again for every check
  AsyncSemaphore check_permits{2};
  PasswordVerifier verifier;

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

// The layer: the next layer's answer to the unchanged request, or the 401 challenge.
Task<Response> require_basic_auth(std::shared_ptr<Credentials> credentials, RequestView request, NextLayer next,
                                  BlockingPool& blocking);

}  // namespace orvek::web
