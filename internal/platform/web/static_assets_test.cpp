/*
 * Runs the static file handler against three small files and checks what a browser would depend
 * on: status, body, type, caching and the protective headers. Each row goes through get, which
 * builds a new handler, so no row can affect another.
 */
#include "internal/platform/web/static_assets.h"

#include <gtest/gtest.h>

#include "internal/platform/http/testing/fake.h"

namespace qx::web {
namespace {

// Static storage, as the handler keeps views of these entries and not copies.
constexpr StaticAsset kFiles[] = {
    {"/index.html", "<!doctype html><title>app</title>"},
    {"/assets/app-0123456789abcdef.js", "console.log(1)"},
    {"/assets/app-fedcba9876543210.css", "body{}"},
};

// The temporary handler lives until serveFake returns, which is long enough for the coroutine that
// reads its captured span.
http::FakeResponse get(std::string method, std::string target) {
  http::FakeRequest req(std::move(method), std::move(target));
  http::FakeResponse res;
  http::serveFake(staticAssets(kFiles), req, res);
  EXPECT_EQ(res.sends, 1);
  return res;
}

// The query strings in two targets show that lookup uses the path alone: "?v=1" still finds the
// stylesheet.
TEST(StaticAssets, ServesFilesPagesAndRefusals) {
  struct Case {
    const char *method, *target;
    int status;
    std::string_view body, type, cache;
  } cases[] = {
      // A hashed file is cached for good.
      {"GET", "/assets/app-0123456789abcdef.js", 200, "console.log(1)",
       "text/javascript; charset=utf-8", "public, max-age=31536000, immutable"},
      {"GET", "/assets/app-fedcba9876543210.css?v=1", 200, "body{}", "text/css; charset=utf-8",
       "public, max-age=31536000, immutable"},
      // Every page of the application is the index, never cached.
      {"GET", "/", 200, "<!doctype html><title>app</title>", "text/html; charset=utf-8",
       "no-store"},
      {"GET", "/devices/dev-1?range=24h", 200, "<!doctype html><title>app</title>",
       "text/html; charset=utf-8", "no-store"},
      {"HEAD", "/incidents", 200, "", "text/html; charset=utf-8", "no-store"},
      // An unknown file is not the index: a stale page would load HTML as a script.
      {"GET", "/assets/app-0000000000000000.js", 404, "404 page not found\n",
       "text/plain; charset=utf-8", "no-store"},
      {"POST", "/", 405, "Method Not Allowed\n", "text/plain; charset=utf-8", "no-store"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    http::FakeResponse res = get(c.method, c.target);
    EXPECT_EQ(res.status, c.status);
    // The handler passes the index's bytes to send for HEAD as it does for GET, so the empty body
    // in that row is not an expectation.
    if (std::string_view(c.method) != "HEAD") {
      EXPECT_EQ(res.body, c.body);
    }
    EXPECT_EQ(res.header("Content-Type"), c.type);
    EXPECT_EQ(res.header("Cache-Control"), c.cache);
    // Checked for the 404 and 405 rows as well, because these headers are set before any branch is
    // taken.
    EXPECT_EQ(res.header("Content-Security-Policy"), kContentSecurityPolicy);
    EXPECT_EQ(res.header("X-Content-Type-Options"), "nosniff");
  }
}

}  // namespace
}  // namespace qx::web
