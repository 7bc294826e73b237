// Instants as the database stores them: Unix nanoseconds in UTC (a 64-bit
// integer), for the store's files.
#pragma once

#include <cstdint>
#include <limits>

#include "internal/platform/core/time.h"

namespace qx::registry {

inline constexpr int64_t kNanosPerSecond = 1000000000;

// Unix nanoseconds of t; false when t lies outside what 64 bits can hold
// (years before 1678 or after 2261).
inline bool toNanos(const Time& t, int64_t& ns) {
  constexpr int64_t kMaxSec = std::numeric_limits<int64_t>::max() / kNanosPerSecond - 1;
  if (t.unixSeconds() < -kMaxSec || t.unixSeconds() > kMaxSec) return false;
  ns = t.unixSeconds() * kNanosPerSecond + t.nanos();
  return true;
}

inline Time fromNanos(int64_t ns) {
  int64_t sec = ns / kNanosPerSecond;
  int64_t rem = ns % kNanosPerSecond;
  if (rem < 0) {
    rem += kNanosPerSecond;
    --sec;
  }
  return Time::fromUnix(sec, static_cast<int32_t>(rem));
}

}  // namespace qx::registry
