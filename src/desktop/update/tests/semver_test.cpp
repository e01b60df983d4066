/*
 * Checks which texts read as versions and how the versions that read are ordered. One ascending
 * list serves both order tests: the first compares each pair with the positions in the list, the
 * second compares the same pairs with npm's semver package. A version added to the list must
 * therefore go in its exact place and be strictly above the one before it.
 */
#include "desktop/update/semver.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "desktop/update/tests/test_kit.h"

namespace orvek::desktop::update {
namespace {

// Each refused text breaks one rule. The major number may reach 18446744073709551615, the largest
// 64-bit value, and one more is refused rather than wrapped. A leading zero is refused in
// "1.2.3-01" but allowed in build metadata.
TEST(VersionText, ReadsOnlySemanticVersions) {
  const struct {
    std::string_view text;
    bool reads;
  } cases[] = {
      {"1.2.3", true},
      {"0.0.0", true},
      {"1.3.0-beta.1", true},
      {"1.0.0-alpha-1.x.0", true},
      {"1.0.0+build.007", true},  // build numbers may lead with zero
      {"1.0.0-rc.1+sha.5114f85", true},
      {"18446744073709551615.0.0", true},
      {"18446744073709551616.0.0", false},
      {"1.2", false},
      {"1.2.3.4", false},
      {"01.2.3", false},
      {"1.2.3-01", false},
      {"1.2.3-", false},
      {"1.2.3-a..b", false},
      {"1.2.3+", false},
      {"1.2.3-a_b", false},
      {"v1.2.3", false},
      {" 1.2.3", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_version(c.text).has_value(), c.reads) << c.text;
  auto v = parse_version("1.3.0-beta.2+x.7");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 1u);
  EXPECT_EQ(v->minor, 3u);
  EXPECT_EQ(v->patch, 0u);
  // Identifiers are split at the dots and stay text, so the number 2 is kept as "2".
  EXPECT_EQ(v->pre, (std::vector<std::string>{"beta", "2"}));
  EXPECT_EQ(v->build, (std::vector<std::string>{"x", "7"}));
}

// Versions in ascending order; neighbours compare below, every pair by the same order as npm's semver.
const std::vector<std::string> kOrdered = {
    "0.9.9",         "1.0.0-0",     "1.0.0-2",      "1.0.0-10",     "1.0.0-alpha",  "1.0.0-alpha.1",
    "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0",
    "1.0.0+1",       "1.0.0+2",     "1.0.0+10",     "1.0.0+a",      "1.0.0+a.1",    "1.1.0",
    "1.2.0-beta.1",  "1.2.0",       "1.3.0-beta.1", "1.3.0-beta.2", "1.3.0",        "1.10.0",
    "2.0.0",         "10.0.0",
};

TEST(VersionOrder, AscendingListIsStrictlyOrdered) {
  for (std::size_t i = 0; i < kOrdered.size(); ++i)
    for (std::size_t j = 0; j < kOrdered.size(); ++j) {
      auto a = parse_version(kOrdered[i]);
      auto b = parse_version(kOrdered[j]);
      ASSERT_TRUE(a && b) << kOrdered[i] << " " << kOrdered[j];
      // Expects exactly -1, 0 or 1, which is stricter than a mere sign. For example "1.0.0-2"
      // stands before "1.0.0-10", so the pair must give -1, although plain text order would put
      // "10" first.
      const int want = i < j ? -1 : (i > j ? 1 : 0);
      EXPECT_EQ(compare_build(*a, *b), want) << kOrdered[i] << " vs " << kOrdered[j];
    }
  // Precedence alone ignores the build metadata.
  EXPECT_EQ(compare_precedence(*parse_version("1.0.0+a"), *parse_version("1.0.0")), 0);
  EXPECT_EQ(compare_build(*parse_version("1.0.0+a"), *parse_version("1.0.0")), 1);
}

// The same pairs through the semver package inside the machine's npm.
TEST(VersionOrder, AgreesWithNpmSemver) {
  const std::filesystem::path semver = "/usr/lib/node_modules/npm/node_modules/semver";
  if (!std::filesystem::exists(semver / "index.js") || !std::filesystem::exists("/usr/bin/node"))
    GTEST_SKIP() << "no npm semver on this machine";
  testing::TempDir dir;
  std::string list;
  for (const std::string& v : kOrdered) list += "\"" + v + "\",";
  // Removes the comma after the last entry; this relies on the list not being empty.
  list.pop_back();
  const std::filesystem::path script = dir.path() / "order.js";
  testing::put(script, "const s = require('" + semver.string() + "'); const v = [" + list +
                           "];\nlet out = [];\nfor (const a of v) for (const b of v) out.push(s.compareBuild(a, b));\n"
                           "console.log(out.join(' '));\n");
  // Errors are captured along with the output, so a warning from node would also make the
  // comparison fail.
  const std::string out = testing::run("/usr/bin/node " + script.string());
  std::string ours;
  // Same nesting as in the script, first operand outside, so the results line up one by one; the
  // final line feed is the one console.log adds.
  for (const std::string& a : kOrdered)
    for (const std::string& b : kOrdered) {
      if (!ours.empty()) ours += ' ';
      ours += std::to_string(compare_build(*parse_version(a), *parse_version(b)));
    }
  EXPECT_EQ(out, ours + "\n");
}

}  // namespace
}  // namespace orvek::desktop::update
