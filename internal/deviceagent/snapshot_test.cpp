/*
 * Checks the mapping from iproute2's JSON to protocol records on fixed sample output, and then the
 * whole path on the machine that runs the tests. The samples go straight to the parse functions,
 * so those tests start no program and give the same result everywhere. The last two tests go
 * further: one feeds parsed routes to the choice of address pool, the other collects a real
 * snapshot and sends it through the JSON encoder and back.
 */
#include "internal/deviceagent/snapshot.h"

#include <gtest/gtest.h>

#include "internal/connectprotocol/protocol/pools.h"
#include "internal/platform/json/json.h"

namespace qx::agent {
namespace {

// Recorded from `ip -json addr show` (trimmed): loopback, a down interface
// without addresses, and a LAN interface with IPv4 and IPv6 addresses.
constexpr std::string_view kAddr = R"([
 {"ifindex":1,"ifname":"lo","flags":["LOOPBACK","UP"],"addr_info":[
   {"family":"inet","local":"127.0.0.1","prefixlen":8,"scope":"host","label":"lo"},
   {"family":"inet6","local":"::1","prefixlen":128,"scope":"host"}]},
 {"ifindex":2,"ifname":"ifb0","flags":["BROADCAST","NOARP"],"addr_info":[]},
 {"ifindex":4,"ifname":"eth0","link_type":"ether","addr_info":[
   {"family":"inet","local":"192.168.1.10","prefixlen":24,"broadcast":"192.168.1.255"},
   {"family":"inet6","local":"fe80::fc:ff:fe00:1","prefixlen":64,"scope":"link"},
   {"valid_life_time":4294967295}]}])";

// `ip -json -4 route show table all`: main-table routes carry no table
// member and no type; local-table ones name both.
constexpr std::string_view kRoutes4 = R"([
 {"dst":"default","gateway":"192.168.1.1","dev":"eth0","flags":[]},
 {"dst":"10.0.0.0/8","gateway":"192.168.1.254","dev":"eth0","metric":100,"protocol":"static","flags":[]},
 {"dst":"192.168.1.0/24","dev":"eth0","protocol":"kernel","scope":"link","prefsrc":"192.168.1.10","flags":[]},
 {"dst":"172.16.5.0/24","dev":"wg0","table":"100","flags":[]},
 {"dst":"172.16.6.0/24","dev":"wg1","table":"vpn","flags":[]},
 {"type":"local","dst":"127.0.0.1","dev":"lo","table":"local","protocol":"kernel","scope":"host","prefsrc":"127.0.0.1","flags":[]}])";

// Four shapes of rule: a table with a reserved name, a rule with nearly every selector set, one
// with an action in place of a table, and one for the main table.
constexpr std::string_view kRules4 = R"([
 {"priority":0,"src":"all","table":"local"},
 {"priority":100,"src":"10.1.0.0","srclen":16,"fwmark":"0x1","fwmask":"0xff","iif":"eth1","table":"100","suppress_prefixlen":0,"protocol":"static"},
 {"priority":200,"src":"all","dst":"10.9.9.9","oif":"wg0","action":"unreachable"},
 {"priority":32766,"src":"all","table":"main"}])";

TEST(Snapshot, AddressesBecomePrefixes) {
  std::vector<std::string> out;
  ASSERT_FALSE(parseAddresses(kAddr, out));
  // Three interfaces give four prefixes: ifb0 has an empty list, and the last entry of eth0 holds
  // only a lifetime, so neither adds one. The order is that of the output.
  EXPECT_EQ(out, (std::vector<std::string>{"127.0.0.1/8", "::1/128", "192.168.1.10/24",
                                           "fe80::fc:ff:fe00:1/64"}));
}

TEST(Snapshot, RoutesMapDestinationsTablesAndTypes) {
  std::vector<routing::Route> out;
  ASSERT_FALSE(parseRoutes(kRoutes4, "inet", out));
  // An assertion that ends the test, because the loop below uses the same index for out and want.
  ASSERT_EQ(out.size(), 6u);
  struct Want {
    std::string destination;
    // Unset for the table "vpn": a name with no reserved number must not be given one.
    std::optional<uint32_t> table;
    std::string tableName, type;
  };
  const Want want[] = {
      {"0.0.0.0/0", 254, "main", "unicast"},
      {"10.0.0.0/8", 254, "main", "unicast"},
      {"192.168.1.0/24", 254, "main", "unicast"},
      {"172.16.5.0/24", 100, "", "unicast"},
      {"172.16.6.0/24", std::nullopt, "vpn", "unicast"},
      {"127.0.0.1/32", 255, "local", "local"},
  };
  // Position matters: routes must come out in the order in which ip printed them.
  for (std::size_t i = 0; i < out.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(out[i].Destination, want[i].destination);
    EXPECT_EQ(out[i].TableID, want[i].table);
    EXPECT_EQ(out[i].TableName, want[i].tableName);
    EXPECT_EQ(out[i].Type, want[i].type);
    EXPECT_EQ(out[i].Family, "inet");
    EXPECT_EQ(out[i].Source, kCollectedSource);
    EXPECT_FALSE(out[i].Writable);
  }
  EXPECT_EQ(out[1].Gateway, "192.168.1.254");
  // The metric is optional, and comparing it with a plain number also fails if it is missing.
  EXPECT_EQ(out[1].Metric, 100);
  EXPECT_EQ(out[1].Protocol, "static");
  EXPECT_EQ(out[2].PreferredSource, "192.168.1.10");
  EXPECT_EQ(out[2].Scope, "link");
  EXPECT_EQ(out[0].Device, "eth0");

  std::vector<routing::Route> v6;
  // The same words under the other family: "default" becomes ::/0 and a bare host gets /128.
  ASSERT_FALSE(parseRoutes(R"([{"dst":"default","gateway":"fd00::1","dev":"eth0"},
                               {"type":"local","dst":"::1","table":"local"}])",
                           "inet6", v6));
  ASSERT_EQ(v6.size(), 2u);
  EXPECT_EQ(v6[0].Destination, "::/0");
  EXPECT_EQ(v6[1].Destination, "::1/128");
}

TEST(Snapshot, RulesMapSelectorsMarksAndTables) {
  std::vector<routing::Rule> out;
  ASSERT_FALSE(parseRules(kRules4, "inet", out));
  ASSERT_EQ(out.size(), 4u);
  // Priority 0 was printed by ip and must arrive as a value, not as an absent one.
  EXPECT_EQ(out[0].Priority, 0);
  EXPECT_EQ(out[0].TableID, 255u);
  EXPECT_EQ(out[0].From, "");  // "all" selects nothing in particular
  const routing::Rule& r = out[1];
  EXPECT_EQ(r.From, "10.1.0.0/16");
  EXPECT_EQ(r.FwMark, "0x1");
  EXPECT_EQ(r.FwMask, "0xff");
  EXPECT_EQ(r.InputInterface, "eth1");
  EXPECT_EQ(r.TableID, 100u);
  // Again a zero that counts: it must not be lost as if the member were missing.
  EXPECT_EQ(r.SuppressPrefixLength, 0);
  EXPECT_EQ(r.Protocol, "static");
  // The rule gives "dst" without "dstlen", so it stands for one host.
  EXPECT_EQ(out[2].To, "10.9.9.9/32");
  EXPECT_EQ(out[2].OutputInterface, "wg0");
  EXPECT_EQ(out[2].Action, "unreachable");
  // A rule without a table must not fall back to main, as a route without one does.
  EXPECT_FALSE(out[2].TableID.has_value());
  EXPECT_EQ(out[3].TableName, "main");
}

TEST(Snapshot, BlankOutputIsEmptyAndGarbageIsAnError) {
  std::vector<routing::Route> routes;
  EXPECT_FALSE(parseRoutes(" \n", "inet6", routes));  // IPv6 switched off
  EXPECT_TRUE(routes.empty());
  std::vector<std::string> addrs;
  // Stands for plain text where JSON is expected. The message has to name the command, so that a
  // reader knows whose output was not understood.
  const Error err = parseAddresses("Object \"addr\" is unknown", addrs);
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("ip -json addr"), std::string::npos);
  std::vector<routing::Rule> rules;
  // The lenient mode forgives unknown members, not a value of the wrong kind: text in place of a
  // number is still an error.
  EXPECT_TRUE(parseRules(R"([{"priority":"high"}])", "inet", rules));
}

// What the hub does with the collected snapshot: the route to 10.0.0.0/8
// rules out the first pool, the LAN and the host routes rule out nothing.
TEST(Snapshot, CollectedRoutesSteerThePoolChoice) {
  protocol::NetworkSnapshot s;
  s.Addresses.emplace();
  s.Routes.emplace();
  ASSERT_FALSE(parseAddresses(kAddr, *s.Addresses));
  ASSERT_FALSE(parseRoutes(kRoutes4, "inet", *s.Routes));
  // Pools are numbered from 0, so the list without 0 shows that the first one was ruled out.
  EXPECT_EQ(protocol::CompatiblePools(s), (std::vector<int64_t>{1, 2}));
}

TEST(Snapshot, CollectsFromThisMachine) {
  protocol::NetworkSnapshot s;
  const Error err = collectSnapshot(s);
  // Matches words from the message that runIp returns when it finds no ip program. If that message
  // changes, a machine without iproute2 fails this test instead of skipping it. Any other error is
  // a failure.
  if (err && err.text().find("not installed") != std::string::npos) GTEST_SKIP() << err.text();
  ASSERT_FALSE(err) << err.text();
  // All four lists must exist, even those that may be empty on this machine, such as Configured.
  ASSERT_TRUE(s.Addresses && s.Routes && s.Rules && s.Configured);
  // Every machine has its loopback address and the local table's routes.
  EXPECT_NE(std::find(s.Addresses->begin(), s.Addresses->end(), "127.0.0.1/8"), s.Addresses->end());
  EXPECT_FALSE(s.Routes->empty());
  // The snapshot is written and read back unchanged, as the hub will.
  std::string text;
  // Strict reading makes the round trip demanding: a key the encoder writes and the reader does
  // not know would fail, and the comparison catches a value lost or altered on the way.
  ASSERT_FALSE(json::encode(s, text));
  protocol::NetworkSnapshot back;
  ASSERT_FALSE(json::decode(text, back, json::Mode::Strict));
  EXPECT_EQ(back, s);
}

}  // namespace
}  // namespace qx::agent
