/*
 * Runs a thread that derives stored samples batch by batch, pausing briefly after a full batch and
 * for the longer idle time after a short or failed one. Each pause is also where a stop is
 * noticed, so the destructor waits for at most the batch in progress.
 */
#include "internal/registry/backfill.h"

#include <utility>

namespace qx::registry {

Backfill::Backfill(Store& store, BackfillOptions options,
                   std::function<void(const BackfillProgress&)> progress)
    : store_(store), options_(options), progress_(std::move(progress)) {
  thread_ = std::thread([this] { loop(); });
}

Backfill::~Backfill() {
  {
    // Setting stop_ under the lock keeps the notice from falling between sleep()'s check and its
    // wait.
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

bool Backfill::sleep(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, d, [this] { return stop_; });
}

void Backfill::loop() {
  BackfillProgress p;
  bool working = false;  // samples were found and are not all done yet
  auto lastReport = std::chrono::steady_clock::now();
  auto report = [&] {
    if (store_.underived(p.left)) p.left = -1;
    if (progress_) progress_(p);
    lastReport = std::chrono::steady_clock::now();
  };
  for (;;) {
    int64_t derived = 0;
    // A failure is logged by the store; the job tries again later.
    if (store_.deriveStored(options_.batch, derived)) {
      if (sleep(options_.idle)) return;
      continue;
    }
    p.derived += derived;
    if (derived > 0 && !working) {
      working = true;
      p.done = false;
      report();
    }
    // A short batch means nothing is left: 120 samples in batches of 50 go as 50, 50, 20, and 100
    // as 50, 50, 0.
    if (derived < options_.batch) {
      if (working) {
        working = false;
        p.done = true;
        report();
      }
      if (sleep(options_.idle)) return;
      continue;
    }
    if (std::chrono::steady_clock::now() - lastReport >= options_.reportEvery) report();
    if (sleep(options_.pause)) return;
  }
}

}  // namespace qx::registry
