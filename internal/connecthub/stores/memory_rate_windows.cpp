#include "internal/connecthub/stores/memory_rate_windows.h"

namespace qx::devices {

bool MemoryRateWindows::admitNow(std::string_view key) {
  std::lock_guard lock(mu_);
  const Time now = now_();
  rateWindow window;
  auto it = attempts_.find(key);
  if (it != attempts_.end()) window = it->second;
  if (now.sub(window.At) >= kWindow) {
    window.At = now;
    window.Count = 0;
  }
  ++window.Count;
  if (attempts_.size() > maxWindows_) {
    // A full table of young windows refuses every request until the oldest
    // lapses; remembering the oldest keeps that refusal from costing a scan.
    if (!oldestWindow_ || now.sub(*oldestWindow_) >= kWindow) {
      std::erase_if(attempts_, [&](const auto& e) { return now.sub(e.second.At) >= kWindow; });
      oldestWindow_.reset();
      for (const auto& e : attempts_) {
        if (!oldestWindow_ || now.sub(e.second.At) > now.sub(*oldestWindow_)) {
          oldestWindow_ = e.second.At;
        }
      }
    }
    if (attempts_.size() > maxWindows_) return false;
    it = attempts_.find(key);
  }
  if (it != attempts_.end()) {
    it->second = window;
  } else {
    attempts_.emplace(std::string(key), window);
  }
  // A clock that steps back can start a window before the oldest known one.
  if (oldestWindow_ && window.At.sub(*oldestWindow_) < std::chrono::nanoseconds::zero())
    oldestWindow_ = window.At;
  return window.Count <= kRequests;
}

std::size_t MemoryRateWindows::size() {
  std::lock_guard lock(mu_);
  return attempts_.size();
}

}  // namespace qx::devices
