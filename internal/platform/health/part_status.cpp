/*
 * Holds the up state in an atomic, so a good call on an up part returns without the lock.
 * Transitions, the failure count and the probe marks change under mu_, which also keeps the
 * onChange calls in order.
 */
#include "internal/platform/health/part_status.h"

#include <limits>

namespace qx::health {

using steady = std::chrono::steady_clock;

PartStatus::PartStatus(OnChange onChange, Clock now)
    : onChange_(std::move(onChange)),
      now_(std::move(now)),
      lastSuccess_(std::numeric_limits<steady::rep>::min()) {}

steady::time_point PartStatus::now() const { return now_ ? now_() : steady::now(); }

void PartStatus::succeeded() {
  lastSuccess_.store(now().time_since_epoch().count(), std::memory_order_relaxed);
  if (up_.load(std::memory_order_acquire)) return;
  std::lock_guard lock(mu_);
  // Several callers may have seen the part down before locking; the first turns it up, and this
  // second look stops the others from reporting the change again.
  if (up_.load(std::memory_order_relaxed)) return;
  up_.store(true, std::memory_order_release);
  const std::uint64_t failures = failures_;
  failures_ = 0;
  if (onChange_) onChange_(true, failures);
}

void PartStatus::failed() {
  std::lock_guard lock(mu_);
  ++failures_;
  if (!up_.load(std::memory_order_relaxed)) return;
  up_.store(false, std::memory_order_release);
  failures_ = 1;
  if (onChange_) onChange_(false, 1);
}

bool PartStatus::needsProbe() {
  const steady::time_point t = now();
  const steady::rep last = lastSuccess_.load(std::memory_order_relaxed);
  // The minimum is tested first because subtracting it as a time would overflow.
  if (last != std::numeric_limits<steady::rep>::min() &&
      t - steady::time_point(steady::duration(last)) < kFresh)
    return false;
  std::lock_guard lock(mu_);
  if (probing_) return false;
  if (lastProbe_ && t - *lastProbe_ < kKept) return false;
  probing_ = true;
  return true;
}

void PartStatus::probed() {
  const steady::time_point t = now();
  std::lock_guard lock(mu_);
  probing_ = false;
  lastProbe_ = t;
}

}  // namespace qx::health
