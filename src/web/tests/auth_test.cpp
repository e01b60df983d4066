/*
 * Checks console authentication from the bottom up: strict Base64 and PHC parsing, Argon2 hashing
 * and verifying, the check of one Authorization value, and finally the whole layer in front of a
 * handler. The first tests call the functions directly. The layer tests send requests through a
 * small runtime, mostly with a counting verifier in place of Argon2, so they can tell a response
 * served from the cached header from one that cost a password check. Two kinds of state run
 * through the later tests: the permits, which must be back at two after a check, and the last
 * accepted header text. Some tests need python3 with its argon2 module, or the argon2 program,
 * under /usr/bin.
 */
#include "web/auth/auth.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "base/log.h"
#include "web/auth/password.h"
#include "web/auth/phc.h"
#include "web/tests/run_program.h"

namespace orvek::web {
namespace {

using testing::run_program;

// A full PHC string made from the word "password". The parser test expects exactly these fields
// and the Argon2 test expects this password to match, so a change here must be carried into both.
constexpr const char* kReference =
    "$argon2id$v=19$m=65536,t=2,p=1$c29tZXNhbHQ$CTFhFdXPJO1aFaMaO6Mm5c8y7cJHAph8ArZWb2GRPPc";

// Whole groups of three bytes give four characters; a rest of one or two bytes is filled up with
// "=". For "f" (0x66) the top six bits are 25, "Z", and the last two bits shifted up give 32, "g",
// so the result is "Zg==".
std::string b64(std::string_view text) {
  // Padded standard Base64, written out here so the tests do not lean on the code under test.
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 < size because size() - 2 would wrap around for texts shorter than two bytes.
  for (; i + 2 < text.size(); i += 3) {
    // The casts keep bytes from 0x80 up from being sign-extended where char is signed; the table
    // below encodes a 0xff byte, and its upper bits would spill over the other two.
    const unsigned v = (unsigned char)text[i] << 16 | (unsigned char)text[i + 1] << 8 | (unsigned char)text[i + 2];
    for (int s = 18; s >= 0; s -= 6) out += abc[(v >> s) & 63];
  }
  if (text.size() - i == 1) {
    const unsigned v = (unsigned char)text[i] << 16;
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
    out += "==";
  } else if (text.size() - i == 2) {
    const unsigned v = (unsigned char)text[i] << 16 | (unsigned char)text[i + 1] << 8;
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
    out += abc[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// ---- Base64 and PHC ----

TEST(Base64, Rfc4648VectorsAndStrictness) {
  struct Case {
    const char* text;
    bool padded;
    // nullopt means the text must be refused; an engaged value, even one without characters, is
    // what decoding must return.
    std::optional<std::string> bytes;
  };
  const std::vector<Case> cases = {
      {"", true, ""},           {"Zg==", true, "f"},        {"Zm8=", true, "fo"},
      {"Zm9v", true, "foo"},    {"Zm9vYg==", true, "foob"}, {"Zm9vYmE=", true, "fooba"},
      {"Zm9vYmFy", true, "foobar"},
      {"Zg", true, std::nullopt},        // padding left out
      {"Zg=", true, std::nullopt},       // padding cut short
      {"Zh==", true, std::nullopt},      // leftover bits not zero
      {"Zm9v\n", true, std::nullopt},    // nothing is ignored
      {"Zm9v====", true, std::nullopt},  // more padding than the group needs
      {"Zm-v", true, std::nullopt},      // URL-safe alphabet
      {"Zg", false, "f"},       {"Zg==", false, std::nullopt}, {"Zh", false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = decode_base64(c.text, c.padded);
    // Refused rows end here, since got holds nothing to compare.
    if (!c.bytes) {
      EXPECT_FALSE(got) << c.text;
      continue;
    }
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(std::string(got->begin(), got->end()), *c.bytes) << c.text;
  }
  EXPECT_EQ(b64("Aladdin:open sesame"), "QWxhZGRpbjpvcGVuIHNlc2FtZQ==");  // RFC 7617
}

TEST(Phc, ReadsEveryFieldAndNamesTheFault) {
  auto ref = parse_phc(kReference);
  ASSERT_TRUE(ref) << ref.error();
  EXPECT_EQ(ref->id, "argon2id");
  EXPECT_EQ(ref->version, 19u);
  EXPECT_EQ(ref->params, (std::vector<PhcParam>{{"m", "65536"}, {"t", "2"}, {"p", "1"}}));
  EXPECT_EQ(ref->salt, "c29tZXNhbHQ");
  EXPECT_EQ(ref->hash, "CTFhFdXPJO1aFaMaO6Mm5c8y7cJHAph8ArZWb2GRPPc");

  // Everything after the algorithm name may be left out, and other algorithm names parse too.
  // Parsing judges only the form; whether a string can be used for a check is decided later by
  // verify_argon2.
  for (const char* ok : {"$argon2id", "$argon2id$v=19", "$argon2id$m=1", "$argon2i$c29tZXNhbHQ",
                         "$scrypt$ln=15,r=8,p=1$c2FsdA$aGFzaA", "$argon2id$c29tZXNhbHQ$aGFzaA"})
    EXPECT_TRUE(parse_phc(ok)) << ok;

  struct Bad {
    const char* text;
    const char* fault;
  };
  // Each row pins the text of the fault, which new_credentials repeats inside its own message. A
  // field without "=" is taken for the salt, so "s_lt" is a salt fault. In "aGFzaB" six characters
  // carry 36 bits for four bytes, and the "B" (000001) leaves a non-zero bit among the four spare
  // ones.
  for (auto b : {Bad{"", "先頭が「$」ではありません"}, Bad{"argon2id$v=19", "先頭が「$」ではありません"},
                 Bad{"$", "アルゴリズム名が不正です"}, Bad{"$Argon2id", "アルゴリズム名が不正です"},
                 Bad{"$argon2id$v=x", "バージョンが不正です"}, Bad{"$argon2id$v=019", "バージョンが不正です"},
                 Bad{"$argon2id$m=1,,t=2", "パラメーターが不正です"}, Bad{"$argon2id$M=1", "パラメーターが不正です"},
                 Bad{"$argon2id$m=", "パラメーターが不正です"}, Bad{"$argon2id$m=1,m=2", "パラメーターが重複しています"},
                 Bad{"$argon2id$v=19$$aGFzaA", "ソルトが不正です"}, Bad{"$argon2id$s_lt", "ソルトが不正です"},
                 Bad{"$argon2id$c2FsdA$aGFzaA==", "ハッシュが不正です"}, Bad{"$argon2id$c2FsdA$aGFzaB", "ハッシュが不正です"},
                 Bad{"$argon2id$c2FsdA$aGFzaA$x", "余分なフィールドがあります"}}) {
    auto got = parse_phc(b.text);
    ASSERT_FALSE(got) << b.text;
    EXPECT_EQ(got.error(), b.fault) << b.text;
  }
}

TEST(NewCredentials, RefusesInOrderAndKeepsTheTexts) {
  struct Case {
    const char* user;
    const char* hash;
    const char* error;  // nullptr: accepted
  };
  // In the first row both the user and the hash are bad and the user's fault is reported, which
  // fixes the order of the checks. A colon is refused because Basic credentials split at the first
  // one, so such a user could never log in. The spaces around " admin " are kept, not trimmed, and
  // a scrypt string is accepted here although verify_argon2 refuses it.
  for (auto c : {Case{"", "nonsense", "ユーザー名が空です"}, Case{"a:b", kReference, "ユーザー名に「:」は使えません"},
                 Case{"admin", "nonsense", "パスワードのハッシュを読めません（先頭が「$」ではありません）"},
                 Case{"admin", "$argon2id$v=19$m=1,m=2", "パスワードのハッシュを読めません（パラメーターが重複しています）"},
                 Case{" admin ", kReference, nullptr}, Case{"admin", "$scrypt$ln=15,r=8,p=1$c2FsdA$aGFzaA", nullptr}}) {
    auto got = new_credentials(c.user, c.hash);
    if (c.error) {
      ASSERT_FALSE(got) << c.user;
      EXPECT_EQ(got.error(), c.error);
    } else {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ((*got)->user, c.user);
      EXPECT_EQ((*got)->password_hash, c.hash);
      // Two permits mean at most two password checks at a time for one set of credentials.
      EXPECT_EQ((*got)->check_permits.available(), 2u);
      EXPECT_FALSE((*got)->matches_last_accepted(""));
    }
  }
}

// ---- Argon2 ----

TEST(Argon2, ReferenceStringVerifiesOnlyItsPassword) {
  auto phc = parse_phc(kReference);
  ASSERT_TRUE(phc);
  EXPECT_TRUE(verify_argon2("password", *phc));
  EXPECT_FALSE(verify_argon2("Password", *phc));
  EXPECT_FALSE(verify_argon2("password ", *phc));
}

TEST(Argon2, OtherAlgorithmsAndUnusableParametersNeverVerify) {
  // Every text parses, and the password below is the right one for the reference hash, so the
  // refusal must come from what differs: another algorithm, an unsupported version 18, an extra
  // parameter, a missing hash or salt, a salt of four bytes where Argon2 needs at least eight, or
  // zero passes.
  for (const char* text : {"$scrypt$ln=15,r=8,p=1$c29tZXNhbHQ$CTFhFdXPJO1aFaMaO6Mm5c8y7cJHAph8ArZWb2GRPPc",
                           "$argon2id$v=18$m=65536,t=2,p=1$c29tZXNhbHQ$CTFhFdXPJO1aFaMaO6Mm5c8y7cJHAph8ArZWb2GRPPc",
                           "$argon2id$v=19$m=65536,t=2,p=1,keyid=abc$c29tZXNhbHQ$CTFhFdXPJO1aFaMaO6Mm5c8y7cJHAph8ArZWb2GRPPc",
                           "$argon2id$v=19$m=65536,t=2,p=1$c29tZXNhbHQ", "$argon2id$v=19$m=65536,t=2,p=1",
                           "$argon2id$v=19$m=65536,t=2,p=1$c2FsdA$CTFhFdXPJO1aFaMaO6Mm5c8y7cJHAph8ArZWb2GRPPc",
                           "$argon2id$v=19$m=65536,t=0,p=1$c29tZXNhbHQ$CTFhFdXPJO1aFaMaO6Mm5c8y7cJHAph8ArZWb2GRPPc"}) {
    auto phc = parse_phc(text);
    ASSERT_TRUE(phc) << text;
    EXPECT_FALSE(verify_argon2("password", *phc)) << text;
  }
}

TEST(Argon2, ConsoleHashWithAFixedSaltIsThePinnedString) {
  // Stands in for the random source. It fails unless exactly 16 bytes are asked for, so the test
  // also pins the salt length, and the copy cannot run past the span.
  const RandomFill fixed = [](std::span<std::uint8_t> out) {
    const std::string_view salt = "0123456789abcdef";
    if (out.size() != salt.size()) return false;
    std::copy(salt.begin(), salt.end(), out.begin());
    return true;
  };
  auto got = hash_console_password("password", fixed);
  ASSERT_TRUE(got) << got.error();
  // Pins the cost parameters as well as the hash: 19456 KiB of memory, two passes, one lane. A
  // change of the defaults shows up here.
  EXPECT_EQ(*got,
            "$argon2id$v=19$m=19456,t=2,p=1$MDEyMzQ1Njc4OWFiY2RlZg$0qsHs573+LgGInzYb7sRqlOTBmqY4X6srNEm6ybpJ20");
  EXPECT_TRUE(verify_argon2("password", *parse_phc(*got)));

  // Without random bytes there must be an error and no hash, since a salt that was never filled
  // would be the same each time.
  const RandomFill broken = [](std::span<std::uint8_t>) { return false; };
  EXPECT_EQ(hash_console_password("password", broken), std::unexpected(std::string("argon2 のハッシュを作れません")));
}

TEST(Argon2, FreshSaltsMakeDifferentStringsThatPythonVerifies) {
  auto a = hash_console_password("pässword:1");
  auto b = hash_console_password("pässword:1");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  for (const auto& s : {*a, *b}) {
    // The + 4 steps over "p=1$" itself, leaving salt, "$" and hash. Unpadded Base64 turns 16 salt
    // bytes (128 bits) into 22 characters and 32 hash bytes (256 bits) into 43.
    const auto fields = s.substr(s.rfind("p=1$") + 4);
    EXPECT_EQ(fields.size(), 22u + 1 + 43) << s;
  }
  // The script reads two hashes and the password as three lines. The right password is verified
  // outside the try, so a mismatch there ends Python with an error and a non-zero exit code; only
  // the deliberately wrong password may raise inside it.
  const std::string script =
      "import sys, argon2\n"
      "lines = sys.stdin.read().split('\\n')\n"
      "ph = argon2.PasswordHasher()\n"
      "ok = ph.verify(lines[0], lines[2]) and ph.verify(lines[1], lines[2])\n"
      "try:\n"
      "    ph.verify(lines[0], lines[2] + 'x'); print('accepted a wrong password')\n"
      "except argon2.exceptions.VerifyMismatchError:\n"
      "    print('ok' if ok else 'no')\n";
  // No newline follows the password, because the script splits at newlines and would not notice a
  // stray fourth line. The "ä" also checks that both sides hash the same UTF-8 bytes.
  auto r = run_program({"/usr/bin/python3", "-c", script}, *a + "\n" + *b + "\n" + "pässword:1");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "ok\n");
}

// Options for the argon2 program and the start its encoded output must have, which proves that the
// options took effect before the hash is checked.
struct CliCase {
  std::vector<std::string> flags;
  const char* prefix;
};

TEST(Argon2, StringsOfTheArgon2ProgramVerifyAndFailWithOneByteChanged) {
  // -m is a power of two, so 16 gives m=65536, while -k gives the KiB directly. -v 10 is
  // hexadecimal and appears as v=16, the older Argon2 version, which must verify too. -l 16
  // shortens the hash from 32 to 16 bytes, so the verifier has to take the length from the string.
  const std::vector<CliCase> cases = {
      {{"-id", "-t", "2", "-m", "16", "-p", "1"}, "$argon2id$v=19$m=65536,t=2,p=1$"},
      {{"-i", "-t", "3", "-k", "64", "-p", "1"}, "$argon2i$v=19$m=64,t=3,p=1$"},
      {{"-d", "-t", "1", "-k", "256", "-p", "4"}, "$argon2d$v=19$m=256,t=1,p=4$"},
      {{"-id", "-t", "4", "-k", "32", "-p", "2", "-l", "16"}, "$argon2id$v=19$m=32,t=4,p=2$"},
      {{"-i", "-t", "2", "-k", "128", "-p", "1", "-v", "10"}, "$argon2i$v=16$m=128,t=2,p=1$"},
  };
  for (const auto& c : cases) {
    // The program takes the salt as its first argument and the password from standard input; -e
    // makes it print only the encoded string.
    std::vector<std::string> argv = {"/usr/bin/argon2", "saltsalt12"};
    argv.insert(argv.end(), c.flags.begin(), c.flags.end());
    argv.push_back("-e");
    auto r = run_program(argv, "open sesame");
    ASSERT_EQ(r.exit_code, 0) << c.prefix;
    std::string text = r.out.substr(0, r.out.find('\n'));
    ASSERT_TRUE(text.starts_with(c.prefix)) << text;
    auto phc = parse_phc(text);
    ASSERT_TRUE(phc) << text << ": " << phc.error();
    EXPECT_TRUE(verify_argon2("open sesame", *phc)) << text;
    EXPECT_FALSE(verify_argon2("open sesamE", *phc)) << text;
    // One character of the hash changed (in the middle, so the text stays valid Base64).
    std::string changed = text;
    // Eight from the end lies inside even the 22 characters of a 16-byte hash. The last character
    // would not do: its spare bits must be zero, so a change there could fail in parsing instead
    // of in the comparison.
    char& ch = changed[changed.size() - 8];
    // "A" becomes "B" and anything else becomes "A", so the character differs whatever it was.
    ch = ch == 'A' ? 'B' : 'A';
    auto altered = parse_phc(changed);
    ASSERT_TRUE(altered) << changed;
    EXPECT_FALSE(verify_argon2("open sesame", *altered)) << changed;
  }
}

// ---- the check of one Authorization value ----

class BasicCheck : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite; the hashes are shared through static pointers
  // and only read by the tests, then freed in TearDownTestSuite.
  static void SetUpTestSuite() {
    // One real console hash for the whole table (about 30 ms each check).
    hash_ = new std::string(hash_console_password("open sesame").value());
    colon_hash_ = new std::string(hash_console_password("open:sesame").value());
  }
  static void TearDownTestSuite() {
    delete hash_;
    delete colon_hash_;
  }
  static std::string* hash_;
  static std::string* colon_hash_;
};
std::string* BasicCheck::hash_ = nullptr;
std::string* BasicCheck::colon_hash_ = nullptr;

TEST_F(BasicCheck, TableOfAuthorizationValues) {
  struct Case {
    std::string what, header;
    bool ok;
  };
  const std::string token = b64("Aladdin:open sesame");
  // The scheme is matched in any letter case and must be followed by a space; further spaces
  // before the token and blanks after it are allowed. In the row with leftover bits "Q" (010000)
  // became "R" (010001): a lenient decoder would drop the extra bit and see the right password, so
  // only strict decoding refuses it.
  const std::vector<Case> cases = {
      {"RFC 7617 example", "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==", true},
      {"scheme in small letters", "basic " + token, true},
      {"scheme in mixed letters", "bAsIc " + token, true},
      {"capitals and three spaces", "BASIC   " + token, true},
      {"spaces and a tab after the token", "Basic " + token + " \t", true},
      {"a tab instead of the space", "Basic\t" + token, false},
      {"the scheme alone", "Basic", false},
      {"the scheme and a space", "Basic ", false},
      {"another scheme", "Bearer " + token, false},
      {"a longer scheme word", "Basicx " + token, false},
      {"padding left out", "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ", false},
      {"non-zero leftover bits", "Basic QWxhZGRpbjpvcGVuIHNlc2FtZR==", false},
      {"user in other letter case", "Basic " + b64("aladdin:open sesame"), false},
      {"wrong password", "Basic " + b64("Aladdin:open sesamE"), false},
      {"no colon", "Basic " + b64("Aladdin open sesame"), false},
      {"not UTF-8", "Basic " + b64("Al\xff:open sesame"), false},
      {"user longer than ours", "Basic " + b64("Aladdinx:open sesame"), false},
  };
  auto creds = new_credentials("Aladdin", *hash_);
  ASSERT_TRUE(creds);
  for (const auto& c : cases) {
    // The caller takes the permit and hands it over; the check must give it back whether it
    // accepts or refuses. A permit lost in one row would show in the count right after it.
    auto permit = (*creds)->check_permits.try_acquire();
    ASSERT_TRUE(permit);
    EXPECT_EQ(check_basic_credentials(*creds, c.header, std::move(*permit)), c.ok) << c.what;
    EXPECT_EQ((*creds)->check_permits.available(), 2u) << c.what << ": the permit went back";
    // An accepted header becomes the remembered value in exactly the spelling it was sent, and a
    // refused one must not. The accepted rows come first, so the later rows run while a good value
    // is remembered.
    EXPECT_EQ((*creds)->matches_last_accepted(c.header), c.ok) << c.what;
  }

  // Two colons: the user ends at the first, the password keeps the second.
  auto colon = new_credentials("Aladdin", *colon_hash_);
  ASSERT_TRUE(colon);
  EXPECT_TRUE(check_basic_credentials(*colon, "Basic " + b64("Aladdin:open:sesame"),
                                      *(*colon)->check_permits.try_acquire()));
  // The part before the second colon is not enough, so the rest of the password is not dropped
  // silently.
  EXPECT_FALSE(check_basic_credentials(*colon, "Basic " + b64("Aladdin:open"), *(*colon)->check_permits.try_acquire()));
}

// ---- the layer ----

class BasicLayer : public ::testing::Test {
 protected:
  // Starts a fresh runtime and fresh credentials for each test, so counters, cache, permits and
  // recorded failures begin clean. The hash text only has to parse, because the injected verifier
  // ignores it.
  void SetUp() override {
    TaskRuntime::Config cfg;
    cfg.worker_threads = 1;
    cfg.max_blocking_threads = 4;
    rt = std::move(*TaskRuntime::start(cfg));
    // A verifier that counts the password checks; the password is "right".
    creds = *new_credentials("user", "$argon2id$v=19$m=8,t=1,p=1$c2FsdHNhbHQ$aGFzaGhhc2g",
                             [this](std::string_view password, const PhcString&) {
                               // Counts calls, not successes: a test that sees the number
                               // unchanged knows the answer came without a password check.
                               ++checks;
                               return password == "right";
                             });
  }
  // Sends one request through the layer and waits for its response. A task that fails is recorded
  // as a test failure and yields a default Response, so the caller can still compare.
  Response send(std::vector<HeaderField> headers, std::string method = "GET") {
    RequestView r{std::move(method), "/anything", std::move(headers)};
    auto out = block_on(*rt, require_basic_auth(creds, std::move(r), next(), rt->blocking()));
    EXPECT_TRUE(out);
    return out.value_or(Response{});
  }
  Response with_auth(const std::string& value) { return send({{"Host", "localhost"}, {"Authorization", value}}); }
  // The handler behind the layer. It raises passed only when a request is let through, and puts
  // the method into the body.
  NextLayer next() {
    return [this](RequestView r) -> Task<Response> {
      ++passed;
      co_return Response{200, {}, r.method};
    };
  }
  std::unique_ptr<TaskRuntime> rt;
  std::shared_ptr<Credentials> creds;
  // Atomic because the verifier and the handler run on the runtime's threads while the test body
  // reads the counts.
  std::atomic<int> checks{0};
  std::atomic<int> passed{0};
};

// Compared as a whole, so status, header list and body must all agree; an additional header would
// fail the tests.
const Response kChallenge{401, {{"WWW-Authenticate", "Basic realm=\"Orvek Receiver\""}}, ""};

TEST_F(BasicLayer, EveryRequestWithoutValidCredentialsIsChallenged) {
  // No method is exempt, so an OPTIONS request without credentials is challenged like the rest.
  EXPECT_EQ(send({}, "OPTIONS"), kChallenge);
  EXPECT_EQ(send({{"Authorization", "Basic " + b64("user:wrong")}}), kChallenge);
  EXPECT_EQ(send({{"authorization", "Basic " + b64("user:right") + "\x7f"}}), kChallenge);
  EXPECT_EQ(send({{"Authorization", "Basic " + b64("user:r\xc3\xa9")}}), kChallenge);
  // Two of the four requests ran a check: "user:wrong", and the password with "é", whose bytes are
  // hidden inside a plain ASCII token. The request without a header and the one ending in 0x7f
  // were refused before it.
  EXPECT_EQ(checks.load(), 2) << "values that are not visible ASCII run no check";
  EXPECT_EQ(passed.load(), 0);
  // Only the first Authorization header counts.
  EXPECT_EQ(send({{"Authorization", "Basic " + b64("user:wrong")}, {"Authorization", "Basic " + b64("user:right")}}),
            kChallenge);
  // The reverse order of the request above: the good header comes first, so the unusable second
  // one does no harm.
  EXPECT_EQ(send({{"Authorization", "Basic " + b64("user:right")}, {"Authorization", "x"}}, "POST").status, 200);
}

TEST_F(BasicLayer, RepeatedHeaderSkipsThePasswordCheck) {
  const std::string good = "Basic " + b64("user:right");
  EXPECT_EQ(with_auth(good).status, 200);
  EXPECT_EQ(with_auth(good).status, 200);
  EXPECT_EQ(with_auth(good).status, 200);
  // Three requests cost one check: the first stores its header text and the other two match it.
  EXPECT_EQ(checks.load(), 1);
  EXPECT_EQ(passed.load(), 3);
  EXPECT_EQ(creds->check_permits.available(), 2u);

  // The same credentials written differently run a full check and then become the cached value.
  const std::string other = "basic  " + b64("user:right");
  EXPECT_EQ(with_auth(other).status, 200);
  EXPECT_EQ(with_auth(other).status, 200);
  EXPECT_EQ(checks.load(), 2);
  // The other spelling has replaced this one, so the first header needs a full check again.
  EXPECT_EQ(with_auth(good).status, 200);
  EXPECT_EQ(checks.load(), 3) << "the cache holds one value";
}

TEST_F(BasicLayer, FailedCheckKeepsTheCachedValue) {
  const std::string good = "Basic " + b64("user:right");
  EXPECT_EQ(with_auth(good).status, 200);
  EXPECT_EQ(with_auth("Basic " + b64("user:wrong")), kChallenge);
  // A wrong user name with the right password still costs a password check, which brings the count
  // to 3: the good header, the wrong password and this one.
  EXPECT_EQ(with_auth("Basic " + b64("USER:right")), kChallenge);
  EXPECT_EQ(checks.load(), 3);
  EXPECT_EQ(with_auth(good).status, 200);
  // Still 3, so the two refusals between did not push out the remembered header.
  EXPECT_EQ(checks.load(), 3);
  // Same length, one byte off: not the cached value, so the password is checked (and fails).
  const std::string near = "Basic " + b64("user:rigHt");
  ASSERT_EQ(near.size(), good.size());
  EXPECT_EQ(with_auth(near), kChallenge);
  EXPECT_EQ(checks.load(), 4);
  EXPECT_TRUE(creds->matches_last_accepted(good));
}

// Guessing from one address, on an injected clock: a few failures are free, then every attempt that comes before
// its turn is refused unchecked (429, Retry-After), the turns grow apart up to the longest delay, and another
// address is never held back. A success or a quiet period forgets the address.
TEST_F(BasicLayer, GuessesFromOneAddressWaitLongerAndLongerButNoOtherAddressDoes) {
  auto t = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  // The throttle reads t through this reference, so adding to t moves its clock and the test never
  // really waits.
  creds->guesses.now = [&t] { return t; };
  // Must exist before the first refusal, because the log entries are counted from it further down.
  log::RingSink sink;
  const std::string wrong = "Basic " + b64("user:wrong"), good = "Basic " + b64("user:right");
  auto from = [&](const std::string& peer, const std::string& value) {
    RequestView r{"GET", "/", {{"Authorization", value}}};
    return block_on(*rt, require_basic_auth(creds, std::move(r), next(), rt->blocking(), peer)).value();
  };
  for (std::uint32_t k = 0; k < GuessThrottle::kFreeFailures; ++k) EXPECT_EQ(from("10.0.0.1", wrong), kChallenge);
  // Each free failure reached the verifier, so kFreeFailures is 5.
  EXPECT_EQ(checks.load(), 5);
  // The waits between checks double: 0.5 s, 1 s, 2 s, 4 s, then 8 s at most.
  std::vector<std::chrono::milliseconds> turns;
  // One round measures one wait. It starts with a request that comes too early, then moves the
  // clock in steps of 100 ms until a request is checked; that check fails too and sets the next,
  // longer wait.
  for (int k = 0; k < 7; ++k) {
    const Response early = from("10.0.0.1", wrong);
    ASSERT_EQ(early.status, 429);
    ASSERT_EQ(early.headers.size(), 1u);
    EXPECT_EQ(early.headers[0].name, "Retry-After");
    std::chrono::milliseconds waited{0};
    // Each pass sends another early request. The first round is refused at 0 to 400 ms and checked
    // at 500 ms, so refused attempts do not lengthen the wait; otherwise the exact values below
    // could not come out.
    while (from("10.0.0.1", wrong).status == 429) {
      t += std::chrono::milliseconds(100);
      waited += std::chrono::milliseconds(100);
      // Well above the longest wait of 8 s, so a throttle that never lets go fails the test
      // instead of looping forever.
      ASSERT_LT(waited, std::chrono::seconds(20));
    }
    turns.push_back(waited);
  }
  EXPECT_EQ(turns, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(500), std::chrono::seconds(1),
                                                           std::chrono::seconds(2), std::chrono::seconds(4),
                                                           std::chrono::seconds(8), std::chrono::seconds(8),
                                                           std::chrono::seconds(8)}));
  // Five free failures plus the one check that ends each of the seven rounds.
  EXPECT_EQ(checks.load(), 12) << "no refused attempt reached the password check";
  EXPECT_EQ(sink.texts("orvek_web::auth").size(), 1u) << "the first refusal of the run, once";
  EXPECT_NE(sink.texts("orvek_web::auth").at(0).find("10.0.0.1"), std::string::npos);

  // Held back: even the right password, even the cached one, from that address; at once from another.
  EXPECT_EQ(from("10.0.0.2", good).status, 200);
  // The header was just accepted from the other address and is now remembered, yet it is still
  // refused here, so the throttle must be asked before the cache.
  EXPECT_EQ(from("10.0.0.1", good).status, 429);
  // Its turn: the right password succeeds and forgets the failures.
  t += GuessThrottle::kLongestDelay;
  EXPECT_EQ(from("10.0.0.1", good).status, 200);
  for (std::uint32_t k = 0; k < GuessThrottle::kFreeFailures; ++k) EXPECT_EQ(from("10.0.0.1", wrong), kChallenge);
  // The success above cleared the count: five failures were free again and only the sixth attempt
  // is refused.
  EXPECT_EQ(from("10.0.0.1", wrong).status, 429);
  // A quiet period forgets them too.
  t += GuessThrottle::kQuietPeriod;
  EXPECT_EQ(from("10.0.0.1", wrong), kChallenge);
  // Without an address (no socket behind the request) nothing is throttled.
  for (int k = 0; k < 10; ++k) EXPECT_EQ(from("", wrong), kChallenge);
}

TEST_F(BasicLayer, ClosedPermitsAndThrowingChecksAnswerTheChallenge) {
  // The exception must not escape from the layer or keep the permit: the client gets the ordinary
  // challenge and the count is two again.
  auto throwing = *new_credentials("user", "$argon2id$c2FsdHNhbHQ$aGFzaA", [](std::string_view, const PhcString&) -> bool {
    throw std::runtime_error("verifier broke");
  });
  RequestView r{"GET", "/", {{"Authorization", "Basic " + b64("user:right")}}};
  EXPECT_EQ(block_on(*rt, require_basic_auth(throwing, r, next(), rt->blocking())).value(), kChallenge);
  EXPECT_EQ(throwing->check_permits.available(), 2u);
  // A closed semaphore gives out no permits, so even the right password ends in the challenge,
  // with no check run and the handler not reached.
  creds->check_permits.close();
  EXPECT_EQ(with_auth("Basic " + b64("user:right")), kChallenge);
  EXPECT_EQ(checks.load(), 0);
  EXPECT_EQ(passed.load(), 0);
}

TEST_F(BasicLayer, RealArgon2OnTheBlockingPool) {
  // No verifier is passed, so the default one does a real Argon2 check through the same path as
  // the counting verifier above.
  auto real = *new_credentials("admin", *hash_console_password("s3cret"));
  const std::string good = "Basic " + b64("admin:s3cret");
  RequestView r{"GET", "/", {{"Authorization", good}}};
  EXPECT_EQ(block_on(*rt, require_basic_auth(real, r, next(), rt->blocking())).value().status, 200);
  EXPECT_TRUE(real->matches_last_accepted(good));
  // The layer was given a copy of the request, so r can be changed and sent again. The password is
  // now one character short and must fail although the full one is remembered.
  r.headers[0].value = "Basic " + b64("admin:s3cre");
  EXPECT_EQ(block_on(*rt, require_basic_auth(real, r, next(), rt->blocking())).value(), kChallenge);
}

}  // namespace
}  // namespace orvek::web
