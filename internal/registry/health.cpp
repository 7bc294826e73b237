/*
 * Answers liveness, readiness and metrics requests through one router, with the security headers
 * wrapped around the whole. Liveness is a fixed reply, while readiness posts a database probe to
 * the blocking executor and polls for its result from the request's coroutine. Probe and request
 * share a promise and an atomic flag, both held by shared pointers, so either side may finish
 * first.
 */
#include "internal/registry/health.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <string>
#include <utility>

#include "internal/platform/json/json.h"
#include "internal/platform/web/router.h"
#include "internal/platform/web/security_headers.h"

namespace qx::registry {
namespace {

namespace asio = boost::asio;

// How often a waiting /readyz looks whether its probe has finished: a probe
// is asked for rarely, so polling costs nothing and needs no cross-thread
// wake-up of the request's coroutine.
constexpr auto kPollEvery = std::chrono::milliseconds(5);

asio::awaitable<void> answer(http::Response& res, int status, std::string body) {
  res.setHeader("Content-Type", "application/json");
  res.setHeader("Cache-Control", "no-store");
  co_await res.send(status, std::move(body));
}

std::string unready(std::string_view why) {
  std::string body = "{\"status\":\"unready\",\"database\":";
  json::appendString(body, why);
  body += "}\n";
  return body;
}

}  // namespace

Health::Health(Store& store, asio::any_io_executor blocking, std::chrono::milliseconds deadline)
    : store_(store), blocking_(std::move(blocking)), deadline_(deadline) {}

http::Handler Health::handler(http::Handler next) {
  auto router = std::make_shared<web::Router>();
  router->handle("GET", "/livez", [](http::Request&, http::Response& res) {
    return answer(res, 200, "{\"status\":\"live\"}\n");
  });
  // The route captures this, so the Health object must outlive the returned handler.
  router->handle("GET", "/readyz",
                 [this](http::Request&, http::Response& res) { return readyz(res); });
  router->handle("GET", "/metrics", std::move(next));
  return web::securityHeaders(
      [router = std::shared_ptr<const web::Router>(std::move(router))](
          http::Request& req, http::Response& res) { return router->serve(req, res); });
}

asio::awaitable<void> Health::readyz(http::Response& res) {
  // exchange sets the flag and returns its old value in one step, so of two requests arriving
  // together just one starts a probe.
  if (probing_->exchange(true)) {
    co_await answer(res, 503, unready("the previous probe has not finished"));
    co_return;
  }
  auto result = std::make_shared<std::promise<Error>>();
  std::future<Error> done = result->get_future();
  // Captures the store's address and shared pointers rather than this or locals, because the probe
  // may still run after the request has been answered. The flag is cleared last, when the result
  // is already set.
  asio::post(blocking_, [store = &store_, result, probing = probing_] {
    result->set_value(store->ready());
    probing->store(false);
  });
  const auto deadline = std::chrono::steady_clock::now() + deadline_;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
         std::chrono::steady_clock::now() < deadline) {
    timer.expires_after(kPollEvery);
    co_await timer.async_wait(asio::use_awaitable);
  }
  // The loop also ends at the deadline, so the future is looked at once more: get() on an
  // unfinished probe would block the thread.
  if (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    co_await answer(res, 503, unready("no answer within the deadline"));
    co_return;
  }
  const Error err = done.get();
  if (err) {
    co_await answer(res, 503, unready(err.text()));
  } else {
    co_await answer(res, 200, "{\"status\":\"ready\"}\n");
  }
}

}  // namespace qx::registry
