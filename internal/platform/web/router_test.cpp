/*
 * Checks path cleaning by itself, then the router's complete answers through a fake request and
 * response. The second test sends each target through run to the routes of testRouter and compares
 * status, body and headers, so one row ties a routing decision to the reply it produces. Both
 * tests are tables, and a new rule is covered by adding a row.
 */
#include "internal/platform/web/router.h"

#include <gtest/gtest.h>

#include "internal/platform/http/testing/fake.h"

namespace qx::web {
namespace {

using http::FakeRequest;
using http::FakeResponse;

// In "/a/b/../../.." the rebuilt path goes from "/a/b" to "/a" to empty, and the third ".." has
// nothing left to pop, so the root remains. "/healthz/." ends in a dot and loses its trailing
// slash, while "/healthz/./" ends in a slash and keeps one. Only whole segments of one or two dots
// are special, so "..." and "..b" pass through.
TEST(CleanPath, Table) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"", "/"},
      {"/", "/"},
      {"/healthz", "/healthz"},
      {"healthz", "/healthz"},
      {"//healthz", "/healthz"},
      {"/a//b///c", "/a/b/c"},
      {"/healthz/", "/healthz/"},
      {"/healthz//", "/healthz/"},
      {"/./healthz", "/healthz"},
      {"/healthz/.", "/healthz"},
      {"/healthz/./", "/healthz/"},
      {"/a/../healthz", "/healthz"},
      {"/a/b/../../..", "/"},
      {"/../..", "/"},
      {"/a/..", "/"},
      {"/a/../", "/"},
      {"/.../x", "/.../x"},
      {"/a/..b/.c", "/a/..b/.c"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.out) << c.in;
}

// A router with a GET route and a POST route on two paths; each route answers
// with its own name.
Router testRouter() {
  Router r;
  // The coroutine reads name through the closure kept in the route, so the router must outlive a
  // running answer.
  auto named = [](const std::string& name) {
    return [name](http::Request&, http::Response& res) -> boost::asio::awaitable<void> {
      co_await res.send(200, name);
    };
  };
  r.handle("GET", "/thing", named("get-thing"));
  r.handle("POST", "/thing", named("post-thing"));
  r.handle("GET", "/only-get", named("get-only"));
  return r;
}

// The count of sends catches a branch that answers twice or not at all, which comparing status and
// body could miss.
FakeResponse run(const Router& router, std::string method, std::string target) {
  FakeRequest req(std::move(method), std::move(target));
  FakeResponse res;
  http::serveFake([&](http::Request& q, http::Response& s) { return router.serve(q, s); }, req,
                  res);
  EXPECT_EQ(res.sends, 1);
  return res;
}

// "/th%69ng" matches because routes are compared with the decoded path. PUT on "/thing" meets both
// routes and collects GET, HEAD and POST, HEAD being implied by GET. A redirect copies the query
// as it came, so "<x>" stays raw in Location and is escaped only inside the HTML body.
TEST(Router, Replies) {
  struct Case {
    std::string method, target;
    int status;
    std::string body, allow, location, contentType;
  } cases[] = {
      {"GET", "/thing", 200, "get-thing", "", "", ""},
      {"HEAD", "/thing", 200, "get-thing", "", "", ""},
      {"POST", "/thing", 200, "post-thing", "", "", ""},
      {"GET", "/thing?x=1", 200, "get-thing", "", "", ""},
      {"GET", "/th%69ng", 200, "get-thing", "", "", ""},
      {"PUT", "/thing", 405, "Method Not Allowed\n", "GET, HEAD, POST", "",
       "text/plain; charset=utf-8"},
      {"POST", "/only-get", 405, "Method Not Allowed\n", "GET, HEAD", "",
       "text/plain; charset=utf-8"},
      {"HEAD", "/nothing", 404, "404 page not found\n", "", "", "text/plain; charset=utf-8"},
      {"GET", "/", 404, "404 page not found\n", "", "", "text/plain; charset=utf-8"},
      {"GET", "/thing/", 404, "404 page not found\n", "", "", "text/plain; charset=utf-8"},
      {"GET", "/THING", 404, "404 page not found\n", "", "", "text/plain; charset=utf-8"},
      {"GET", "/thing/x", 404, "404 page not found\n", "", "", "text/plain; charset=utf-8"},
      {"GET", "//thing", 307, "<a href=\"/thing\">Temporary Redirect</a>.\n\n", "", "/thing",
       "text/html; charset=utf-8"},
      {"POST", "/a/../thing?x=1&y", 307, "", "", "/thing?x=1&y", ""},
      {"GET", "/./thing?", 307, "<a href=\"/thing\">Temporary Redirect</a>.\n\n", "", "/thing",
       "text/html; charset=utf-8"},
      // The target of a redirect is re-encoded: a decoded "\" or space cannot
      // turn the Location into another host or break the header.
      {"GET", "//%5Cevil.test/?q=<x>", 307,
       "<a href=\"/%5Cevil.test/?q=&lt;x&gt;\">Temporary Redirect</a>.\n\n", "",
       "/%5Cevil.test/?q=<x>", "text/html; charset=utf-8"},
      {"GET", "/a%20b/../c%20d", 307, "<a href=\"/c%20d\">Temporary Redirect</a>.\n\n", "",
       "/c%20d", "text/html; charset=utf-8"},
  };
  const Router router = testRouter();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    FakeResponse res = run(router, c.method, c.target);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
    EXPECT_EQ(res.header("Allow"), c.allow);
    EXPECT_EQ(res.header("Location"), c.location);
    EXPECT_EQ(res.header("Content-Type"), c.contentType);
    // Only the router's own 404 and 405 set this header; redirects and route handlers here do not.
    EXPECT_EQ(res.header("X-Content-Type-Options"),
              c.status == 404 || c.status == 405 ? "nosniff" : "");
  }
}

}  // namespace
}  // namespace qx::web
