// The background step that keeps incidents (incidents.h) in step with the
// fleet: every few seconds, one review on the store at the clock's time. It
// runs on a thread of its own; every registry process with fleet data runs
// one, and the database keeps their reviews from opening an incident twice.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "internal/registry/store.h"

namespace qx::registry {

struct IncidentWatchOptions {
  IncidentOptions incidents;
  std::chrono::milliseconds every{5000};
  // The clock; empty means Time::now.
  std::function<Time()> now;
};

class IncidentWatch {
 public:
  // Starts reviewing; changed, when given, is called from the watch's
  // thread after a review that opened or resolved incidents.
  IncidentWatch(Store& store, IncidentWatchOptions options,
                std::function<void(const IncidentReview&)> changed);
  // Stops after the review in progress.
  ~IncidentWatch();
  IncidentWatch(const IncidentWatch&) = delete;
  IncidentWatch& operator=(const IncidentWatch&) = delete;

 private:
  void loop();

  Store& store_;
  const IncidentWatchOptions options_;
  const std::function<void(const IncidentReview&)> changed_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace qx::registry
