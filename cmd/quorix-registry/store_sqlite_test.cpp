// The store's suite on SQLite, and what only a SQLite file has.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "cmd/quorix-registry/store_test.h"

namespace qx::registry {
namespace {

// Runs the shared StoreTest cases with SQLite as their parameter; engineName forms the suffix of
// each test's name.
INSTANTIATE_TEST_SUITE_P(Engines, StoreTest, ::testing::Values(Engine::SQLite), engineName);

TEST(StoreOpen, RefusesPoolsThatCannotHoldADevice) {
  TempDir dir;
  // The two IPv4 pools exceed the length limit of 30; the third is IPv6.
  for (const char* bad : {"10.240.0.0/31", "10.240.0.0/32", "fd00::/64"}) {
    StoreOptions o;
    o.path = dir.file("r.db");
    o.pools = {*netip::parsePrefix(bad)};
    std::unique_ptr<Store> s;
    EXPECT_FALSE(Store::open(std::move(o), s).ok()) << bad;
  }
}

TEST(StoreOpen, ReportsAnUnopenableFile) {
  StoreOptions o;
  // SQLite can create a missing file but not its missing directory, so opening fails.
  o.path = "/nonexistent-dir/registry.db";
  std::unique_ptr<Store> s;
  Error err = Store::open(std::move(o), s);
  EXPECT_NE(err.text().find("/nonexistent-dir/registry.db"), std::string::npos) << err.text();
}

}  // namespace
}  // namespace qx::registry
