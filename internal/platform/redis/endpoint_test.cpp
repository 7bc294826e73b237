/*
 * Runs a table of URLs through parseEndpoint, each into a fresh Endpoint, and compares the outcome
 * with the row. Accepted rows have all six fields compared, while refused rows have only their
 * error text checked.
 */
#include "internal/platform/redis/endpoint.h"

#include <gtest/gtest.h>

namespace qx::redis {
namespace {

TEST(EndpointTest, ReadsTheTwoFormsAndRefusesEverythingElse) {
  struct Case {
    const char* text;
    bool ok;
    // Filled in the order Endpoint declares its fields: host, port, path, user, password, db. Unix
    // rows still expect 6379, because that branch leaves the default port alone. Refused rows
    // leave this empty, as it is never read for them.
    Endpoint want;
  } cases[] = {
      {"redis://127.0.0.1:6380", true, {"127.0.0.1", 6380, "", "", "", 0}},
      {"redis://127.0.0.1:6380/", true, {"127.0.0.1", 6380, "", "", "", 0}},
      {"redis://cache.example:7000/3", true, {"cache.example", 7000, "", "", "", 3}},
      {"redis://cache.example", true, {"cache.example", 6379, "", "", "", 0}},
      {"redis://[::1]:6379/2", true, {"::1", 6379, "", "", "", 2}},
      {"redis://:s%40cret@10.0.0.2:6379/1", true, {"10.0.0.2", 6379, "", "", "s@cret", 1}},
      {"redis://hub:pw@10.0.0.2:6379", true, {"10.0.0.2", 6379, "", "hub", "pw", 0}},
      {"unix:///run/redis/redis.sock", true, {"", 6379, "/run/redis/redis.sock", "", "", 0}},
      {"unix:///run/redis.sock?db=5", true, {"", 6379, "/run/redis.sock", "", "", 5}},
      {"unix://:pw@/run/redis.sock", true, {"", 6379, "/run/redis.sock", "", "pw", 0}},
      {"", false, {}},
      {"127.0.0.1:6379", false, {}},
      {"http://127.0.0.1:6379", false, {}},
      {"redis://", false, {}},
      {"redis://:6379", false, {}},
      {"redis://host:0", false, {}},
      {"redis://host:65536", false, {}},
      {"redis://host:port", false, {}},
      {"redis://host:6379/x", false, {}},
      {"redis://host:6379/-1", false, {}},
      {"redis://host:6379/1/2", false, {}},
      {"redis://host:6379?db=1", false, {}},
      {"redis://host:6379#f", false, {}},
      {"redis://host:6379/99999999", false, {}},
      {"unix://", false, {}},
      {"unix:///", false, {}},
      {"unix://host/run/redis.sock", false, {}},
      {"unix:///run/redis.sock?db=", false, {}},
      {"unix:///run/redis.sock?db=x", false, {}},
      {"unix:///run/redis.sock?dbx=1", false, {}},
      {"unix:relative.sock", false, {}},
  };
  for (const auto& c : cases) {
    Endpoint e;
    const Error err = parseEndpoint(c.text, e);
    // A mismatch here ends the whole test, since the checks below depend on whether the URL was
    // accepted; the streamed text names the row.
    ASSERT_EQ(err.ok(), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_EQ(err.text(), "redis endpoint invalid") << c.text;
      // The fields are unspecified after an error, so they are not compared.
      continue;
    }
    // These checks do not stop at a failure, so one run shows every wrong field of every row
    // reached.
    EXPECT_EQ(e.host, c.want.host) << c.text;
    EXPECT_EQ(e.port, c.want.port) << c.text;
    EXPECT_EQ(e.path, c.want.path) << c.text;
    EXPECT_EQ(e.user, c.want.user) << c.text;
    EXPECT_EQ(e.password, c.want.password) << c.text;
    EXPECT_EQ(e.db, c.want.db) << c.text;
  }
}

}  // namespace
}  // namespace qx::redis
