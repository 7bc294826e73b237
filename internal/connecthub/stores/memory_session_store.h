// The session store of one process, in its memory: the default. A restart
// ends every session.
//
// Expired sessions stay until the next issue or purge of their device
// removes them; an issue finds them through an index ordered by expiry, so
// it never scans live sessions.
#pragma once

#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>

#include "internal/connecthub/stores/clock.h"
#include "internal/connecthub/stores/session_store.h"

namespace qx::devices {

class MemorySessionStore final : public SessionStore {
 public:
  // capacity: kCapacity, smaller only in tests.
  explicit MemorySessionStore(Clock now, std::size_t capacity = kCapacity)
      : now_(std::move(now)), capacity_(capacity) {}

  boost::asio::awaitable<Error> issue(SessionKey key, deviceSession session) override;
  boost::asio::awaitable<Error> lookup(SessionKey key, std::optional<deviceSession>& out) override;
  boost::asio::awaitable<Error> purgeDevice(std::string deviceID) override;
  boost::asio::awaitable<Error> count(std::size_t& out) override;
  std::optional<std::size_t> heldNow() override;

 private:
  struct KeyHash {
    std::size_t operator()(const SessionKey& d) const noexcept;
  };
  using Instant = std::pair<int64_t, int32_t>;  // seconds, nanoseconds

  // Stores session under key without the capacity rule; mu_ must be held.
  void store(const SessionKey& key, const deviceSession& session);
  // Deletes every session that has expired by now; mu_ must be held. The
  // clock is read afresh for each session examined.
  void expire();

  Clock now_;
  const std::size_t capacity_;
  std::mutex mu_;
  std::unordered_map<SessionKey, deviceSession, KeyHash> sessions_;
  // The session keys in order of expiry.
  std::set<std::pair<Instant, SessionKey>> expiries_;

  friend struct DeviceAPIPeer;  // tests put sessions with chosen tokens
};

}  // namespace qx::devices
