// Where a thread counts. Every counter, gauge and histogram keeps kShards
// cells, each on a cache line of its own; a thread always adds to the cell its
// id hashes to, so two threads rarely write the same line and never wait for
// each other. A shared cell is still correct: cells are atomics, added to
// with relaxed order, and read only by summing them at scrape time.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

namespace qx::metrics {

inline constexpr std::size_t kShards = 8;  // a power of two
inline constexpr std::size_t kCacheLine = 64;

// The calling thread's cell. pthread_self() is one register read; the
// multiply spreads thread ids (stack addresses, far apart and aligned alike)
// over the cells. Nothing is stored, so no thread registers anywhere.
inline std::size_t shardIndex() noexcept {
  static_assert((kShards & (kShards - 1)) == 0);
  const auto id = static_cast<std::uint64_t>(pthread_self());
  return static_cast<std::size_t>((id * 0x9E3779B97F4A7C15ull) >> 61) & (kShards - 1);
}

}  // namespace qx::metrics
