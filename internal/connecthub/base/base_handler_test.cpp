/*
 * Drives the base handler and the security wrapper through in-memory requests and compares whole
 * answers: status, exact body and headers. The first two tests send each request through run,
 * which gives it a fresh response, so no header carries over between cases. The last test calls
 * the fake server directly because it needs a response that already holds headers.
 */
#include "internal/connecthub/base/base_handler.h"

#include <gtest/gtest.h>

#include "internal/platform/http/testing/fake.h"
#include "internal/platform/web/security_headers.h"

namespace qx::server {
namespace {

using http::FakeRequest;
using http::FakeResponse;

FakeResponse run(const http::Handler& h, std::string method, std::string target) {
  FakeRequest req(std::move(method), std::move(target));
  FakeResponse res;
  http::serveFake(h, req, res);
  return res;
}

TEST(BaseHandler, Routes) {
  // The table below pins the matching rules: a query does not affect the match, HEAD gets the GET
  // answer with its body still visible in the fake, and a trailing slash or other letter case is a
  // 404. A doubled slash is redirected to the cleaned path instead.
  const http::Handler h = NewHandler(Build{"v1.2.3", "abc123", "linux", "amd64"});
  struct Case {
    std::string method, target;
    int status;
    std::string body, contentType;
  } cases[] = {
      {"GET", "/healthz", 200, "{\"status\":\"ok\"}\n", "application/json; charset=utf-8"},
      {"GET", "/healthz?probe=1", 200, "{\"status\":\"ok\"}\n", "application/json; charset=utf-8"},
      {"HEAD", "/readyz", 200, "{\"status\":\"ready\"}\n", "application/json; charset=utf-8"},
      {"GET", "/readyz", 200, "{\"status\":\"ready\"}\n", "application/json; charset=utf-8"},
      {"GET", "/api/v1/system", 200,
       "{\"service\":\"quorix-connect-hub\",\"build\":{\"version\":\"v1.2.3\",\"commit\":"
       "\"abc123\","
       "\"goos\":\"linux\",\"goarch\":\"amd64\"}}\n",
       "application/json; charset=utf-8"},
      {"POST", "/healthz", 405, "Method Not Allowed\n", "text/plain; charset=utf-8"},
      {"GET", "/healthz/", 404, "404 page not found\n", "text/plain; charset=utf-8"},
      {"GET", "/HEALTHZ", 404, "404 page not found\n", "text/plain; charset=utf-8"},
      {"GET", "/api/v1/system/x", 404, "404 page not found\n", "text/plain; charset=utf-8"},
      {"GET", "/", 404, "404 page not found\n", "text/plain; charset=utf-8"},
      {"POST", "/bootstrap/enroll", 404, "404 page not found\n", "text/plain; charset=utf-8"},
      {"GET", "//healthz", 307, "<a href=\"/healthz\">Temporary Redirect</a>.\n\n",
       "text/html; charset=utf-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    FakeResponse res = run(h, c.method, c.target);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
    EXPECT_EQ(res.header("Content-Type"), c.contentType);
    // Every answer passes the wrapper.
    EXPECT_EQ(res.header("Cache-Control"), "no-store");
    EXPECT_EQ(res.header("X-Content-Type-Options"), "nosniff");
    // Allow belongs to the 405 answer alone; elsewhere the empty string stands for an absent
    // header.
    EXPECT_EQ(res.header("Allow"), c.status == 405 ? "GET, HEAD" : "");
  }
}

TEST(BaseHandler, BuildIsCopiedAtConstruction) {
  // Only the first two fields are given, so goos and goarch in the expected body come from Build's
  // defaults.
  Build b{"v1", "c1"};
  const http::Handler h = NewHandler(b);
  b.Version = "changed";
  EXPECT_EQ(run(h, "GET", "/api/v1/system").body,
            "{\"service\":\"quorix-connect-hub\",\"build\":{\"version\":\"v1\",\"commit\":\"c1\","
            "\"goos\":\"linux\","
            "\"goarch\":\"amd64\"}}\n");
}

TEST(SecurityHeaders, SetBeforeTheWrappedHandlerWithReplaceSemantics) {
  std::string seen;
  const http::Handler h = web::securityHeaders(
      [&](http::Request&, http::Response& res) -> boost::asio::awaitable<void> {
        // Read before the handler sets its own value, so "no-store" here proves the wrapper acted
        // first.
        seen = std::string(res.header("Cache-Control"));
        res.setHeader("Cache-Control", "max-age=5");  // the handler may still override
        co_await res.send(204, "");
      });
  FakeRequest req("GET", "/x");
  FakeResponse res;
  // The lower-case name checks that replacing a header ignores letter case.
  res.setHeader("cache-control", "public");
  res.setHeader("X-Content-Type-Options", "other");
  http::serveFake(h, req, res);
  EXPECT_EQ(seen, "no-store");
  EXPECT_EQ(res.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(res.header("Cache-Control"), "max-age=5");
  // Counts both spellings: a wrapper that appended instead of replacing would leave two entries,
  // which a lookup by name alone could miss.
  int count = 0;
  for (const auto& [k, v] : res.headers)
    count += (k == "X-Content-Type-Options" || k == "x-content-type-options");
  EXPECT_EQ(count, 1);
}

}  // namespace
}  // namespace qx::server
