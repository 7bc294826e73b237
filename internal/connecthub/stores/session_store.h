// Where device sessions live. A store keeps, for each session, the device it
// was issued for, the device's address at issue time and its expiry, under
// the SHA-256 digest of the token: a token is never kept in clear, so a copy
// of the store does not hand out live credentials.
//
// Every operation is awaitable so that a store may live in another process.
// A store that cannot be reached answers codes::kSessionStoreUnavailable;
// the in-memory store never does.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <optional>
#include <string>

#include "internal/connectprotocol/protocol/codes.h"
#include "internal/platform/core/error.h"
#include "internal/platform/core/time.h"
#include "internal/platform/crypto/sha256.h"

namespace qx::devices {

// One live session. Address is the device's tunnel address as the registry
// gave it when the session was issued.
struct deviceSession {
  std::string Device;
  std::string Address;
  Time Expires;
};

// The SHA-256 digest of a token's text: the only form in which a store sees it.
using SessionKey = crypto::Sha256Digest;

class SessionStore {
 public:
  // Sessions held at most after any issue.
  static constexpr std::size_t kCapacity = 65536;

  virtual ~SessionStore() = default;

  // Deletes every session whose expiry is not later than now, then stores
  // session under key, or refuses with codes::kSessionCapacity when
  // kCapacity or more remain (nothing stored). A key already present keeps
  // its first session.
  [[nodiscard]] virtual boost::asio::awaitable<Error> issue(SessionKey key,
                                                            deviceSession session) = 0;
  // The session stored under key; out stays empty when there is none. An
  // expired session is still found: whether it serves is the caller's
  // decision, and a lookup never deletes.
  [[nodiscard]] virtual boost::asio::awaitable<Error> lookup(SessionKey key,
                                                             std::optional<deviceSession>& out) = 0;
  // Deletes every session of the device, expired or not.
  [[nodiscard]] virtual boost::asio::awaitable<Error> purgeDevice(std::string deviceID) = 0;
  // The number of sessions held, expired ones included.
  [[nodiscard]] virtual boost::asio::awaitable<Error> count(std::size_t& out) = 0;
  // The same, only when it is known without waiting (a store in this
  // process); nullopt for a store that would have to be asked.
  [[nodiscard]] virtual std::optional<std::size_t> heldNow() { return std::nullopt; }
  // True when every call crosses the network: calls made together then
  // share one round trip, and a caller gains by making them together.
  [[nodiscard]] virtual bool remote() const { return false; }
};

}  // namespace qx::devices
