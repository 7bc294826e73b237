// Admission of one device request: every check it passes before a branch
// sees it, in this order, each refusing with its code:
//
//   the bare-POST rule            BAD_REQUEST
//   the client's rate window      CONNECT_RATE_LIMITED
//   a request slot                CONNECT_API_CAPACITY
//   the trusted gateway           FORBIDDEN (not asked of /bootstrap/ paths)
//   the session, for routes that need one, before the body is read
//                                 the store's error (503) or CONNECT_SESSION_REQUIRED
//   the body, at most 32 MiB      CONNECT_PAYLOAD_TOO_LARGE
//   the session again, now that the whole body is here (it may have expired
//   or been purged while the body arrived)
//
// The cheap refusals come first: the bare-POST rule costs no lock, the rate
// window one map probe, the slot one atomic operation; the body is read only
// once every header-based check has passed, so a client without a session
// cannot make the hub hold 32 MiB.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "internal/connecthub/stores/session_store.h"
#include "internal/connectprotocol/protocol/codes.h"
#include "internal/connectprotocol/protocol/routes.h"
#include "internal/platform/core/error.h"
#include "internal/platform/http/handler.h"

namespace qx::devices {

class DeviceAPI;

// Holds one request slot until it goes out of scope, on every way out.
class slotHold {
 public:
  slotHold() = default;
  // Takes a slot of api when one is free; holds none otherwise.
  explicit slotHold(DeviceAPI& api);
  slotHold(slotHold&& other) noexcept;
  slotHold& operator=(slotHold&& other) noexcept;
  ~slotHold();
  explicit operator bool() const { return api_ != nullptr; }

 private:
  DeviceAPI* api_ = nullptr;  // set while a slot is held
};

// Why admission refused a request: a code of the catalogue, or the session
// store's own error, answered 503 with its text.
struct refusal {
  Code code = Code::BadRequest;
  Error store;
};

// What admission decided. The slot stays held until this goes, so that a
// refusal given after it was taken is written while holding it, as is the
// branch's answer.
struct admission {
  std::optional<refusal> refused;  // none: admitted
  bool bootstrap = false;          // reached without the gateway
  slotHold slot;
  std::string body;
  // The valid session, for an admitted request whose route needs one.
  std::optional<deviceSession> session;
};

// Admits r for route (null: a device path that names no route, admitted like
// any other and then answered NOT_FOUND by the caller).
[[nodiscard]] boost::asio::awaitable<admission> admit(DeviceAPI& api, http::Request& r,
                                                      const RouteInfo* route);

}  // namespace qx::devices
