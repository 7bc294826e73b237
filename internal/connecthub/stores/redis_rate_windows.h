// Rate windows in a Redis shared by every hub of a fleet: one client key has
// one window, whichever hubs its requests reach, so 120 requests a minute
// means 120 in all.
//
// Each admission is one Lua script. A window is a counter that the store
// expires one window length after its first request, and the window's start
// is read from the store's own clock (TIME): the store decides every window,
// so hubs whose clocks differ still agree on when one starts and lapses. An
// index of windows by start time (qx:windows) bounds their number exactly as
// in memory: while it holds more than kMaxWindows, lapsed ones are dropped,
// and a request that still finds too many is refused uncounted.
//
// When the store cannot be reached the hub decides on its own in-memory
// windows, so admission never stops; those counts are the hub's alone and
// are not carried over when the store comes back.
#pragma once

#include <chrono>
#include <memory>

#include "internal/connecthub/stores/memory_rate_windows.h"
#include "internal/connecthub/stores/rate_windows.h"
#include "internal/platform/redis/client.h"

namespace qx::devices {

class RedisRateWindows final : public RateWindows {
 public:
  // window and maxWindows: kWindow and kMaxWindows, smaller only in tests.
  RedisRateWindows(std::shared_ptr<redis::Client> client, Clock now,
                   std::chrono::milliseconds window = kWindow, std::size_t maxWindows = kMaxWindows)
      : client_(std::move(client)),
        fallback_(std::move(now), maxWindows),
        window_(window),
        maxWindows_(maxWindows) {}

  boost::asio::awaitable<bool> admit(std::string key) override;
  boost::asio::awaitable<std::size_t> count() override;

 private:
  std::shared_ptr<redis::Client> client_;
  MemoryRateWindows fallback_;
  std::chrono::milliseconds window_;
  std::size_t maxWindows_;
};

}  // namespace qx::devices
