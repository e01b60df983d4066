/*
 * Tests how a method and a path become a response carrying an embedded file, the host page or a
 * bodiless refusal. Most cases call serve_ui_from with a table of their own choosing, so the
 * outcome depends on nothing but the arguments. The last test goes through the serve_ui coroutine
 * on a running task runtime, where a full request target comes in and the program's own table is
 * used. Small helpers read headers and body the same way for every case.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "web/ui/serve_ui.h"

namespace orvek::web::ui {
// Expected bytes are looked up in this table by file name, so the cases below hold no file
// contents.
std::span<const EmbeddedAsset> fixture_table();
}

namespace {

using namespace orvek::web;

std::optional<std::string> header(const Response& r, std::string_view name) {
  // The first match wins, so a repeated header goes unnoticed here; the served-file test counts
  // the headers as well.
  for (const auto& h : r.headers)
    if (iequals_ascii(h.name, name)) return h.value;
  return std::nullopt;
}

// The test is on the pointer, not the length, so an empty file with a non-null pointer still
// counts as a fixed body. The result is a view: the response must outlive it when the text lies in
// its own body.
std::string_view body(const Response& r) { return r.fixed_body.data() ? r.fixed_body : std::string_view(r.body); }

constexpr const char* kImmutable = "public, max-age=31536000, immutable";

struct Served {
  const char* method;
  const char* path;
  const char* file;   // the table entry whose bytes are the body
  const char* type;
  const char* cache;
};

TEST(ServeUi, FilesAndThePageForEveryOtherAddress) {
  const auto table = ui::fixture_table();
  // An unknown path gets index.html with status 200, which lets the page handle its own addresses.
  // Extra leading slashes don't matter: "//assets/index-Ab12.js" finds the same file as with one.
  // Files under assets/ may be cached for 31536000 seconds, or 365 days; the rest must be
  // revalidated.
  for (const Served& c : {
           Served{"GET", "/", "index.html", "text/html", "no-cache"},
           Served{"HEAD", "/", "index.html", "text/html", "no-cache"},
           Served{"GET", "/index.html", "index.html", "text/html", "no-cache"},
           Served{"GET", "/settings", "index.html", "text/html", "no-cache"},
           Served{"GET", "/no/such/page", "index.html", "text/html", "no-cache"},
           Served{"GET", "/assetsx/a.js", "index.html", "text/html", "no-cache"},  // not the assets folder
           Served{"GET", "/assets-map.json", "assets-map.json", "application/json", "no-cache"},
           Served{"GET", "/assets/index-Ab12.js", "assets/index-Ab12.js", "text/javascript", kImmutable},
           Served{"HEAD", "/assets/index-Cd34.css", "assets/index-Cd34.css", "text/css", kImmutable},
           Served{"GET", "//assets/index-Ab12.js", "assets/index-Ab12.js", "text/javascript", kImmutable},
           Served{"GET", "///assets/Zeta-9f.js", "assets/Zeta-9f.js", "text/javascript", kImmutable},
           Served{"GET", "/assets/blob.bin", "assets/blob.bin", "application/octet-stream", kImmutable},
           Served{"GET", "/assets/empty.txt", "assets/empty.txt", "text/plain", kImmutable},
           Served{"GET", "/LICENSE", "LICENSE", "application/octet-stream", "no-cache"},
       }) {
    const Response r = serve_ui_from(table, c.method, c.path);
    const std::string what = std::string(c.method) + " " + c.path;
    ASSERT_EQ(r.status, 200) << what;
    const ui::EmbeddedAsset* f = ui::find_embedded_asset(table, c.file);
    ASSERT_TRUE(f);
    // HEAD cases are held to this too: at this level HEAD carries the same body as GET.
    EXPECT_EQ(body(r), f->content) << what;
    // Equal pointers mean the response refers to the table's storage, which must therefore outlive
    // it.
    EXPECT_EQ(body(r).data(), f->content.data()) << what << ": the stored bytes, not a copy";
    EXPECT_EQ(header(r, "Content-Type"), c.type) << what;
    EXPECT_EQ(header(r, "Cache-Control"), c.cache) << what;
    EXPECT_EQ(header(r, "X-Frame-Options"), "DENY") << what;
    EXPECT_EQ(header(r, "Content-Security-Policy"), "frame-ancestors 'none'") << what;
    // Exactly the four headers checked above, so adding one to served files means changing this
    // count.
    EXPECT_EQ(r.headers.size(), 4U) << what;
  }
}

TEST(ServeUi, RefusalsHaveNoBodyAndNoneOfTheFileHeaders) {
  const auto table = ui::fixture_table();
  struct Refused {
    const char* method;
    const char* path;
    int status;
  };
  // POST gives 404 on "/api/x" but 405 on "/", so the API check takes precedence over the method
  // check. A missing name under /assets gets no host page, unlike other unknown paths. Paths with
  // "..", a backslash or these percent escapes must be refused outright, or the fallback would
  // answer them with 200.
  for (const Refused& c : {
           Refused{"GET", "/api", 404},
           Refused{"GET", "/api/", 404},
           Refused{"GET", "/api/x", 404},
           Refused{"POST", "/api/x", 404},  // an API path, whatever the method
           Refused{"DELETE", "/api", 404},
           Refused{"POST", "/", 405},
           Refused{"PUT", "/assets/index-Ab12.js", 405},
           Refused{"OPTIONS", "/index.html", 405},
           Refused{"get", "/", 405},  // methods are case-sensitive
           Refused{"GET", "/assets/missing.js", 404},
           Refused{"GET", "/assets", 404},
           Refused{"GET", "/assets/", 404},
           Refused{"GET", "//assets/missing.js", 404},
           Refused{"GET", "/../index.html", 404},
           Refused{"GET", "/assets/../index.html", 404},
           Refused{"GET", "/a..b", 404},  // ".." anywhere
           Refused{"GET", "/%69ndex.html", 404},  // names index.html once decoded
           Refused{"GET", "/assets/index-Ab12.js%00", 404},
           Refused{"GET", "/assets\\index-Ab12.js", 404},
           Refused{"GET", "\\index.html", 404},
       }) {
    const Response r = serve_ui_from(table, c.method, c.path);
    const std::string what = std::string(c.method) + " " + c.path;
    EXPECT_EQ(r.status, c.status) << what;
    EXPECT_TRUE(body(r).empty()) << what;
    for (const char* h : {"Content-Type", "Cache-Control", "X-Frame-Options", "Content-Security-Policy"})
      EXPECT_FALSE(header(r, h)) << what << " has " << h;
    // Comparing optionals checks both ways: a 405 must list the methods, and a 404 must not have
    // the header at all.
    EXPECT_EQ(header(r, "Allow"), c.status == 405 ? std::optional<std::string>("GET, HEAD") : std::nullopt) << what;
  }
}

TEST(ServeUi, WithoutAHostDocumentOnlyFilesAreServed) {
  static constexpr ui::EmbeddedAsset kOnlyScript[] = {
      {"assets/app.js", std::nullopt, std::nullopt, {}, "let a;"},
  };
  // The fallback needs index.html in the table; without it an unknown path is a plain 404, as is
  // any request to the empty table below.
  EXPECT_EQ(serve_ui_from(kOnlyScript, "GET", "/").status, 404);
  EXPECT_EQ(serve_ui_from(kOnlyScript, "GET", "/some/page").status, 404);
  EXPECT_EQ(serve_ui_from(kOnlyScript, "GET", "/assets/app.js").status, 200);
  EXPECT_EQ(serve_ui_from({}, "GET", "/").status, 404);
}

TEST(ServeUi, TheRouteReadsOnlyThePathOfTheTarget) {
  // The coroutine form on the program's own table: the query is not part of the name.
  auto rt = orvek::TaskRuntime::start({});
  ASSERT_TRUE(rt);
  // The request is moved into the coroutine, so it owns the target while it runs. A failed run
  // becomes status 0, which fails the check for 200 instead of dereferencing an empty result.
  auto answer = [&](std::string target) {
    RequestView r{"GET", std::move(target), {{"Host", "127.0.0.1"}}};
    auto out = orvek::block_on(**rt, serve_ui(nullptr, std::move(r)));
    return out ? *out : Response{0, {}, {}};
  };
  const ui::EmbeddedAsset* index = ui::find_embedded_asset("index.html");
  ASSERT_TRUE(index);
  // The last target has the path "/deep/page" and gets the page; the "/assets/x" in its query must
  // not turn it into a missing asset.
  for (const char* target : {"/", "/?x=1", "/index.html?v=2#frag", "/deep/page?a=/assets/x"}) {
    const Response r = answer(target);
    EXPECT_EQ(r.status, 200) << target;
    EXPECT_EQ(body(r), index->content) << target;
  }
}

}  // namespace
