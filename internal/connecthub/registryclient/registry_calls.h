// The registry as the branches use it: typed calls carrying the request's
// cancellation, and the device lookup they share. Without a registry every
// action is unavailable.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "internal/connecthub/registryclient/registry.h"
#include "internal/connectprotocol/protocol/codes.h"
#include "internal/connectprotocol/protocol/records.h"
#include "internal/platform/core/context.h"
#include "internal/platform/core/error.h"

namespace qx::devices {

class RegistryCalls {
 public:
  explicit RegistryCalls(std::shared_ptr<Registry> registry) : registry_(std::move(registry)) {}

  // Sends one action with the request's cancellation.
  template <class In, class Out>
  [[nodiscard]] boost::asio::awaitable<Error> call(Context ctx, std::string_view action,
                                                   const In& in, Out& out) const {
    if (!registry_) co_return Error(codes::kRegistryUnavailable);
    co_return co_await devices::call(*registry_, std::move(ctx), action, in, out);
  }

  // The same with the input already written as JSON.
  template <class Out>
  [[nodiscard]] boost::asio::awaitable<Error> callWritten(Context ctx, std::string_view action,
                                                          std::string input, Out& out) const {
    if (!registry_) co_return Error(codes::kRegistryUnavailable);
    co_return co_await devices::callWritten(*registry_, std::move(ctx), action, std::move(input),
                                            out);
  }

  // Fetches one device record ("device" action). On error out may be partly
  // filled; callers look at the error first.
  [[nodiscard]] boost::asio::awaitable<Error> device(Context ctx, std::string id,
                                                     protocol::Device& out) const {
    const std::map<std::string, std::string> input{{"device_id", std::move(id)}};
    co_return co_await call(std::move(ctx), "device", input, out);
  }

 private:
  std::shared_ptr<Registry> registry_;
};

}  // namespace qx::devices
