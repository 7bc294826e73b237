/*
 * Writes a metric set out as text for GET /metrics and wraps a router in the security headers. The
 * route's handler shares ownership of the set, so scrape() can safely hold a plain reference while
 * it sends.
 */
#include "internal/platform/web/metrics_handler.h"

#include "internal/platform/web/router.h"
#include "internal/platform/web/security_headers.h"

namespace qx::web {

namespace {

boost::asio::awaitable<void> scrape(const metrics::MetricSet& set, http::Response& res) {
  std::string text;
  // Starts at 16 KiB to spare regrowth; a longer exposition still fits.
  text.reserve(16 << 10);
  set.write(text);
  res.setHeader("Content-Type", metrics::kContentType);
  co_await res.send(200, std::move(text));
}

}  // namespace

void addMetricsRoute(Router& router, const std::shared_ptr<const metrics::MetricSet>& set) {
  router.handle("GET", "/metrics",
                [set](http::Request&, http::Response& res) { return scrape(*set, res); });
}

http::Handler serveRouter(std::shared_ptr<const Router> router) {
  // The handler owns the router from here on, through its captured pointer.
  return securityHeaders([router = std::move(router)](http::Request& req, http::Response& res) {
    return router->serve(req, res);
  });
}

http::Handler NewMetricsHandler(const std::shared_ptr<const metrics::MetricSet>& set) {
  auto router = std::make_shared<Router>();
  addMetricsRoute(*router, set);
  return serveRouter(std::move(router));
}

}  // namespace qx::web
