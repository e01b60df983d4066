// The windows' page as the program gives it: every file of the embedded table, served from the table's own bytes
// with its type, and the headers the web console sends with it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/shell/assets.h"
#include "program/web_parts.h"
#include "web/ui/embedded.h"

namespace orvek::program {
namespace {

using desktop::shell::asset_headers;
using desktop::shell::resolve_asset;

TEST(ProgramPage, TheWindowsShowTheEmbeddedFiles) {
  const desktop::shell::PageFiles page = embedded_page();
  const web::ui::EmbeddedAsset* index = web::ui::find_embedded_asset("index.html");
  ASSERT_TRUE(index);
  // The empty path, the root and "/settings", which names no file, are all expected to yield the
  // index page, so a window can load any of them directly.
  for (const char* path : {"/", "", "/index.html", "/settings"}) {
    const auto a = resolve_asset(page.find, path);
    ASSERT_TRUE(a) << path;
    EXPECT_EQ(a->mime, "text/html") << path;
    // Comparing addresses rather than contents proves that the bytes are not copied on the way.
    EXPECT_EQ(a->bytes.data(), index->content.data()) << path << ": the table's own bytes";
  }
  for (const auto& file : web::ui::embedded_table()) {
    std::string path = "/";
    path += file.path;
    const auto a = resolve_asset(page.find, path);
    ASSERT_TRUE(a) << file.path;
    EXPECT_EQ(a->bytes.data(), file.content.data()) << file.path;
    EXPECT_EQ(a->mime, web::ui::mime_type(file.path)) << file.path;
  }
  // Unlike "/settings", a missing file under "/assets/" must not fall back to the index page.
  EXPECT_FALSE(resolve_asset(page.find, "/assets/x-does-not-exist.js"));
}

TEST(ProgramPage, EveryFileCarriesTheConsolesHeaders) {
  const desktop::shell::PageFiles page = embedded_page();
  struct Case {
    const char* path;
    bool asset_request;
  };
  // The flag says whether the path should count as an asset request. A doubled leading slash and
  // the bare folder "/assets" do; "/assetsx.js" does not, so a plain prefix test on "/assets"
  // would fail here.
  for (const Case& c : {Case{"/", false}, Case{"/index.html", false}, Case{"/settings", false},
                        Case{"/assets/app-1a2b.js", true}, Case{"//assets/app-1a2b.js", true}, Case{"/assets", true},
                        Case{"/assetsx.js", false}}) {
    std::vector<std::string> got, want;
    for (const auto& h : asset_headers(page, c.path)) got.push_back(std::string(h.name) + ": " + std::string(h.value));
    for (const auto& h : web::ui::file_headers(c.asset_request))
      want.push_back(std::string(h.name) + ": " + std::string(h.value));
    // Compares names, values and order, so the windows cannot drift from what the web console
    // sends.
    EXPECT_EQ(got, want) << c.path;
  }
}

}  // namespace
}  // namespace orvek::program
