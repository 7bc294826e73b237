// What the pipeline hands to each branch of the device API: the request, the
// body it has read, whether the path lies under /bootstrap/, and the four
// per-request operations every branch answers with. A branch answers exactly
// once (fail, succeed or registryFailure) and then returns.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>
#include <tuple>

#include "internal/connecthub/devices/body_work.h"
#include "internal/connecthub/devices/device_api.h"
#include "internal/connecthub/server/write_json.h"
#include "internal/platform/core/error.h"
#include "internal/platform/http/handler.h"
#include "internal/platform/json/json.h"

namespace qx::devices {

// {"data": value}: written like a map with the single key "data".
template <class T>
struct dataEnvelope {
  T data;
};

// {"error": {"code": code}}.
struct errorCode {
  std::string code;
};
struct errorEnvelope {
  errorCode error;
};

}  // namespace qx::devices

template <class T>
struct qx::json::Fields<qx::devices::dataEnvelope<T>> {
  static constexpr auto list = std::tuple{field("data", &qx::devices::dataEnvelope<T>::data)};
};
template <>
struct qx::json::Fields<qx::devices::errorCode> {
  static constexpr auto list = std::tuple{field("code", &qx::devices::errorCode::code)};
};
template <>
struct qx::json::Fields<qx::devices::errorEnvelope> {
  static constexpr auto list = std::tuple{field("error", &qx::devices::errorEnvelope::error)};
};

namespace qx::devices {

struct deviceRequest {
  DeviceAPI& api;
  http::Request& r;
  http::Response& w;
  std::string body;
  bool bootstrap = false;

  // Answers the error envelope with status.
  boost::asio::awaitable<void> fail(int status, std::string_view code);

  // Answers 200 with the data envelope around data.
  template <class T>
  boost::asio::awaitable<void> succeed(T data) {
    const dataEnvelope<T> envelope{std::move(data)};  // named: see refuse()
    co_await server::writeJSON(w, 200, envelope);
  }

  // Decodes the body strictly into target: exactly one JSON value, keys that
  // name no field refused at every depth.
  template <class T>
  bool decodeStrict(T& target) const {
    return json::decode(body, target, json::Mode::Strict, bodyBudget(body.size())).ok();
  }

  // Answers a registry error: its own code when it begins with "CONNECT_",
  // otherwise "CONNECT_REGISTRY_UNAVAILABLE"; 503 for codes that say the
  // registry is unavailable, not ready or answered nonsense, 400 otherwise.
  boost::asio::awaitable<void> registryFailure(const Error& err);

  // The request's cancellation, passed on every registry call.
  Context ctx() const { return r.context(); }
};

// The status and code that registryFailure answers for err.
std::pair<int, std::string_view> registryStatus(const Error& err);

// The branches, dispatched by exact path.
boost::asio::awaitable<void> enroll(deviceRequest& q);     // /bootstrap/enroll
boost::asio::awaitable<void> challenge(deviceRequest& q);  // /bootstrap/challenge, /exchange/challenge
boost::asio::awaitable<void> proof(deviceRequest& q);      // /bootstrap/restore, /exchange/session
boost::asio::awaitable<void> sample(deviceRequest& q);     // /exchange/sample
boost::asio::awaitable<void> peers(deviceRequest& q);      // /control/peers

}  // namespace qx::devices
