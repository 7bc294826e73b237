// The standard process metrics, read from /proc at each scrape:
// process_cpu_seconds_total, process_resident_memory_bytes,
// process_open_fds, process_max_fds and process_start_time_seconds.
#pragma once

#include <optional>
#include <string_view>

#include "internal/platform/metrics/metric_set.h"

namespace qx::metrics {

struct ProcessStat {
  double cpuSeconds = 0;  // user and system time
  double residentBytes = 0;
  double startTicks = 0;  // clock ticks after boot
};

// Reads the fields of a /proc/<pid>/stat text (the command name may hold
// spaces and parentheses). nullopt when the text is not one.
std::optional<ProcessStat> parseProcessStat(std::string_view text, double ticksPerSecond,
                                            double pageBytes);

// The five process metrics of the calling process. Its start time is read
// once, here; a figure that cannot be read leaves its series out.
void addProcessMetrics(MetricSet& set);

}  // namespace qx::metrics
