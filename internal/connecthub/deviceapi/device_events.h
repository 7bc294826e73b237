// What the device API tells whoever watches it, beside its metrics: each
// request answered (when wanted), enrollments, sessions purged after a
// revocation, and refusals for lack of capacity. The device API holds one
// DeviceEvents or none: every hook is then a null test and nothing else.
//
// Every call is made on an I/O thread while a request is being served: an
// implementation must not block, and it never receives a secret (no session
// token, enrollment code or key is passed).
#pragma once

#include <chrono>
#include <string_view>

namespace qx::devices {

// One device request as it was answered.
struct servedRequest {
  std::string_view route;             // the route's label, or "other"
  int status;                         // the answer's HTTP status
  std::string_view code;              // the error envelope's code; empty for a 200
  std::chrono::nanoseconds duration;  // from admission to the answer
  std::string_view device;            // the session's device id; empty without a session
};

class DeviceEvents {
 public:
  virtual ~DeviceEvents() = default;
  // Whether served() is wanted: without it the device API reads no clock
  // and records no answer for it.
  [[nodiscard]] virtual bool wantsRequests() const = 0;
  virtual void served(const servedRequest& request) = 0;
  // The registry enrolled a device, which got this address.
  virtual void enrolled(std::string_view deviceID, std::string_view address) = 0;
  // A device's sessions were purged: revoked (true) or moved to another
  // address (false).
  virtual void purged(std::string_view deviceID, bool revoked) = 0;
  // A request was refused for lack of capacity (its rate window, or no
  // free request slot); code is the refusal's.
  virtual void capacityRefused(std::string_view code) = 0;
};

}  // namespace qx::devices
