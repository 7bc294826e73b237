#include "internal/connecthub/compose/compose.h"

#include <gtest/gtest.h>

#include "internal/platform/http/testing/fake.h"

namespace qx::server {
namespace {

TEST(ComposeTest, DevicePrefixesOnTheDecodedPathGoToTheDeviceAPI) {
  devices::DeviceOptions options;
  options.GatewaySource = "192.0.2.1";
  options.GatewayKey = "k";
  const http::Handler h = NewHandlerWithDevices(Build{"v1", "c1"}, options);
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;
  } cases[] = {
      {"GET", "/healthz", 200, "{\"status\":\"ok\"}\n"},
      {"GET", "/api/v1/system", 200,
       R"({"service":"quorix-connect-hub","build":{"version":"v1","commit":"c1","goos":"linux","goarch":"amd64"}})"
       "\n"},
      // Without the trailing slash, or in another letter case, a base path.
      {"POST", "/exchange", 404, "404 page not found\n"},
      {"POST", "/Bootstrap/enroll", 404, "404 page not found\n"},
      // Below the prefixes every path and method gets the device API's JSON.
      {"GET", "/bootstrap/enroll", 400, "{\"error\":{\"code\":\"BAD_REQUEST\"}}\n"},
      {"POST", "/control/anything", 403, "{\"error\":{\"code\":\"FORBIDDEN\"}}\n"},
      {"POST", "/exchange/", 403, "{\"error\":{\"code\":\"FORBIDDEN\"}}\n"},
      {"POST", "/bootstrap/nothing", 404, "{\"error\":{\"code\":\"NOT_FOUND\"}}\n"},
      // The decoded path decides: an escaped slash still reaches the device
      // API, which refuses the escape.
      {"POST", "/bootstrap%2Fenroll", 400, "{\"error\":{\"code\":\"BAD_REQUEST\"}}\n"},
  };
  for (const auto& c : cases) {
    http::FakeRequest r(c.method, c.target);
    r.remote = "198.51.100.1:1000";
    http::FakeResponse w;
    http::serveFake(h, r, w);
    EXPECT_EQ(w.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(w.body, c.body) << c.method << " " << c.target;
    // Exactly one security wrapper on each side.
    int cacheControl = 0;
    for (const auto& [k, v] : w.headers) cacheControl += k == "Cache-Control" && v == "no-store";
    EXPECT_EQ(cacheControl, 1) << c.target;
    EXPECT_EQ(w.header("X-Content-Type-Options"), "nosniff") << c.target;
  }
}

}  // namespace
}  // namespace qx::server
