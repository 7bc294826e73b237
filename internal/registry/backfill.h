// The background job that derives the fleet data (fleet.h) of stored
// samples that lack it: samples stored before the fleet option was on, and
// those an older registry process writes beside this one during a rolling
// upgrade. It runs on a thread of its own, in small batches (one short
// transaction each), oldest first; it keeps its place in the database (a
// sample without figures is still to do), so stopping and starting again
// resumes where it was. Start-up never waits for it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "internal/registry/store.h"

namespace qx::registry {

struct BackfillOptions {
  // Samples per transaction: small, as a SQLite write holds the one write
  // lock and samples of many miners take a while to derive.
  int batch = 50;
  // The pause between batches, so that sample writes come first.
  std::chrono::milliseconds pause{20};
  // How often, once nothing is left, it looks again.
  std::chrono::milliseconds idle{10000};
  // How often at most progress is reported while samples are left.
  std::chrono::milliseconds reportEvery{10000};
};

// What the job reports: samples derived so far by this job, samples left
// (-1 when unknown), and whether it just ran out of work.
struct BackfillProgress {
  int64_t derived = 0;
  int64_t left = -1;
  bool done = false;
};

class Backfill {
 public:
  // Starts the job on store; progress, when given, is called from the job's
  // thread when work is found, every reportEvery while it lasts, and when
  // it runs out (never while there is nothing to do).
  Backfill(Store& store, BackfillOptions options,
           std::function<void(const BackfillProgress&)> progress);
  // Stops the job after the batch in progress.
  ~Backfill();
  Backfill(const Backfill&) = delete;
  Backfill& operator=(const Backfill&) = delete;

 private:
  void loop();
  // Waits d or until stopped; true when stopped.
  bool sleep(std::chrono::milliseconds d);

  Store& store_;
  const BackfillOptions options_;
  const std::function<void(const BackfillProgress&)> progress_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace qx::registry
