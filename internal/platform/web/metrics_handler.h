// The handler of a metrics listener: GET /metrics answers the metric set's
// exposition in the Prometheus text format; every other path gets the
// router's 404 and every other method its 405 (HEAD is served like GET).
#pragma once

#include <memory>

#include "internal/platform/http/handler.h"
#include "internal/platform/metrics/metric_set.h"
#include "internal/platform/web/router.h"

namespace qx::web {

// securityHeaders around a router with the one route GET /metrics. set
// is written afresh for every scrape.
http::Handler NewMetricsHandler(const std::shared_ptr<const metrics::MetricSet>& set);

// The GET /metrics route alone, for a listener that serves more beside it.
void addMetricsRoute(Router& router, const std::shared_ptr<const metrics::MetricSet>& set);

// securityHeaders around router, which is read-only from now on.
http::Handler serveRouter(std::shared_ptr<const Router> router);

}  // namespace qx::web
