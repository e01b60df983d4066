// console-passwd [--verify PHC]: the web console's password hash of the password on standard input, or the check
// of that password against a stored hash.

#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

#include "tool_args.h"
#include "web/auth/password.h"
#include "web/auth/phc.h"

namespace {

constexpr const char* kUsage =
    "usage: console-passwd [--verify PHC]\n"
    "  Reads a password from standard input (one line break at its end is not part of it) and prints the\n"
    "  PHC string the web console stores for it: Argon2id, v=19, m=19456, t=2, p=1, a fresh 16-byte salt.\n"
    "  --verify PHC  checks the password against PHC instead: exit 0 when it matches, 1 otherwise.\n";

constexpr orvek::tools::OptionSpec kOptions[] = {{"--verify", true}};
// More than any password anyone types; keeps a stray file on standard input from being read whole.
constexpr std::size_t kMaxPassword = 4096;

int run(const orvek::tools::Args& args) {
  std::string password;
  char buf[512];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, stdin)) > 0;) {
    password.append(buf, n);
    if (password.size() > kMaxPassword + 2)
      return orvek::tools::failure("console-passwd", "the password is longer than 4096 bytes");
  }
  if (password.ends_with("\r\n"))
    password.resize(password.size() - 2);
  else if (password.ends_with('\n'))
    password.pop_back();
  if (password.size() > kMaxPassword)
    return orvek::tools::failure("console-passwd", "the password is longer than 4096 bytes");

  if (auto stored = args.value("--verify")) {
    auto phc = orvek::web::parse_phc(*stored);
    if (!phc) return orvek::tools::failure("console-passwd", "パスワードのハッシュを読めません（" + phc.error() + "）");
    if (!orvek::web::verify_argon2(password, *phc))
      return orvek::tools::failure("console-passwd", "the password does not match");
    return orvek::tools::kExitOk;
  }
  // The console refuses an empty password, so no hash of one is made here either.
  if (password.empty()) return orvek::tools::failure("console-passwd", "パスワードが空です");
  auto hash = orvek::web::hash_console_password(password);
  if (!hash) return orvek::tools::failure("console-passwd", hash.error());
  std::printf("%s\n", hash->c_str());
  return orvek::tools::kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  return orvek::tools::run_tool("console-passwd", kUsage, argc, argv, kOptions, 0, 0, run);
}
