/*
 * Checks two generated tables, a small fixture with known names and the program's own, against the
 * folders they were built from. Digests are worked out twice, by the sha256sum command on the disk
 * files and by libsodium on the embedded bytes, and both must equal the stored one. The lookup and
 * MIME tests run lists of cases, including near misses. The last test reads asset names out of
 * index.html and looks each of them up in the program's table.
 */
#include <sodium.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/build_paths.h"
#include "web/ui/embedded.h"

namespace orvek::web::ui {
// Declared here because embedded.h offers only the program's table.
std::span<const EmbeddedAsset> fixture_table();
}

namespace {

using namespace orvek::web::ui;
namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
  // Binary mode rules out newline translation, so the string can be compared with the embedded
  // content byte for byte.
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  // Two digits for each byte, zero-padded: 10 becomes "0a". Without the padding the text would not
  // line up with sha256sum's 64 digits.
  for (std::uint8_t b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  std::array<std::uint8_t, crypto_hash_sha256_BYTES> d{};
  crypto_hash_sha256(d.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return hex(d);
}

// Every regular file below `dir` with its digest as Debian's sha256sum prints it, keyed by the relative path.
std::map<std::string, std::string> sha256sum_of(const fs::path& dir) {
  std::map<std::string, std::string> out;
  // Changing into the folder first makes the printed names relative, like the table's paths. NUL
  // separators keep names with spaces whole, and -r keeps sha256sum from running when there are no
  // files.
  const std::string cmd = fmt::format("cd '{}' && find . -type f -print0 | xargs -0 -r sha256sum", dir.string());
  FILE* p = popen(cmd.c_str(), "r");
  // A failed start gives an empty map, which the callers' comparisons with a non-empty table then
  // report.
  if (!p) return out;
  char line[4096];
  while (std::fgets(line, sizeof line, p)) {
    std::string s(line);
    // The newline would otherwise end up in the key. What remains has 64 digits, two spaces and
    // "./" before the path, 68 characters in all, so a shorter line holds no path.
    if (!s.empty() && s.back() == '\n') s.pop_back();
    // "<64 hex>  ./<path>"
    if (s.size() > 68) out[s.substr(68)] = s.substr(0, 64);
  }
  pclose(p);
  return out;
}

std::vector<std::string> paths_of(std::span<const EmbeddedAsset> table) {
  std::vector<std::string> out;
  for (const auto& e : table) out.emplace_back(e.path);
  return out;
}

TEST(EmbeddedTable, FixtureEntriesAreInByteOrderWithTheirBytesAndDigests) {
  const auto table = fixture_table();
  // Byte order, not a locale's: capitals before small letters, "-" before "/", UTF-8 after ASCII.
  EXPECT_THAT(paths_of(table),
              ::testing::ElementsAre("LICENSE", "assets-map.json", "assets/Zeta-9f.js", "assets/blob.bin",
                                     "assets/empty.txt", "assets/index-Ab12.js", "assets/index-Cd34.css",
                                     "index.html", "notes/\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.txt"));
  const auto sums = sha256sum_of(orvek::build_paths::ui_fixture_dir);
  // The loop below walks only the table; equal counts are what reveal a file on disk that was not
  // embedded.
  ASSERT_EQ(sums.size(), table.size());
  for (const auto& e : table) {
    const std::string disk = read_file(fs::path(orvek::build_paths::ui_fixture_dir) / std::string(e.path));
    EXPECT_EQ(e.content, disk) << e.path;
    EXPECT_EQ(hex(e.digest), sums.at(std::string(e.path))) << e.path;
    EXPECT_EQ(hex(e.digest), sha256_hex(e.content)) << e.path;
    // Has to stop the test when there is no value, since the next line dereferences it.
    ASSERT_TRUE(e.last_modified) << e.path;
    EXPECT_GT(*e.last_modified, 1'600'000'000) << e.path;  // a time in seconds, not a count or zero
    EXPECT_EQ(e.created, e.last_modified) << e.path;
  }
  const EmbeddedAsset* blob = find_embedded_asset(table, "assets/blob.bin");
  ASSERT_TRUE(blob);
  // The explicit length is needed because a view made from the bare literal would end at the NUL,
  // after one byte.
  EXPECT_EQ(blob->content, std::string_view("a\0b\xFF\r\n", 6));  // bytes as they are, NUL included
  const EmbeddedAsset* empty = find_embedded_asset(table, "assets/empty.txt");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->content.empty());
}

TEST(EmbeddedTable, LookupIsExactAfterBackslashesBecomeSlashes) {
  const auto table = fixture_table();
  struct Case {
    std::string_view path;
    const char* found;  // nullptr: nothing
  };
  // The misses end the search in different places: "zzz" runs past the last entry, "" stops at the
  // first, and "assets" stops at "assets-map.json", which it is only a prefix of. The last case
  // has a length of 11 to include the NUL after the ten letters of "index.html", so a comparison
  // that stopped at NUL would wrongly match.
  for (const Case& c : {Case{"index.html", "index.html"}, Case{"assets/index-Ab12.js", "assets/index-Ab12.js"},
                        Case{"assets\\index-Ab12.js", "assets/index-Ab12.js"}, Case{"LICENSE", "LICENSE"},
                        Case{"notes\\\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.txt", "notes/\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.txt"},
                        Case{"/index.html", nullptr}, Case{"INDEX.HTML", nullptr}, Case{"index.htm", nullptr},
                        Case{"index.html ", nullptr}, Case{"assets", nullptr}, Case{"assets/", nullptr},
                        Case{"", nullptr}, Case{"license", nullptr}, Case{"zzz", nullptr},
                        Case{std::string_view("index.html\0", 11), nullptr}}) {
    const EmbeddedAsset* e = find_embedded_asset(table, c.path);
    if (!c.found) {
      EXPECT_FALSE(e) << c.path;
    } else {
      ASSERT_TRUE(e) << c.path;
      EXPECT_EQ(e->path, c.found);
    }
  }
  EXPECT_FALSE(find_embedded_asset(std::span<const EmbeddedAsset>{}, "index.html"));
}

TEST(MimeTypes, ByExtensionWhateverTheCase) {
  for (const auto& [path, type] : std::vector<std::pair<std::string_view, std::string_view>>{
           {"index.html", "text/html"},
           {"assets/index-Ab12.js", "text/javascript"},
           {"assets/index-Cd34.css", "text/css"},
           {"assets/App.JS", "text/javascript"},
           {"a/b.svg", "image/svg+xml"},
           {"f.woff2", "font/woff2"},
           {"x.json", "application/json"},
           {"favicon.ico", "image/x-icon"},
           {"LICENSE", "application/octet-stream"},
           {"assets.d/noext", "application/octet-stream"},  // a dot in a folder name is no extension
           {"trailing.", "application/octet-stream"},
           {"weird.xyz", "application/octet-stream"},
           {"", "application/octet-stream"},
       })
    EXPECT_EQ(mime_type(path), type) << path;
}

// The program's own table: whatever folder the build embedded (the built front end, or the placeholder).
TEST(ProgramTable, HoldsEveryFileOfTheBuiltFolderSortedWithSha256sumDigests) {
  const auto table = embedded_table();
  ASSERT_FALSE(table.empty());
  // Strictly less, so a duplicate path fails as well as a misplaced one.
  for (std::size_t i = 1; i < table.size(); ++i)
    EXPECT_LT(table[i - 1].path, table[i].path) << "out of byte order at " << table[i].path;
  const auto sums = sha256sum_of(orvek::build_paths::ui_dir);
  std::set<std::string> on_disk;
  for (const auto& [path, sum] : sums) on_disk.insert(path);
  const auto paths = paths_of(table);
  // Comparing whole sets catches both a file that was not embedded and an entry with no file
  // behind it.
  EXPECT_EQ(std::set<std::string>(paths.begin(), paths.end()), on_disk);
  for (const auto& e : table) {
    const auto it = sums.find(std::string(e.path));
    // The set comparison above has already reported such a path; skipping it avoids dereferencing
    // the end iterator.
    if (it == sums.end()) continue;
    EXPECT_EQ(hex(e.digest), it->second) << e.path;
    EXPECT_EQ(sha256_hex(e.content), it->second) << e.path;
    // Compares addresses, so the lookup must return this very entry and not merely one with equal
    // content.
    EXPECT_EQ(find_embedded_asset(e.path), &e);
  }
}

// The "/assets/…" names that a host document loads (src, href, and url(…) in inline styles).
std::vector<std::string> asset_refs(std::string_view html) {
  std::vector<std::string> out;
  constexpr std::string_view kStart = "/assets/";
  for (std::size_t at = html.find(kStart); at != std::string_view::npos; at = html.find(kStart, at + 1)) {
    if (at == 0 || std::string_view("\"'(").find(html[at - 1]) == std::string_view::npos) continue;
    // "?" and "#" end the name too, so "/assets/a.js?v=1" gives "assets/a.js".
    const std::size_t end = html.find_first_of("\"'()?# \t\r\n", at);
    // Starting at `at + 1` drops the leading slash, as table paths have none. With `at` 5 and
    // `end` 17, the 11 characters from 6 on are taken. If no end mark follows, npos as the count
    // takes the rest.
    out.emplace_back(html.substr(at + 1, end == std::string_view::npos ? end : end - at - 1));
  }
  return out;
}

TEST(ProgramTable, IndexNamesOnlyEmbeddedAssets) {
  const EmbeddedAsset* fixture_index = find_embedded_asset(fixture_table(), "index.html");
  ASSERT_TRUE(fixture_index);
  // Shows on a known page that asset_refs does find names; otherwise the loop over `refs` below
  // could pass merely by having nothing to check.
  EXPECT_THAT(asset_refs(fixture_index->content),
              ::testing::ElementsAre("assets/index-Ab12.js", "assets/index-Cd34.css"));

  const EmbeddedAsset* index = find_embedded_asset("index.html");
  ASSERT_TRUE(index);
  EXPECT_THAT(std::string(index->content), ::testing::HasSubstr("<title>Orvekタイプ列車無線受信</title>"));
  const auto refs = asset_refs(index->content);
  for (const auto& r : refs) EXPECT_TRUE(find_embedded_asset(r)) << "index.html names /" << r;
  // A built front end loads at least its script and its style sheet from assets/; the placeholder names none.
  bool built = false;
  // The table itself tells which kind of front end was embedded, so the test holds for either
  // without a build setting.
  for (const auto& e : embedded_table()) built = built || e.path.starts_with("assets/");
  if (built) {
    EXPECT_GE(refs.size(), 2U);
  }
}

}  // namespace
