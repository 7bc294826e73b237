// Device sessions as the pipeline and the branches use them: the bearer
// token read from a request, the issue of a session for a device that has
// proved itself, and the purge of a device's sessions. Where the sessions are
// kept is the SessionStore's business; the rules on tokens, addresses and
// expiry are decided here, the same for every store.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "internal/connecthub/stores/clock.h"
#include "internal/connecthub/stores/session_store.h"
#include "internal/connectprotocol/protocol/records.h"
#include "internal/platform/core/error.h"
#include "internal/platform/http/handler.h"

namespace qx::devices {

// 43 characters: 32 bytes from the system's secure random source in URL-safe
// base64 without padding. A failing random source ends the process with
// "quorix-connect-hub: random source unavailable"; no token is ever made
// from a short read.
std::string randomToken();
// The same from another source of random bytes (tests use a failing one).
std::string randomTokenFrom(Error (*source)(std::span<uint8_t>));

// The result of a session lookup: the session (empty when none was found),
// whether it may serve the request, and the store's error when it could not
// be asked ("CONNECT_SESSION_STORE_UNAVAILABLE"; valid is then false).
struct sessionLookup {
  deviceSession session;
  bool valid = false;
  Error err;
};

class Sessions {
 public:
  static constexpr std::chrono::minutes kLifetime{15};

  Sessions(std::shared_ptr<SessionStore> store, Clock now)
      : store_(std::move(store)), now_(std::move(now)) {}

  // The session named by the request's "Authorization: Bearer <token>"
  // (token of 1 to 256 bytes, taken as sent). It serves the request only when
  // X-Quorix-Peer, in canonical form, names the session's address and the
  // clock is strictly earlier than its expiry. Only headers are read.
  [[nodiscard]] boost::asio::awaitable<sessionLookup> session(const http::Request& r) const;
  // A lookup made a moment ago, judged again by the clock now: it no longer
  // serves once its session has expired.
  void recheck(sessionLookup& s) const { s.valid = s.valid && live(s.session); }
  // A new session of 15 minutes for the device (its id and address), or the
  // store's refusal ("CONNECT_SESSION_CAPACITY", or unavailable).
  [[nodiscard]] boost::asio::awaitable<Error> issue(const protocol::Device& device,
                                                    protocol::Session& out) const;
  // Ends every session of the device.
  [[nodiscard]] boost::asio::awaitable<Error> purgeDevice(std::string deviceID) const {
    return store_->purgeDevice(std::move(deviceID));
  }

  SessionStore& store() const { return *store_; }

 private:
  // Strictly before the session's expiry by the clock.
  bool live(const deviceSession& session) const { return now_().before(session.Expires); }

  std::shared_ptr<SessionStore> store_;
  Clock now_;
};

}  // namespace qx::devices
