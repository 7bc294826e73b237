// The API's routes as data: what each answers and who may call it. The
// table itself, with the handlers, is in api.cpp; this view of it lets the
// OpenAPI document be checked against it.
#pragma once

#include <string_view>
#include <vector>

namespace qx::registry::admin {

enum class Allowed {
  Anyone,      // every operator, within its scope
  Admins,      // the admin role, within its scope
  FullAdmins,  // admins without a limit: the operators themselves
};

struct RouteSpec {
  std::string_view method;
  std::string_view pattern;  // below kApiPrefix, "{name}" for one segment
  Allowed who;
};

// Every route, in the table's order.
std::vector<RouteSpec> routeSpecs();

// The routes the transport answers itself, before and around Api::call
// (log-in, log-out, the caller): the document describes them too.
inline constexpr RouteSpec kTransportRoutes[] = {
    {"POST", "/session", Allowed::Anyone},
    {"DELETE", "/session", Allowed::Anyone},
    {"GET", "/me", Allowed::Anyone},
};

// The OpenAPI 3.1 document of every route (openapi.json, as served).
std::string_view openApiDocument();

}  // namespace qx::registry::admin
