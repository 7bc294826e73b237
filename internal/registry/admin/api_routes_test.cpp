// The route table and the OpenAPI document describe the same API: every
// route has its operation, and every operation is a route of the table or
// one the transport answers.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "internal/platform/testing/openapi_check.h"
#include "internal/registry/admin/api_routes.h"

namespace qx::registry::admin {
namespace {

std::string operation(const RouteSpec& r) {
  return std::string(r.method) + " " + std::string(r.pattern);
}

TEST(ApiRoutesTest, DocumentHasEveryRouteAndNothingElse) {
  std::unique_ptr<testing::OpenApiCheck> doc;
  Error err = testing::OpenApiCheck::load(openApiDocument(), doc);
  ASSERT_TRUE(err.ok()) << err.text();
  std::set<std::string> routes;
  for (const RouteSpec& r : routeSpecs()) {
    EXPECT_TRUE(routes.insert(operation(r)).second) << "twice in the table: " << operation(r);
  }
  for (const RouteSpec& r : kTransportRoutes) {
    EXPECT_TRUE(routes.insert(operation(r)).second)
        << "the transport's and the table's: " << operation(r);
  }
  EXPECT_EQ(doc->operations(), routes);
}

}  // namespace
}  // namespace qx::registry::admin
