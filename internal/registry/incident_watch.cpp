/*
 * Runs incident reviews on a thread of its own, one per period, until the destructor sets the stop
 * flag, wakes the thread and joins it.
 */
#include "internal/registry/incident_watch.h"

#include <utility>

namespace qx::registry {

IncidentWatch::IncidentWatch(Store& store, IncidentWatchOptions options,
                             std::function<void(const IncidentReview&)> changed)
    : store_(store), options_(std::move(options)), changed_(std::move(changed)) {
  thread_ = std::thread([this] { loop(); });
}

IncidentWatch::~IncidentWatch() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void IncidentWatch::loop() {
  std::unique_lock lock(mu_);
  // wait_for returns false when the period passes without a stop, so the first review comes one
  // full period after the start.
  while (!cv_.wait_for(lock, options_.every, [this] { return stop_; })) {
    lock.unlock();
    IncidentReview r;
    // A failure is logged by the store; the next review tries again.
    const Time now = options_.now ? options_.now() : Time::now();
    if (store_.reviewIncidents(now, options_.incidents, r).ok() && changed_ &&
        r.opened + r.resolved > 0) {
      changed_(r);
    }
    lock.lock();
  }
}

}  // namespace qx::registry
