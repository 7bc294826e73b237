/*
 * Turns each duration into one bucket increment and one addition to a nanosecond sum, both in the
 * calling thread's shard, and adds the shards together on reading. Writers and readers share only
 * relaxed atomics, so a snapshot taken during writes may hold an observation's count without its
 * time. The bounds stay fixed after construction.
 */
#include "internal/platform/metrics/histogram.h"

#include <cmath>

#include "internal/platform/metrics/shard.h"

namespace qx::metrics {

Histogram::Histogram(std::span<const double> bounds) : bounds_(bounds.begin(), bounds.end()) {
  boundsNs_.reserve(bounds_.size());
  for (const double b : bounds_) boundsNs_.push_back(std::llround(b * 1e9));
  const std::size_t slots = bounds_.size() + 2;  // buckets, overflow, sum
  // Rounds up to whole lines of eight atomics: 13 bounds need 15 slots, hence 2 lines.
  linesPerShard_ = (slots + 7) / 8;
  lines_ = std::make_unique<Line[]>(kShards * linesPerShard_);  // value-initialised: zeros
}

void Histogram::observe(std::chrono::nanoseconds d) noexcept {
  const std::int64_t ns = d.count() < 0 ? 0 : d.count();
  std::size_t i = 0;
  while (i < boundsNs_.size() && ns > boundsNs_[i]) ++i;
  const std::size_t shard = shardIndex();
  slot(shard, i).fetch_add(1, std::memory_order_relaxed);
  slot(shard, bounds_.size() + 1)
      .fetch_add(static_cast<std::uint64_t>(ns), std::memory_order_relaxed);
}

Histogram::Snapshot Histogram::snapshot() const {
  Snapshot s;
  s.cumulative.assign(bounds_.size() + 1, 0);
  std::uint64_t sumNs = 0;
  for (std::size_t shard = 0; shard < kShards; ++shard) {
    for (std::size_t i = 0; i <= bounds_.size(); ++i)
      s.cumulative[i] += slot(shard, i).load(std::memory_order_relaxed);
    sumNs += slot(shard, bounds_.size() + 1).load(std::memory_order_relaxed);
  }
  // Per-bucket counts 1, 1, 0, 1 become 1, 2, 2, 3.
  for (std::size_t i = 1; i < s.cumulative.size(); ++i) s.cumulative[i] += s.cumulative[i - 1];
  s.count = s.cumulative.back();
  s.sum = std::chrono::nanoseconds(static_cast<std::int64_t>(sumNs));
  return s;
}

}  // namespace qx::metrics
