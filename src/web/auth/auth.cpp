#include "web/auth/auth.h"

#include <fmt/format.h>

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

bool check(const Credentials& c, std::string_view header) {
  const auto space = header.find(' ');
  if (space == std::string_view::npos) return false;
  if (!iequals_ascii(header.substr(0, space), "basic")) return false;
  const std::string_view token = trim_white_space(header.substr(space + 1));
  const auto decoded = decode_base64(token, true);
  if (!decoded) return false;
  const std::string_view text(reinterpret_cast<const char*>(decoded->data()), decoded->size());
  if (!valid_utf8(text)) return false;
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

Task<Response> require_basic_auth(std::shared_ptr<Credentials> credentials, RequestView request, NextLayer next,
                                  BlockingPool& blocking) {
  const std::string* header = request.first("Authorization");
  if (!header || !is_visible_ascii(*header)) co_return unauthorized_response();
  if (!credentials->matches_last_accepted(*header)) {
    auto permit = co_await credentials->check_permits.acquire();
    if (!permit) co_return unauthorized_response();
    // Named, not a temporary inside the co_await: GCC 12 destroys such temporaries twice.
    auto job = spawn_blocking(blocking, [c = credentials, h = *header, p = std::move(*permit)]() mutable {
      return check_basic_credentials(std::move(c), std::move(h), std::move(p));
    });
    auto ok = co_await job.join();
    if (!ok || !*ok) co_return unauthorized_response();
  }
  Task<Response> rest = next(std::move(request));
  co_return co_await std::move(rest);
}

}  // namespace orvek::web
