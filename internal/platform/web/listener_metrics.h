// What one HTTP listener counts when metrics are on: answers by status and
// open connections, as an observer of its server.
//
//   <prefix>http_requests_total{listener,status}  answers written
//   <prefix>open_connections{listener}            connections now open
//
// The statuses the programs' handlers and the server answer with have a
// series each; any other status counts as "other", so the label set is fixed.
#pragma once

#include <memory>
#include <string_view>

#include "internal/platform/http/observer.h"
#include "internal/platform/metrics/metric_set.h"

namespace qx::web {

// prefix names the program (its series' common prefix), listener the
// listener. The observer counts into set, which must outlive it.
std::shared_ptr<http::ServerObserver> NewListenerMetrics(metrics::MetricSet& set,
                                                         std::string_view prefix,
                                                         std::string_view listener);

}  // namespace qx::web
