// ActionMetrics: the requests or calls of a service whose actions and results
// are fixed sets, counted by action and result with their latency by action:
//
//   <counter>{action,result}   one per answer; result "ok" or the error code
//   <histogram>{action}        from start to answer
//
// Every series is registered when this is made, so recording costs two short
// scans of the name sets, one counter add and one observation: no lock, no
// allocation.
#pragma once

#include <chrono>
#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "internal/platform/metrics/metric_set.h"

namespace qx::metrics {

class ActionMetrics {
 public:
  struct Names {
    std::string_view counter, counterHelp, histogram, histogramHelp;
  };

  // actions ends with the catch-all "other"; results starts with "ok" and
  // ends with "other". Both must outlive this object (constants of the
  // program), as must set.
  ActionMetrics(MetricSet& set, const Names& names, std::span<const std::string_view> actions,
                std::span<const std::string_view> results);

  // action ended with code (empty: "ok") after d. Returns the index of
  // action in actions ("other" for an unknown one).
  std::size_t record(std::string_view action, std::string_view code,
                     std::chrono::nanoseconds d) const noexcept;

 private:
  std::span<const std::string_view> actions_, results_;
  std::vector<Counter*> counts_;  // by action, then result
  std::vector<Histogram*> durations_;
};

}  // namespace qx::metrics
