// Peer listing: the gateway asks for every known device.
#include <map>
#include <optional>
#include <vector>

#include "internal/connecthub/deviceapi/branches.h"
#include "internal/connectprotocol/protocol/codes.h"

namespace qx::devices {

namespace {

// The peer listing takes no parameters: only {} or null decode into this.
struct noParameters {};

}  // namespace
}  // namespace qx::devices

template <>
struct qx::json::Fields<qx::devices::noParameters> {
  static constexpr auto list = std::tuple{};
};

namespace qx::devices {

boost::asio::awaitable<void> peers(deviceRequest& q) {
  noParameters none;
  if (!q.decodeStrict(none)) co_return co_await q.fail(Code::BadRequest);
  // null stays null and [] stays []: the list is handed on as the registry
  // gave it.
  std::optional<std::vector<protocol::Device>> list;
  const std::map<std::string, std::string> input;
  if (Error err = co_await call(q.registry, q.ctx(), "peers", input, list)) {
    co_return co_await q.registryFailure(err);
  }
  co_await q.succeed(std::move(list));
}

}  // namespace qx::devices
