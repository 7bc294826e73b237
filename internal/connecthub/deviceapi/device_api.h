// The device API: the one object that every device request shares.
//
// It holds the hub's short-lived state and nothing durable: the session
// store, the rate windows (both in memory unless the options name shared
// ones) and 16 request slots. serve hands every request to admission
// (admission.h: the bare-POST rule, the rate window, a slot, the gateway, the
// session for routes that need one, a body of at most 32 MiB); an admitted
// request goes to the branch its route names (routes.h), which receives only
// what it uses.
//
// No lock is held across a registry call, a body read or the writing of an
// answer; the in-memory stores read the clock (options_.Now) under their
// locks, so a clock must not call back into the device API.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "internal/connecthub/deviceapi/device_events.h"
#include "internal/connecthub/deviceapi/device_metrics.h"
#include "internal/connecthub/deviceapi/lease.h"
#include "internal/connecthub/registryclient/registry.h"
#include "internal/connecthub/stores/clock.h"
#include "internal/connecthub/stores/rate_windows.h"
#include "internal/connecthub/stores/session_store.h"
#include "internal/connecthub/stores/sessions.h"
#include "internal/connectprotocol/protocol/codes.h"
#include "internal/platform/core/swappable.h"
#include "internal/platform/core/time.h"
#include "internal/platform/http/handler.h"
#include "internal/platform/work/idle_memory.h"
#include "internal/platform/work/pool.h"

namespace qx::devices {

// The settings of the device API. Nothing here is validated: an empty
// GatewayKey or GatewaySource simply makes the gateway check fail.
struct DeviceOptions {
  std::shared_ptr<devices::Registry> Registry;
  std::string GatewayKey;  // presented by the gateway in X-Quorix-Gateway-Key
  // The keys the gateway may present, replaceable while the API serves (a
  // key being rotated is accepted in its old and new form). Absent: the one
  // GatewayKey. Empty keys in it match nothing.
  std::shared_ptr<Swappable<std::vector<std::string>>> GatewayKeys;
  std::string GatewayEndpoint;   // copied into leases
  std::string GatewayPublicKey;  // copied into leases
  std::string GatewaySource;     // the gateway's IP address, as text
  Clock Now;                     // absent: the system clock
  // Where sessions and rate windows live. Absent: in this process's memory,
  // on the clock Now.
  std::shared_ptr<devices::SessionStore> SessionStore;
  std::shared_ptr<devices::RateWindows> RateWindows;
  // Where the device API counts what it does; absent: nothing is counted.
  std::shared_ptr<metrics::MetricSet> Metrics;
  // Who hears of its events (device_events.h); absent: nobody.
  std::shared_ptr<DeviceEvents> Events;
};

class DeviceAPI : public std::enable_shared_from_this<DeviceAPI> {
 public:
  static constexpr int kSlots = 16;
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
  [[nodiscard]] boost::asio::awaitable<bool> allow(const http::Request& r);
  bool gateway(const http::Request& r) const;
  // allow and the request's session lookup at once, for a store that is
  // elsewhere: the two calls then share one round trip. The lookup only
  // reads, so making it for a request that admission then refuses changes
  // nothing.
  [[nodiscard]] boost::asio::awaitable<std::pair<bool, sessionLookup>> allowAndLookUp(
      const http::Request& r);

  // The request slots: a non-blocking counting semaphore of kSlots tokens.
  bool acquireSlot();
  void releaseSlot();

  const Sessions& sessions() const { return sessions_; }
  // The threads that large bodies are worked on.
  work::Pool& workers() { return workers_; }
  Time now() const { return options_.Now(); }

  // Store sizes, for tests and diagnostics (0 when a store cannot be asked).
  [[nodiscard]] boost::asio::awaitable<std::size_t> sessionCount();
  [[nodiscard]] boost::asio::awaitable<std::size_t> windowCount();
  // The same without waiting, for stores in this process only: a store in
  // another process answers nullopt rather than blocking the caller.
  [[nodiscard]] std::optional<std::size_t> sessionsHeldNow() const {
    return options_.SessionStore->heldNow();
  }
  [[nodiscard]] std::optional<std::size_t> windowsHeldNow() const {
    return options_.RateWindows->heldNow();
  }
  int slotsInUse() const { return kSlots - slots_.load(std::memory_order_relaxed); }

  // The device API's counters, or null when metrics are off.
  const DeviceMetrics* metrics() const { return metrics_.get(); }
  // Who hears of the device API's events, or null.
  DeviceEvents* events() const { return options_.Events.get(); }

 private:
  // serve without the access record: device, when not null, receives the
  // session's device id.
  boost::asio::awaitable<void> serveAdmitted(http::Request& r, http::Response& w,
                                             std::string* device);

  DeviceOptions options_;
  Sessions sessions_;
  LeaseSettings leases_;
  std::atomic<int> slots_{kSlots};  // free tokens
  std::unique_ptr<const DeviceMetrics> metrics_;
  // What large bodies leave idle in the heap, settled on the workers.
  work::IdleMemory idle_;
  // Last, so that its threads are joined before anything else goes.
  work::Pool workers_;

  friend struct DeviceAPIPeer;  // tests
};

// Makes the device API with Now defaulted to the system clock, the in-memory
// stores unless others are given, and all 16 slots free.
std::shared_ptr<DeviceAPI> NewDeviceAPI(DeviceOptions options);

}  // namespace qx::devices
