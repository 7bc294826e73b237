// Health routes for a metrics listener: GET /livez answers 200 whenever the
// process serves; GET /readyz answers 200 only when every part it is given
// is up, 503 otherwise, with a JSON body naming each part:
//
//   {"ready":false,"parts":[{"name":"registry","up":true},{"name":"session_store","up":false}]}
//
// A part's state is its PartStatus. A check probes a part only when the
// PartStatus allows it (no recent good call, no recent probe, no probe in
// flight), so readiness checks never add traffic to a part that is being
// used, and nothing is probed between checks.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/platform/core/context.h"
#include "internal/platform/health/part_status.h"
#include "internal/platform/http/handler.h"
#include "internal/platform/metrics/metric_set.h"
#include "internal/platform/web/router.h"

namespace qx::web {

struct ReadinessPart {
  std::string name;  // a constant: it appears in the answer as it is
  std::shared_ptr<health::PartStatus> status;
  // One call to the part whose outcome reaches status (through the same
  // seam as real calls); ctx is the readiness request's.
  std::function<boost::asio::awaitable<void>(Context ctx)> probe;
};

// Adds GET /livez and GET /readyz to router.
void addHealthRoutes(Router& router, std::vector<ReadinessPart> parts);

// NewMetricsHandler (metrics_handler.h) with the health routes beside
// /metrics.
http::Handler NewMetricsHandler(const std::shared_ptr<const metrics::MetricSet>& set,
                                std::vector<ReadinessPart> parts);

}  // namespace qx::web
