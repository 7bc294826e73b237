/*
 * Feeds CompatiblePools hand-built snapshots and compares the pool indices it returns with the
 * expected ones, in ascending order. Two builders fill one list each, so a table row shows the
 * effect of addresses or of routes alone, and the last tests combine lists. The indices refer to
 * positions in kPools, so reordering that table changes what the rows mean.
 */
#include "internal/connectprotocol/protocol/pools.h"

#include <gtest/gtest.h>

namespace qx::protocol {
namespace {

using Indices = std::vector<int64_t>;

// An empty argument gives a present but empty list, while the other lists stay absent.
NetworkSnapshot withAddresses(std::vector<std::string> addresses) {
  NetworkSnapshot s;
  s.Addresses = std::move(addresses);
  return s;
}

NetworkSnapshot withRoutes(std::vector<std::string> destinations) {
  NetworkSnapshot s;
  // The list is optional and has to be made present before push_back can reach it.
  s.Routes.emplace();
  for (auto& d : destinations) {
    routing::Route r;
    r.Destination = std::move(d);
    s.Routes->push_back(r);
  }
  return s;
}

TEST(PoolsTest, PoolTextsAndExchangeAddresses) {
  const char* exchange[] = {"10.240.0.1", "172.30.0.1", "192.168.240.1"};
  for (size_t i = 0; i < kPools.size(); ++i) {
    EXPECT_EQ(parsedPools()[i].text(), kPools[i]);
    // No masked() is needed before next() because the pool texts carry no host bits.
    EXPECT_EQ(parsedPools()[i].addr().next().text(), exchange[i]);
  }
}

TEST(PoolsTest, CompatiblePools) {
  struct Case {
    const char* name;
    NetworkSnapshot snapshot;
    Indices want;
  } cases[] = {
      {"absent lists", {}, {0, 1, 2}},
      {"empty lists", withAddresses({}), {0, 1, 2}},
      {"host inside pool 0", withAddresses({"10.240.7.9/32"}), {1, 2}},
      {"wide address", withAddresses({"10.1.2.3/8"}), {1, 2}},
      {"very wide address", withAddresses({"10.0.0.1/4"}), {1, 2}},
      {"neighbour /16", withAddresses({"10.241.0.1/16"}), {0, 1, 2}},
      {"address of length 1 counts", withAddresses({"128.0.0.1/1"}), {0}},
      {"address of length 0 is skipped", withAddresses({"10.240.0.1/0"}), {0, 1, 2}},
      {"172.16/12", withAddresses({"172.16.0.1/12"}), {0, 2}},
      {"192.168/16", withAddresses({"192.168.0.1/16"}), {0, 1}},
      {"192.168.1/24", withAddresses({"192.168.1.10/24"}), {0, 1, 2}},
      {"bare address skipped", withAddresses({"192.168.240.5"}), {0, 1, 2}},
      {"leading zero skipped", withAddresses({"010.240.0.1/16"}), {0, 1, 2}},
      {"garbage skipped", withAddresses({"", "/", "x/8", "10.240.0.0/33"}), {0, 1, 2}},
      {"IPv6 excludes nothing",
       withAddresses({"::ffff:10.240.0.0/112", "::/0", "fd00::/8"}),
       {0, 1, 2}},
      {"all three taken", withAddresses({"10.240.0.0/16", "172.30.1.1/24", "192.168.250.1/32"}),
       Indices{}},
      {"route to 10/8", withRoutes({"10.0.0.0/8"}), {1, 2}},
      {"default route", withRoutes({"0.0.0.0/0"}), {0, 1, 2}},
      {"route shorter than 8", withRoutes({"128.0.0.0/1", "0.0.0.0/7"}), {0, 1, 2}},
      {"route of length 8 counts", withRoutes({"192.0.0.0/8"}), {0, 1}},
      {"route host bits ignored", withRoutes({"172.30.255.255/16"}), {0, 2}},
      {"unparsable route skipped", withRoutes({"default", "10.0.0.0"}), {0, 1, 2}},
  };
  for (const auto& c : cases) EXPECT_EQ(CompatiblePools(c.snapshot), c.want) << c.name;
}

TEST(PoolsTest, ConfiguredCountsLikeAddressesAndRulesAreIgnored) {
  NetworkSnapshot s;
  // The /24 takes pool 1 although it covers only part of it; the /0 is below the minimum length of
  // 1.
  s.Configured = {"172.30.0.0/24", "10.0.0.0/0"};
  routing::Rule rule;
  // The rule names pools 0 and 2, and both must still be offered.
  rule.From = "10.240.0.0/16";
  rule.To = "192.168.240.0/20";
  s.Rules = {rule};
  EXPECT_EQ(CompatiblePools(s), (Indices{0, 2}));
}

TEST(PoolsTest, SnapshotWithAddressAndRoute) {
  NetworkSnapshot s = withRoutes({"10.0.0.0/8"});
  s.Addresses = {"192.168.1.10/24"};
  EXPECT_EQ(CompatiblePools(s), (Indices{1, 2}));
}

}  // namespace
}  // namespace qx::protocol
