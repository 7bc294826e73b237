// The rate windows of one process, in its memory: the default, and the
// fallback of a shared store that cannot be reached.
//
// Elapsed time is measured as Time::sub measures it: on the monotonic
// reading when both instants come from the system clock, so setting the wall
// clock neither shortens nor lengthens a window.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/connecthub/stores/clock.h"
#include "internal/connecthub/stores/rate_windows.h"

namespace qx::devices {

class MemoryRateWindows final : public RateWindows {
 public:
  // maxWindows: kMaxWindows, smaller only in tests.
  explicit MemoryRateWindows(Clock now, std::size_t maxWindows = kMaxWindows)
      : now_(std::move(now)), maxWindows_(maxWindows) {}

  boost::asio::awaitable<bool> admit(std::string key) override { co_return admitNow(key); }
  boost::asio::awaitable<std::size_t> count() override { co_return size(); }
  std::optional<std::size_t> heldNow() override { return size(); }

  // The same without suspending. The clock is read under the table's lock
  // and must not call back into it.
  bool admitNow(std::string_view key);
  std::size_t size();

 private:
  // One client's current window.
  struct rateWindow {
    Time At;  // start of the window, exactly as the clock gave it
    int64_t Count = 0;
  };
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };

  Clock now_;
  const std::size_t maxWindows_;
  std::mutex mu_;
  std::unordered_map<std::string, rateWindow, TextHash, std::equal_to<>> attempts_;
  // No window in attempts_ began before this instant (measured as admitNow
  // measures): pruning before it is 60 s old would find nothing to delete.
  std::optional<Time> oldestWindow_;
};

}  // namespace qx::devices
