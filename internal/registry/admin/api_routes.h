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

}  // namespace qx::registry::admin
