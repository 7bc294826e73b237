// What the registry service counts when it runs with -metrics-listen:
//
//   quorix_registry_actions_total{action,result}         answers, "ok" or the code
//   quorix_registry_action_duration_seconds{action}      request in to answer out
//   quorix_registry_enrollments_total                    devices enrolled
//   quorix_registry_samples_stored_total                 samples acknowledged
//   quorix_registry_database_duration_seconds            one store call each
//
// action is one of the six actions or "other" (an unknown path), result "ok"
// or one of the registry's own codes (codes.h), so the label sets are fixed.
#pragma once

#include <chrono>
#include <string_view>

#include "internal/platform/metrics/action_metrics.h"
#include "internal/platform/metrics/metric_set.h"

namespace qx::registry {

class ServiceMetrics {
 public:
  // Registers the series in set, which must outlive this object.
  explicit ServiceMetrics(metrics::MetricSet& set);

  // A request for action was answered with code (empty: success) after d.
  void answered(std::string_view action, std::string_view code,
                std::chrono::nanoseconds d) const noexcept;
  // One store call took d.
  void database(std::chrono::nanoseconds d) const noexcept;

 private:
  metrics::ActionMetrics actions_;
  metrics::Counter* enrollments_;
  metrics::Counter* samples_;
  metrics::Histogram* database_;
};

}  // namespace qx::registry
