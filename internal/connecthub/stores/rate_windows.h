// Per-client rate windows: a fixed window of 60 seconds in which one client
// key may make 120 requests. The window starts with the first request after
// the previous one has lapsed; refused requests are counted too but never
// move its start, so a client that keeps sending is admitted again 60
// seconds after its window began. The number of windows is bounded: while
// more than kMaxWindows are held, lapsed ones are deleted, and a request that
// still finds too many is refused without being counted.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace qx::devices {

class RateWindows {
 public:
  static constexpr std::chrono::seconds kWindow{60};
  static constexpr int64_t kRequests = 120;
  static constexpr std::size_t kMaxWindows = 65536;  // tested before a new key is added

  virtual ~RateWindows() = default;

  // Counts one request of key and reports whether its window admits it.
  // Never fails: a store that cannot be reached decides on a local window.
  [[nodiscard]] virtual boost::asio::awaitable<bool> admit(std::string key) = 0;
  // The number of windows held (0 when it cannot be known).
  [[nodiscard]] virtual boost::asio::awaitable<std::size_t> count() = 0;
  // The same, only when it is known without waiting (windows in this
  // process); nullopt for a store that would have to be asked.
  [[nodiscard]] virtual std::optional<std::size_t> heldNow() { return std::nullopt; }
};

}  // namespace qx::devices
