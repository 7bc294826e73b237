// PartStatus: whether one part the process depends on (a server it calls)
// is reachable, as the calls made to it show. One object per part, fed by
// every real call, read by whoever reports on the part (a log line on each
// change, a readiness answer), so both always tell the same story.
//
// The state starts up and changes only on a call's outcome: the first failed
// call of an up part turns it down, the first good call of a down part turns
// it up again. onChange hears each change once, with the number of calls
// that failed in between for a change to up.
//
// Readiness checks add probes with three rules: no probe while a real call
// succeeded within kFresh; a probe's outcome stands for kKept; only one
// probe runs at a time (the others read the state as it is).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

namespace qx::health {

class PartStatus {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // up: the new state; failures: for a change to up, the calls that failed
  // since the part went down (the one that turned it down included); 1 for a
  // change to down. Called under this object's lock: it must not call back.
  using OnChange = std::function<void(bool up, std::uint64_t failures)>;

  static constexpr std::chrono::seconds kFresh{10};
  static constexpr std::chrono::seconds kKept{2};

  // now absent: the steady clock.
  explicit PartStatus(OnChange onChange = {}, Clock now = {});
  PartStatus(const PartStatus&) = delete;
  PartStatus& operator=(const PartStatus&) = delete;

  // A call reached the part (cheap: a clock reading and an atomic store
  // while the part is up) or failed to.
  void succeeded();
  void failed();
  [[nodiscard]] bool up() const { return up_.load(std::memory_order_acquire); }

  // Whether a readiness check must probe the part now; when true, the caller
  // owns the one probe in flight and must call probed() once its outcome has
  // been fed in through succeeded() or failed().
  [[nodiscard]] bool needsProbe();
  void probed();

 private:
  std::chrono::steady_clock::time_point now() const;

  const OnChange onChange_;
  const Clock now_;
  std::atomic<bool> up_{true};
  // The last good call, as steady-clock ticks; min: none yet.
  std::atomic<std::chrono::steady_clock::rep> lastSuccess_;
  std::mutex mu_;  // guards the fields below and every change of up_
  std::uint64_t failures_ = 0;
  bool probing_ = false;
  std::optional<std::chrono::steady_clock::time_point> lastProbe_;
};

}  // namespace qx::health
