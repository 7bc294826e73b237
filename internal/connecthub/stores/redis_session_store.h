// Sessions in a Redis shared by every hub of a fleet: a session issued by one
// hub serves on all of them, survives a hub's restart, and a purge on one
// hub ends the device's sessions everywhere.
//
// Each decision is one Lua script, so it is atomic across hubs: the issue
// (expiry scan, capacity check, store) and the purge. Layout:
//   qx:session:<hex digest>   hash: d (device), a (address), s and n (expiry
//                             as Unix seconds and nanoseconds)
//   qx:sessions               sorted set of digests by expiry (microseconds)
//   qx:device:<device id>     set of the device's digests, for the purge
// Only digests of tokens are stored, never a token.
//
// Whose clock: the hub's. A session's expiry is the instant the issuing hub
// told the device, and every hub compares it with its own clock, as the
// in-memory store does; the expiry scan of an issue uses the issuing hub's
// clock. Hubs' clocks must agree to well within the 15 minutes of a session
// (NTP); a hub that runs late by s seconds accepts a session s seconds
// longer. The store's own key expiry only collects what the hubs no longer
// need: it is set kGrace after the session's expiry, so a hub whose clock
// is behind by less than kGrace never finds a live session gone.
//
// A store that cannot be reached, or that refuses a script, gives
// codes::kSessionStoreUnavailable.
#pragma once

#include <chrono>
#include <memory>

#include "internal/connecthub/stores/clock.h"
#include "internal/connecthub/stores/session_store.h"
#include "internal/platform/redis/client.h"

namespace qx::devices {

class RedisSessionStore final : public SessionStore {
 public:
  static constexpr std::chrono::minutes kGrace{5};

  // capacity: kCapacity, smaller only in tests.
  RedisSessionStore(std::shared_ptr<redis::Client> client, Clock now,
                    std::size_t capacity = kCapacity)
      : client_(std::move(client)), now_(std::move(now)), capacity_(capacity) {}

  boost::asio::awaitable<Error> issue(SessionKey key, deviceSession session) override;
  boost::asio::awaitable<Error> lookup(SessionKey key, std::optional<deviceSession>& out) override;
  boost::asio::awaitable<Error> purgeDevice(std::string deviceID) override;
  boost::asio::awaitable<Error> count(std::size_t& out) override;
  bool remote() const override { return true; }

 private:
  std::shared_ptr<redis::Client> client_;
  Clock now_;
  std::size_t capacity_;
};

}  // namespace qx::devices
