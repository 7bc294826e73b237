// Router: exact method-and-path routing with the standard replies of the
// service: 404 "404 page not found", 405 "Method Not Allowed" with Allow, a
// 307 redirect to the clean form of a path, and HEAD served by GET routes.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/http/handler.h"

namespace qx::web {

class Router {
 public:
  // Routes method on exactly path (decoded, letter case significant; the
  // query is ignored). A GET route also answers HEAD. Register every route
  // before serving; the router is read-only afterwards.
  void handle(std::string method, std::string path, http::Handler handler);

  boost::asio::awaitable<void> serve(http::Request& req, http::Response& res) const;

 private:
  struct Route {
    std::string method, path;
    http::Handler handler;
  };
  std::vector<Route> routes_;
};

// The clean form of a URL path: a leading "/", no repeated slashes, no "."
// or ".." segments; a trailing slash is kept. "" becomes "/".
std::string cleanPath(std::string_view path);

}  // namespace qx::web
