// The device API: the one object that every device request shares.
//
// It owns the short-lived state of the hub and nothing durable: the session
// table, one rate window per client key, and 16 request slots. Every request
// passes the same admission pipeline (serve): the bare-POST rule, the rate
// window (allow), a slot, the trusted-gateway check (gateway), the session
// pre-check for telemetry and a body read of at most 32 MiB; then it is
// dispatched to its branch by exact path.
//
// Locking: mu guards sessions and attempts and nothing else. It is never held
// across a registry call, a body read or the writing of an answer, and the
// clock (options.Now) is called under it, so a clock must not call back into
// the device API.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/connecthub/devices/codes.h"
#include "internal/connecthub/devices/device_metrics.h"
#include "internal/connecthub/devices/registry.h"
#include "internal/connectprotocol/protocol/records.h"
#include "internal/platform/core/context.h"
#include "internal/platform/core/error.h"
#include "internal/platform/core/time.h"
#include "internal/platform/http/handler.h"

namespace qx::devices {

// The settings of the device API. Nothing here is validated: an empty
// GatewayKey or GatewaySource simply makes the gateway check fail.
struct DeviceOptions {
  std::shared_ptr<devices::Registry> Registry;
  std::string GatewayKey;        // presented by the gateway in X-Quorix-Gateway-Key
  std::string GatewayEndpoint;   // copied into leases
  std::string GatewayPublicKey;  // copied into leases
  std::string GatewaySource;     // the gateway's IP address, as text
  std::function<Time()> Now;     // absent: the system clock
  // Where the device API counts what it does; absent: nothing is counted.
  std::shared_ptr<metrics::Registry> Metrics;
};

// One live session. Address is the device's tunnel address as the registry
// gave it when the session was issued.
struct deviceSession {
  std::string Device;
  std::string Address;
  Time Expires;
};

// One client's fixed 60-second window.
struct rateWindow {
  Time At;  // start of the window, exactly as the clock gave it
  int64_t Count = 0;
};

// The result of a session lookup: the entry (empty when none was found) and
// whether it may serve the request.
struct sessionLookup {
  deviceSession session;
  bool valid = false;
};

// 43 characters: 32 bytes from the system's secure random source in URL-safe
// base64 without padding. A failing random source ends the process with
// "quorix-connect-hub: random source unavailable"; no token is ever made
// from a short read.
std::string randomToken();
// The same from another source of random bytes (tests use a failing one).
std::string randomTokenFrom(Error (*source)(std::span<uint8_t>));

class DeviceAPI : public std::enable_shared_from_this<DeviceAPI> {
 public:
  // Limits of the shared state.
  static constexpr int kSlots = 16;
  static constexpr std::size_t kMaxWindows = 65536;   // tested before a new key is added
  static constexpr std::size_t kMaxSessions = 65536;
  static constexpr std::chrono::seconds kWindow{60};
  static constexpr int64_t kWindowRequests = 120;
  static constexpr std::chrono::seconds kSessionLifetime{900};
  static constexpr std::size_t kMaxBody = 33554432;

  explicit DeviceAPI(DeviceOptions options);
  DeviceAPI(const DeviceAPI&) = delete;
  DeviceAPI& operator=(const DeviceAPI&) = delete;

  // securityHeaders around serve. The handler keeps this object alive.
  http::Handler Handler();

  // Handles one device request from admission to the answer.
  boost::asio::awaitable<void> serve(http::Request& r, http::Response& w);

  // Admission. allow counts the request in its client's window and reports
  // whether the window still admits it; gateway reports whether the request
  // comes from the trusted gateway (no side effects, no lock).
  bool allow(const http::Request& r);
  bool gateway(const http::Request& r) const;

  // The request slots: a non-blocking counting semaphore of kSlots tokens.
  bool acquireSlot();
  void releaseSlot();

  // Sessions. session reads only the request's headers; issueSession stores a
  // new session for the device (refusing with "CONNECT_SESSION_CAPACITY" when
  // the table is full of live sessions); purgeDeviceSessions removes every
  // session of one device.
  sessionLookup session(const http::Request& r);
  Error issueSession(const protocol::Device& device, protocol::Session& out);
  void purgeDeviceSessions(std::string_view deviceID);

  // Sends one registry action with the request's cancellation. Without a
  // registry every action is unavailable.
  template <class In, class Out>
  boost::asio::awaitable<Error> callRegistry(Context ctx, std::string_view action, const In& in,
                                             Out& out) {
    if (!options.Registry) co_return Error(codes::kRegistryUnavailable);
    co_return co_await call(*options.Registry, std::move(ctx), action, in, out);
  }

  // Fetches one device record from the registry ("device" action). On error
  // out may be partly filled; callers look at the error first.
  boost::asio::awaitable<Error> device(Context ctx, std::string id, protocol::Device& out);

  // The lease handed to an enrolled or restored device.
  protocol::Lease lease(const protocol::Device& device, std::string hash) const;

  Time now() const { return options.Now(); }

  // Table sizes, for tests and diagnostics.
  std::size_t sessionCount();
  std::size_t windowCount();
  int slotsInUse() const { return kSlots - slots.load(std::memory_order_relaxed); }

  // The device API's counters, or null when metrics are off.
  const DeviceMetrics* metrics() const { return metrics_.get(); }

 private:
  using Digest = std::array<uint8_t, 32>;
  struct DigestHash {
    std::size_t operator()(const Digest& d) const noexcept;
  };
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };

  // Stores a session under the digest of token; mu must be held.
  void storeSession(std::string_view token, deviceSession session);
  // Deletes every session that has expired by now; mu must be held.
  void expireSessions();

  DeviceOptions options;
  std::mutex mu;
  std::unordered_map<Digest, deviceSession, DigestHash> sessions;
  // The session keys in order of expiry, so that an issue deletes expired
  // sessions without scanning live ones.
  std::set<std::pair<std::pair<int64_t, int32_t>, Digest>> expiries;
  std::unordered_map<std::string, rateWindow, TextHash, std::equal_to<>> attempts;
  // No window in attempts began before this instant (measured as allow
  // measures): pruning before it is 60 s old would find nothing to delete.
  std::optional<Time> oldestWindow;
  std::atomic<int> slots{kSlots};  // free tokens
  std::unique_ptr<const DeviceMetrics> metrics_;

  friend struct DeviceAPIPeer;  // tests
};

// Makes the device API with Now defaulted to the system clock, empty tables
// and all 16 slots free.
std::shared_ptr<DeviceAPI> NewDeviceAPI(DeviceOptions options);

}  // namespace qx::devices
