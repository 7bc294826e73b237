/*
 * Looks up every counter and histogram once at construction, so that recording an event only has
 * to find two indexes and update through stored pointers.
 */
#include "internal/platform/metrics/action_metrics.h"

namespace qx::metrics {

ActionMetrics::ActionMetrics(MetricSet& r, const Names& names,
                             std::span<const std::string_view> actions,
                             std::span<const std::string_view> results)
    : actions_(actions), results_(results) {
  counts_.reserve(actions.size() * results.size());
  durations_.reserve(actions.size());
  // Counters are laid out action by action, results innermost; record() computes its slot from
  // this order, so the two must change together.
  for (const std::string_view action : actions) {
    for (const std::string_view result : results) {
      counts_.push_back(
          &r.counter(names.counter, names.counterHelp, {{"action", action}, {"result", result}}));
    }
    durations_.push_back(
        &r.histogram(names.histogram, names.histogramHelp, kLatencyBounds, {{"action", action}}));
  }
}

std::size_t ActionMetrics::record(std::string_view action, std::string_view code,
                                  std::chrono::nanoseconds d) const noexcept {
  const std::size_t a = labelIndex(actions_, action);
  durations_[a]->observe(d);
  // With 3 results, action 1 and result 2 give slot 1 * 3 + 2 = 5. An empty code counts under the
  // first result.
  counts_[a * results_.size() + (code.empty() ? 0 : labelIndex(results_, code, 1))]->inc();
  return a;
}

}  // namespace qx::metrics
