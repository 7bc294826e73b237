// Histogram of durations with buckets fixed when it is made. Observing costs
// a short scan of the bounds and two relaxed atomic adds in the calling
// thread's own cells (see shard.h); no lock, no allocation.
//
// Counts are kept per bucket (not cumulative) and cumulated when read, and
// the total count is the sum of the buckets, so a scrape always sees a count
// equal to its "+Inf" bucket. The sum is kept in whole nanoseconds.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace qx::metrics {

class Histogram {
 public:
  // bounds: upper bounds in seconds, strictly ascending, finite. Each is
  // rounded to whole nanoseconds; a value equal to a bound falls in it.
  explicit Histogram(std::span<const double> bounds);
  Histogram(const Histogram&) = delete;
  Histogram& operator=(const Histogram&) = delete;

  // A negative duration counts as zero.
  void observe(std::chrono::nanoseconds d) noexcept;

  struct Snapshot {
    std::vector<std::uint64_t> cumulative;  // one per bound, then "+Inf"
    std::uint64_t count = 0;
    std::chrono::nanoseconds sum{0};
  };
  Snapshot snapshot() const;
  std::span<const double> bounds() const { return bounds_; }

 private:
  std::vector<double> bounds_;
  std::vector<std::int64_t> boundsNs_;
  struct alignas(64) Line {
    std::atomic<std::uint64_t> v[8];
  };
  // The i-th atomic of one thread's cell: bucket counts (bounds + 1), then
  // the sum.
  std::atomic<std::uint64_t>& slot(std::size_t shard, std::size_t i) const {
    return lines_[shard * linesPerShard_ + i / 8].v[i % 8];
  }
  std::size_t linesPerShard_;
  std::unique_ptr<Line[]> lines_;  // kShards cells of linesPerShard_ lines
};

// Bounds for request and call latencies, 1 ms to 10 s.
inline constexpr double kLatencyBounds[] = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                            0.25,  0.5,    1,     2.5,  5,     10};

}  // namespace qx::metrics
