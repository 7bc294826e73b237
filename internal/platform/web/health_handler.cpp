/*
 * Serves two GET routes: /livez answers a fixed 200, and /readyz turns the state of the given
 * parts into a status and a JSON body. For readiness, ready() walks the parts in order, awaits a
 * probe where one is due, then reads the state. The same router can also carry /metrics, wrapped
 * by serveRouter.
 */
#include "internal/platform/web/health_handler.h"

#include <memory>

#include "internal/platform/web/metrics_handler.h"

namespace qx::web {

namespace {

using boost::asio::awaitable;

// Clears the probe in flight however the probe ends.
struct probeDone {
  health::PartStatus& status;
  // Runs when the scope in ready() ends, so a probe that throws releases its part as well.
  ~probeDone() { status.probed(); }
};

awaitable<void> ready(const std::vector<ReadinessPart>& parts, http::Request& req,
                      http::Response& res) {
  std::string body = "{\"ready\":";
  std::string list;
  bool all = true;
  for (const ReadinessPart& p : parts) {
    // Probes run one after another, so their waiting times add up in one answer.
    if (p.status->needsProbe()) {
      const probeDone done{*p.status};
      co_await p.probe(req.context());
    }
    // Read after the probe, so a fresh outcome counts in this answer. The loop goes on after a
    // part that is down, to list them all; with no parts the answer is 200 and an empty list.
    const bool up = p.status->up();
    all = all && up;
    if (!list.empty()) list += ',';
    // The name goes in without JSON escaping, so it must hold no quote, backslash or control
    // character.
    list += "{\"name\":\"" + p.name + "\",\"up\":" + (up ? "true" : "false") + "}";
  }
  body += all ? "true" : "false";
  body += ",\"parts\":[" + list + "]}\n";
  res.setHeader("Content-Type", "application/json; charset=utf-8");
  res.setHeader("Cache-Control", "no-store");
  co_await res.send(all ? 200 : 503, std::move(body));
}

awaitable<void> live(http::Response& res) {
  res.setHeader("Content-Type", "text/plain; charset=utf-8");
  res.setHeader("Cache-Control", "no-store");
  co_await res.send(200, "ok\n");
}

}  // namespace

void addHealthRoutes(Router& router, std::vector<ReadinessPart> parts) {
  router.handle("GET", "/livez", [](http::Request&, http::Response& res) { return live(res); });
  // ready() keeps a reference to the vector across its awaits; copies of the handler share this
  // one vector.
  router.handle("GET", "/readyz",
                [parts = std::make_shared<const std::vector<ReadinessPart>>(std::move(parts))](
                    http::Request& req, http::Response& res) { return ready(*parts, req, res); });
}

http::Handler NewMetricsHandler(const std::shared_ptr<const metrics::MetricSet>& set,
                                std::vector<ReadinessPart> parts) {
  auto router = std::make_shared<Router>();
  addMetricsRoute(*router, set);
  addHealthRoutes(*router, std::move(parts));
  return serveRouter(std::move(router));
}

}  // namespace qx::web
