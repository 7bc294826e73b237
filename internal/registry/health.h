// The registry's health answers, served on its metrics listener in front of
// GET /metrics:
//
//   GET /livez   200 {"status":"live"}: the process serves requests.
//   GET /readyz  200 {"status":"ready"} when the database answers a trivial
//                query (Store::ready) within the deadline, else 503
//                {"status":"unready","database":"<why>"}.
//
// A probe runs only when /readyz is asked, on the blocking executor, and
// only one at a time: while one is still running (a database that hangs),
// further asks are answered 503 at once instead of piling up threads.
// GET /metrics goes to the next handler; anything else gets the router's
// 404 or 405.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <memory>

#include "internal/platform/http/handler.h"
#include "internal/registry/store.h"

namespace qx::registry {

class Health {
 public:
  // store must outlive every request; blocking runs the probes.
  Health(Store& store, boost::asio::any_io_executor blocking,
         std::chrono::milliseconds deadline = std::chrono::seconds(1));

  // GET /livez, GET /readyz, and GET /metrics answered by next.
  http::Handler handler(http::Handler next);

 private:
  boost::asio::awaitable<void> readyz(http::Response& res);

  Store& store_;
  boost::asio::any_io_executor blocking_;
  std::chrono::milliseconds deadline_;
  // Shared with a running probe, which may outlive a request that gave up.
  std::shared_ptr<std::atomic<bool>> probing_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace qx::registry
