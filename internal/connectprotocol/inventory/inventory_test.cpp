/*
 * Pins the exact JSON text of routes and rules: each case fills a record, encodes it through one
 * shared helper and compares the whole string, so a changed key name, key order or omission rule
 * fails here.
 */
#include <gtest/gtest.h>

#include "internal/connectprotocol/inventory/route.h"
#include "internal/connectprotocol/inventory/rule.h"
#include "internal/platform/json/json.h"

namespace qx::routing {
namespace {

template <class T>
std::string encoded(const T& v) {
  std::string out;
  // A failed encode is recorded without stopping the test, so the caller still compares whatever
  // text was written.
  EXPECT_TRUE(json::encode(v, out).ok());
  return out;
}

TEST(InventoryWriteTest, OmissionRules) {
  // An empty gateway disappears while an empty family stays, because omission is chosen field by
  // field in the field table.
  Route onlyDestination;
  onlyDestination.Destination = "10.0.0.0/8";
  EXPECT_EQ(
      encoded(onlyDestination),
      R"({"family":"","table_name":"","destination":"10.0.0.0/8","type":"","source":"","writable":false})");
  EXPECT_EQ(encoded(Rule{}), R"({"family":"","source":"","writable":false})");

  // Present zeros are written; absent optionals are not.
  Route zeros;
  zeros.TableID = 0;
  zeros.Metric = 0;
  EXPECT_EQ(
      encoded(zeros),
      R"({"family":"","table_id":0,"table_name":"","destination":"","metric":0,"type":"","source":"","writable":false})");
  Rule ruleZeros;
  ruleZeros.Priority = 0;
  ruleZeros.TableID = 0;
  // Omission depends on presence, not value, so a negative number is written like any other.
  ruleZeros.SuppressPrefixLength = -1;
  EXPECT_EQ(
      encoded(ruleZeros),
      R"({"family":"","priority":0,"table_id":0,"suppress_prefix_length":-1,"source":"","writable":false})");
}

TEST(InventoryWriteTest, EveryFieldInOrder) {
  // Values are positional and follow the member order of the struct, so moving a member shifts
  // them. 4294967295 is the largest uint32_t; written as signed 32-bit it would come out as -1.
  const Route route{"inet",    4294967295u,    "main", "10.0.0.0/8", "192.168.1.1",
                    "eth0",    "192.168.1.10", -5,     "static",     "link",
                    "unicast", "kernel",       true};
  EXPECT_EQ(
      encoded(route),
      R"({"family":"inet","table_id":4294967295,"table_name":"main","destination":"10.0.0.0/8",)"
      R"("gateway":"192.168.1.1","interface":"eth0","preferred_source":"192.168.1.10","metric":-5,)"
      R"("protocol":"static","scope":"link","type":"unicast","source":"kernel","writable":true})");
  // Every string is non-empty and every optional set, so no key may be missing.
  const Rule rule{"inet6", 100,    254,      "main", "fd00::/8", "::/0",  "0x1", "0xff",
                  "wg0",   "eth0", "to_tbl", "boot", 0,          "agent", true};
  EXPECT_EQ(
      encoded(rule),
      R"({"family":"inet6","priority":100,"table_id":254,"table_name":"main","from":"fd00::/8",)"
      R"("to":"::/0","fwmark":"0x1","fwmask":"0xff","input_interface":"wg0",)"
      R"("output_interface":"eth0","action":"to_tbl","protocol":"boot",)"
      R"("suppress_prefix_length":0,"source":"agent","writable":true})");
}

}  // namespace
}  // namespace qx::routing
