/*
 * Signs a payload with the real minisign program and checks that the key reader and the signature
 * verifier accept its output and refuse altered input. The fixture makes two key pairs and writes
 * the payload to a file; the tests sign that file but verify the same bytes from memory, with a
 * key read from its configured form. Most refusals are matched by their exact text, so rewording
 * an error breaks these tests.
 */
#include "desktop/update/minisign.h"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "desktop/update/tests/test_kit.h"

namespace orvek::desktop::update {
namespace {

using testing::SigningKey;

// Borrows the string's bytes without copying them, so the string must outlive the span.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

class Signatures : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = testing::make_key(dir_.path(), "release");
    other_ = testing::make_key(dir_.path(), "other");
    testing::put(file_, message_);
  }
  // For a key that does not read, records the failure with its reason and gives a default key, so
  // the empty result is not dereferenced.
  PublicKey pub(const SigningKey& k) {
    auto p = read_public_key(k.configured());
    EXPECT_TRUE(p) << p.error();
    return p ? *p : PublicKey{};
  }

  // Must stay above file_, whose initialiser uses its path: members are initialised in order of
  // declaration.
  testing::TempDir dir_;
  SigningKey key_, other_;
  std::filesystem::path file_ = dir_.path() / "payload.bin";
  // The explicit length 16 keeps the NUL and the bytes behind it; without it the text would end
  // after "installer".
  std::string message_ = std::string("installer\0bytes\n", 16) + std::string(5000, 'x');
};

TEST_F(Signatures, MinisignsOwnSignaturesVerifyInBothForms) {
  for (bool legacy : {false, true}) {
    const std::string sig = testing::sign(key_, file_, legacy);
    EXPECT_TRUE(verify_signature(bytes_of(message_), sig, pub(key_))) << legacy;
    // The manifest may carry the signature file Base64-encoded.
    EXPECT_TRUE(verify_signature(bytes_of(message_), testing::base64_of(sig), pub(key_))) << legacy;
  }
}

TEST_F(Signatures, PublicKeyReadsFromFileBase64OrKeyLine) {
  const std::string file = testing::slurp(key_.pub);
  const PublicKey a = pub(key_);
  auto from_file = read_public_key(file);
  ASSERT_TRUE(from_file);
  EXPECT_EQ(from_file->key, a.key);
  // Drops the comment line, leaving the key line as the file has it.
  const std::string line = file.substr(file.find('\n') + 1);
  auto from_line = read_public_key(line);
  ASSERT_TRUE(from_line);
  EXPECT_EQ(from_line->key_id, a.key_id);
  for (std::string_view bad : {"", "not base64!", "dW50cnVzdGVkIGNvbW1lbnQ6IHgKQUFBQQ=="})
    EXPECT_EQ(read_public_key(bad).error(), "The public key could not be decoded") << bad;
}

// A key whose bytes hold a line feed after a few Base64 letters: its key line once read as the Base64 of a file
// whose first line was "EdAB" and was refused (about one key in four thousand).
TEST(PublicKeyLine, AKeyWhoseBytesLookLikeLinesIsReadAsTheKey) {
  // The loop adds 33 bytes, 0x80 to 0xA0, to these nine, giving 42: two of algorithm, eight of key
  // id (bytes 2 to 9, line feed included) and 32 of key.
  std::string raw = "EdAB\nCDEF";
  for (int i = 0; raw.size() < 42; ++i) raw += static_cast<char>(0x80 + i);
  const std::string line = testing::base64_of(raw);
  auto key = read_public_key(line);
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(std::string(key->key_id.begin(), key->key_id.end()), raw.substr(2, 8));
  EXPECT_EQ(std::string(key->key.begin(), key->key.end()), raw.substr(10));
  // And in a key file, with its comment line.
  auto from_file = read_public_key("untrusted comment: minisign public key\n" + line + "\n");
  ASSERT_TRUE(from_file) << from_file.error();
  EXPECT_EQ(from_file->key, key->key);
}

TEST_F(Signatures, RefusalsNameTheirCause) {
  const std::string sig = testing::sign(key_, file_);
  const std::string legacy = testing::sign(key_, file_, true);
  std::string changed = message_;
  // Flips one bit ("t" becomes "u") and keeps the length, so only the content can cause the
  // refusal.
  changed[3] ^= 1;
  EXPECT_EQ(verify_signature(bytes_of(message_), sig, pub(other_)).error(), kKeyMismatchText);
  EXPECT_EQ(verify_signature(bytes_of(changed), sig, pub(key_)).error(), kVerifyFailedText);
  EXPECT_EQ(verify_signature(bytes_of(changed), legacy, pub(key_)).error(), kVerifyFailedText);

  // A trusted comment changed after signing breaks the global signature.
  std::string forged = sig;
  const std::size_t at = forged.find("orvek-test-release");
  ASSERT_NE(at, std::string::npos);
  // Five characters replace five, so the file's layout still reads and the refusal comes from
  // verification, not from decoding.
  forged.replace(at, 5, "evil-");
  EXPECT_EQ(verify_signature(bytes_of(message_), forged, pub(key_)).error(), kVerifyFailedText);

  for (std::string_view bad : {std::string_view(""), std::string_view("untrusted comment: x\nAAAA\n"),
                               std::string_view(sig).substr(0, sig.size() / 2)})
    EXPECT_EQ(verify_signature(bytes_of(message_), bad, pub(key_)).error(), "The signature could not be decoded");
}

}  // namespace
}  // namespace orvek::desktop::update
