// The branches of the device API, dispatched by the pipeline on the exact
// path. Each answers its request exactly once.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string_view>

#include "internal/connecthub/deviceapi/device_request.h"

namespace qx::devices {

boost::asio::awaitable<void> enroll(deviceRequest& q);  // /bootstrap/enroll
boost::asio::awaitable<void> challenge(
    deviceRequest& q);                                  // /bootstrap/challenge, /exchange/challenge
boost::asio::awaitable<void> proof(deviceRequest& q);   // /bootstrap/restore, /exchange/session
boost::asio::awaitable<void> sample(deviceRequest& q);  // /exchange/sample
boost::asio::awaitable<void> peers(deviceRequest& q);   // /control/peers

// A challenge is issued for one purpose, named by where it was asked for,
// and lives for 60 seconds; a proof is accepted only for the same purpose.
inline constexpr std::chrono::seconds kChallengeLifetime{60};
inline std::string_view challengePurpose(const deviceRequest& q) {
  return q.bootstrap ? "restore" : "session";
}

}  // namespace qx::devices
