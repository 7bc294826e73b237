// One device request as the pipeline hands it to a branch: the request, the
// body it has read, whether the path lies under /bootstrap/, what the branch
// may use (the registry, the sessions, the lease settings, the clock, the
// worker threads for large bodies), and the four per-request operations
// every branch answers with, over the JSON envelopes they write. A branch answers exactly once
// (fail, succeed or registryFailure) and then returns.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "internal/connecthub/deviceapi/body_work.h"
#include "internal/connecthub/deviceapi/device_events.h"
#include "internal/connecthub/deviceapi/device_metrics.h"
#include "internal/connecthub/deviceapi/lease.h"
#include "internal/connecthub/registryclient/registry.h"
#include "internal/connecthub/stores/clock.h"
#include "internal/connecthub/stores/sessions.h"
#include "internal/connectprotocol/protocol/codes.h"
#include "internal/platform/core/error.h"
#include "internal/platform/http/handler.h"
#include "internal/platform/json/json.h"
#include "internal/platform/web/write_json.h"
#include "internal/platform/work/pool.h"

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
  Registry& registry;
  const Sessions& sessions;
  const LeaseSettings& leases;
  const Clock& clock;
  work::Pool& workers;  // where large bodies are worked on (see body_work.h)
  http::Request& r;
  http::Response& w;
  std::string body;
  bool bootstrap = false;
  const DeviceMetrics* metrics = nullptr;  // null when metrics are off
  // The request's valid session, judged after the whole body arrived, for a
  // route that needs one (admission.h).
  std::optional<deviceSession> session{};
  DeviceEvents* events = nullptr;  // null when nobody listens

  // Answers the error envelope with code and its status from the catalogue.
  boost::asio::awaitable<void> fail(Code code);
  // The same for a code that is not the hub's own (the registry's, a
  // store's), with the status its rule gives.
  boost::asio::awaitable<void> fail(int status, std::string_view code);

  // Answers 200 with the data envelope around data.
  template <class T>
  boost::asio::awaitable<void> succeed(T data) {
    const dataEnvelope<T> envelope{std::move(data)};  // named: see refuse()
    co_await web::writeJSON(w, 200, envelope);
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
  Time now() const { return clock(); }
};

// The status and code that registryFailure answers for err.
std::pair<int, std::string_view> registryStatus(const Error& err);

// Answers the error envelope with status, outside any branch, and counts the
// refusal in m (when metrics are on).
boost::asio::awaitable<void> refuse(const DeviceMetrics* m, http::Response& w, int status,
                                    std::string_view code);
inline boost::asio::awaitable<void> refuse(const DeviceMetrics* m, http::Response& w, Code code) {
  return refuse(m, w, Status(code), Text(code));
}

}  // namespace qx::devices
