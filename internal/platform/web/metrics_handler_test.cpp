/*
 * Runs the metrics handler against fake requests and responses, with no socket. A table of methods
 * and targets checks status, body and headers, and a last request shows that a changed counter
 * appears in the next scrape.
 */
#include "internal/platform/web/metrics_handler.h"

#include <gtest/gtest.h>

#include "internal/platform/http/testing/fake.h"

namespace qx::web {
namespace {

TEST(MetricsHandler, ServesTheExpositionOnlyOnGetMetrics) {
  auto registry = std::make_shared<metrics::MetricSet>();
  registry->counter("x_total", "X.").add(7);
  const http::Handler h = NewMetricsHandler(registry);
  const std::string exposition = "# HELP x_total X.\n# TYPE x_total counter\nx_total 7\n";
  // An empty allow means the header is expected to be absent or empty. The rows show that a query
  // does not affect the match, while a trailing slash makes another path. HEAD expects the full
  // body because the fake response records what the handler sends.
  struct Case {
    std::string method, target;
    int status;
    std::string body, contentType, allow;
  } cases[] = {
      {"GET", "/metrics", 200, exposition, "text/plain; version=0.0.4; charset=utf-8", ""},
      {"GET", "/metrics?name=x", 200, exposition, "text/plain; version=0.0.4; charset=utf-8", ""},
      {"HEAD", "/metrics", 200, exposition, "text/plain; version=0.0.4; charset=utf-8", ""},
      {"POST", "/metrics", 405, "Method Not Allowed\n", "text/plain; charset=utf-8", "GET, HEAD"},
      {"DELETE", "/metrics", 405, "Method Not Allowed\n", "text/plain; charset=utf-8", "GET, HEAD"},
      {"GET", "/metrics/", 404, "404 page not found\n", "text/plain; charset=utf-8", ""},
      {"GET", "/", 404, "404 page not found\n", "text/plain; charset=utf-8", ""},
      {"GET", "/healthz", 404, "404 page not found\n", "text/plain; charset=utf-8", ""},
      {"POST", "/bootstrap/enroll", 404, "404 page not found\n", "text/plain; charset=utf-8", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    http::FakeRequest req(c.method, c.target);
    http::FakeResponse res;
    http::serveFake(h, req, res);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
    EXPECT_EQ(res.header("Content-Type"), c.contentType);
    EXPECT_EQ(res.header("Allow"), c.allow);
    // Holds for the 404 and 405 rows too; scrape() does not set this header itself.
    EXPECT_EQ(res.header("Cache-Control"), "no-store");
  }
  // Each scrape reads the values afresh.
  registry->counter("x_total", "X.").inc();
  http::FakeRequest req("GET", "/metrics");
  http::FakeResponse res;
  http::serveFake(h, req, res);
  // The same name and help reach the existing counter, so 7 plus 1 gives 8 through the handler
  // built earlier.
  EXPECT_EQ(res.body, "# HELP x_total X.\n# TYPE x_total counter\nx_total 8\n");
}

}  // namespace
}  // namespace qx::web
