// Counter and Gauge: sums kept in per-thread cells (see shard.h), so that
// counting costs one uncontended atomic add and takes no lock.
//
// A Counter only goes up. A Gauge goes up and down (open connections): each
// thread adds to its own cell, and the value is the sum of all cells, so an
// increment on one thread and the matching decrement on another still cancel
// out. Neither can be set; a value that is read rather than counted (a table
// size) is a callback gauge of the MetricSet instead.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "internal/platform/metrics/shard.h"

namespace qx::metrics {

namespace detail {

// kShards atomic cells, one cache line each.
template <class T>
class Cells {
 public:
  void add(T n) noexcept { cells_[shardIndex()].v.fetch_add(n, std::memory_order_relaxed); }
  // The sum of every cell: exact once writers have stopped; while they run,
  // each add is either in it or not.
  T sum() const noexcept {
    T total = 0;
    for (const auto& c : cells_) total += c.v.load(std::memory_order_relaxed);
    return total;
  }

 private:
  struct alignas(kCacheLine) Cell {
    std::atomic<T> v{0};
  };
  std::array<Cell, kShards> cells_;
};

}  // namespace detail

class Counter {
 public:
  void inc() noexcept { cells_.add(1); }
  void add(std::uint64_t n) noexcept { cells_.add(n); }
  std::uint64_t value() const noexcept { return cells_.sum(); }

 private:
  detail::Cells<std::uint64_t> cells_;
};

class Gauge {
 public:
  void inc() noexcept { cells_.add(1); }
  void dec() noexcept { cells_.add(-1); }
  void add(std::int64_t n) noexcept { cells_.add(n); }
  std::int64_t value() const noexcept { return cells_.sum(); }

 private:
  detail::Cells<std::int64_t> cells_;
};

}  // namespace qx::metrics
