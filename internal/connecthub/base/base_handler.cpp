#include "internal/connecthub/base/base_handler.h"

#include <memory>

#include "internal/platform/web/router.h"
#include "internal/platform/web/security_headers.h"
#include "internal/platform/web/write_json.h"

namespace qx::server {
namespace {

struct statusResponse {
  std::string Status;
};

struct systemResponse {
  std::string Service;
  server::Build Build;
};

}  // namespace
}  // namespace qx::server

template <>
struct qx::json::Fields<qx::server::statusResponse> {
  static constexpr auto list = std::tuple{field("status", &qx::server::statusResponse::Status)};
};

template <>
struct qx::json::Fields<qx::server::systemResponse> {
  using T = qx::server::systemResponse;
  static constexpr auto list = std::tuple{field("service", &T::Service), field("build", &T::Build)};
};

namespace qx::server {

http::Handler NewHandler(Build build) {
  // The answers are made once, here; each route only writes its own. The
  // routes are plain functions handing back the sending of their answer, so
  // a request costs a single coroutine frame.
  auto router = std::make_shared<web::Router>();
  router->handle("GET", "/healthz",
                 [value = statusResponse{"ok"}](http::Request&, http::Response& res) {
                   return web::writeJSON(res, 200, value);
                 });
  router->handle("GET", "/readyz",
                 [value = statusResponse{"ready"}](http::Request&, http::Response& res) {
                   return web::writeJSON(res, 200, value);
                 });
  router->handle(
      "GET", "/api/v1/system",
      [value = systemResponse{"quorix-connect-hub", std::move(build)}](
          http::Request&, http::Response& res) { return web::writeJSON(res, 200, value); });
  return web::securityHeaders(
      [router = std::shared_ptr<const web::Router>(std::move(router))](
          http::Request& req, http::Response& res) { return router->serve(req, res); });
}

}  // namespace qx::server
