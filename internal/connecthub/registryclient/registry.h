// The registry is one awaitable call. The hub keeps no durable state: every
// enrollment, challenge, device lookup and sample goes through Call, and every
// failure comes back as an Error whose text is a code.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "internal/connectprotocol/protocol/codes.h"
#include "internal/connectprotocol/protocol/records.h"

#include "internal/platform/core/context.h"
#include "internal/platform/core/error.h"
#include "internal/platform/json/json.h"

namespace qx::devices {

// Receives the exact JSON text of the answer's data and decodes it into the
// caller's output; its Error is the call's result.
using Sink = std::function<Error(std::string_view data)>;

class Registry {
 public:
  virtual ~Registry() = default;
  // Sends one action. input is the action's input already written as JSON.
  // ctx is the device request's cancellation: once it fires the call returns
  // promptly with "CONNECT_REGISTRY_UNAVAILABLE".
  virtual boost::asio::awaitable<Error> Call(Context ctx, std::string_view action,
                                             std::string input, Sink output) = 0;
};

// The registry of a hub configured without one: every action is
// unavailable.
class UnavailableRegistry final : public Registry {
 public:
  boost::asio::awaitable<Error> Call(Context, std::string_view, std::string, Sink) override {
    co_return Error(codes::kRegistryUnavailable);
  }
};

// Sends input, already written as JSON, and decodes the data leniently into
// out (a null data leaves out untouched).
template <class Out>
boost::asio::awaitable<Error> callWritten(Registry& registry, Context ctx, std::string_view action,
                                          std::string input, Out& out) {
  co_return co_await registry.Call(
      std::move(ctx), action, std::move(input),
      [&out](std::string_view data) { return json::decode(data, out, json::Mode::Lenient); });
}

// Typed convenience: writes in with the JSON writer, then as callWritten.
template <class In, class Out>
boost::asio::awaitable<Error> call(Registry& registry, Context ctx, std::string_view action,
                                   const In& in, Out& out) {
  std::string body;
  if (Error err = json::encode(in, body)) co_return err;
  co_return co_await callWritten(registry, std::move(ctx), action, std::move(body), out);
}

// Fetches one device record ("device" action). On error out may be partly
// filled; callers look at the error first.
inline boost::asio::awaitable<Error> device(Registry& registry, Context ctx, std::string id,
                                            protocol::Device& out) {
  const std::map<std::string, std::string> input{{"device_id", std::move(id)}};
  co_return co_await call(registry, std::move(ctx), "device", input, out);
}

}  // namespace qx::devices
