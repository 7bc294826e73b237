// Operators, their passwords and tokens, on each engine.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "internal/registry/testing/store_suite.h"

namespace qx::registry {
namespace {

const Actor kRoot{"root (sudo: alice)", "command line"};

Operator op(std::string name, Role role, Scope scope = {}) {
  Operator o;
  o.name = std::move(name);
  o.role = role;
  o.scope = std::move(scope);
  return o;
}

TEST_P(StoreTest, OperatorsAreAddedListedAndRemovedWithTheirAuditRows) {
  AuditEvent added;
  ASSERT_TRUE(
      store_->addOperator(op("alice@example.com", Role::Admin), "$hash-a", kRoot, &added).ok());
  EXPECT_EQ(added.action, "operator.add");
  EXPECT_EQ(added.target, "operator:alice@example.com");
  EXPECT_EQ(added.detail, R"({"role":"admin"})");
  EXPECT_EQ(added.actor, kRoot.name);
  ASSERT_TRUE(store_
                  ->addOperator(op("bob", Role::Viewer, {{"s-2", "s-1", "s-2"}, ""}), "$hash-b",
                                kRoot, &added)
                  .ok());
  EXPECT_EQ(added.detail, R"({"role":"viewer","sites":["s-1","s-2"]})");
  ASSERT_TRUE(
      store_->addOperator(op("carol", Role::Viewer, {{}, "e-1"}), "$hash-c", kRoot, &added).ok());
  EXPECT_EQ(added.detail, R"({"role":"viewer","enterprise_id":"e-1"})");

  EXPECT_EQ(store_->addOperator(op("bob", Role::Admin), "$other", kRoot),
            Error("operator bob exists"));

  std::vector<Operator> all;
  ASSERT_TRUE(store_->operators(all).ok());
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].name, "alice@example.com");
  EXPECT_EQ(all[0].role, Role::Admin);
  EXPECT_TRUE(all[0].scope.everything());
  EXPECT_EQ(all[1].name, "bob");
  EXPECT_EQ(all[1].scope.sites, (std::vector<std::string>{"s-1", "s-2"}));
  EXPECT_EQ(all[2].scope.enterprise, "e-1");
  EXPECT_EQ(all[2].created, Time::fromUnix(0, 0).add(now()));

  AuditEvent removed;
  ASSERT_TRUE(store_->removeOperator("bob", kRoot, &removed).ok());
  EXPECT_EQ(removed.action, "operator.remove");
  EXPECT_EQ(store_->removeOperator("bob", kRoot), Error("no operator bob"));
  ASSERT_TRUE(store_->operators(all).ok());
  EXPECT_EQ(all.size(), 2u);
  // bob can come back, with nothing of the old bob.
  ASSERT_TRUE(store_->addOperator(op("bob", Role::Admin), "$hash-b2", kRoot).ok());
  ASSERT_TRUE(store_->operators(all).ok());
  EXPECT_TRUE(all[1].scope.everything());

  std::vector<AuditEvent> trail;
  ASSERT_TRUE(store_->auditEvents(Time::fromUnix(0, 0), trail).ok());
  ASSERT_EQ(trail.size(), 5u);  // three added, one removed, one added again
}

TEST_P(StoreTest, OperatorInputIsCheckedBeforeAnythingIsWritten) {
  struct Case {
    const char* what;
    Operator o;
    Error expected;
  } cases[] = {
      {"empty name", op("", Role::Admin), Error("an operator name has 1 to 64 characters")},
      {"long name", op(std::string(65, 'a'), Role::Admin),
       Error("an operator name has 1 to 64 characters")},
      {"space", op("a b", Role::Admin),
       Error("an operator name has only letters, digits and . _ @ -")},
      {"quote", op("a'--", Role::Admin),
       Error("an operator name has only letters, digits and . _ @ -")},
      {"both limits", op("x", Role::Viewer, {{"s-1"}, "e-1"}),
       Error("an operator is limited to sites or to an enterprise, not both")},
      {"comma in a site", op("x", Role::Viewer, {{"s,1"}, ""}),
       Error("a site id has 1 to 128 bytes, no control character or comma")},
      {"empty site", op("x", Role::Viewer, {{""}, ""}),
       Error("a site id has 1 to 128 bytes, no control character or comma")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(store_->addOperator(c.o, "$hash", kRoot), c.expected) << c.what;
  }
  std::vector<Operator> all;
  ASSERT_TRUE(store_->operators(all).ok());
  EXPECT_TRUE(all.empty());
  std::vector<AuditEvent> trail;
  ASSERT_TRUE(store_->auditEvents(Time::fromUnix(0, 0), trail).ok());
  EXPECT_TRUE(trail.empty());
}

TEST_P(StoreTest, APasswordChangeReplacesTheHashAndIsAudited) {
  ASSERT_TRUE(store_->addOperator(op("alice", Role::Admin), "$old", kRoot).ok());
  advance(std::chrono::minutes(5));
  ASSERT_TRUE(store_->setOperatorPassword("alice", "$new", kRoot).ok());
  Operator o;
  std::string hash;
  bool found = false;
  ASSERT_TRUE(store_->operatorLogin("alice", o, hash, found).ok());
  ASSERT_TRUE(found);
  EXPECT_EQ(hash, "$new");
  EXPECT_EQ(o.passwordSet, Time::fromUnix(0, 0).add(now()));
  EXPECT_EQ(o.created, Time::fromUnix(0, 0).add(now() - std::chrono::minutes(5)));
  EXPECT_EQ(store_->setOperatorPassword("nobody", "$x", kRoot), Error("no operator nobody"));
  for (std::string_view unknown :
       {std::string_view("nobody"), std::string_view("ALICE"), std::string_view("alice\0", 6)}) {
    ASSERT_TRUE(store_->operatorLogin(unknown, o, hash, found).ok());
    EXPECT_FALSE(found) << unknown;
  }
  std::vector<AuditEvent> trail;
  ASSERT_TRUE(store_->auditEvents(Time::fromUnix(0, 0), trail).ok());
  ASSERT_EQ(trail.size(), 2u);
  EXPECT_EQ(trail[1].action, "operator.passwd");
  EXPECT_EQ(trail[1].detail, "{}");
}

// A token is shown once; the database and the audit hold only its digest's
// start, and it stops working when it expires or its operator goes.
TEST_P(StoreTest, TokensWorkUntilTheyExpireOrTheirOperatorGoes) {
  ASSERT_TRUE(store_->addOperator(op("ci", Role::Viewer, {{"s-1"}, ""}), "$h", kRoot).ok());
  std::string token;
  Time expires;
  AuditEvent made;
  ASSERT_TRUE(
      store_->createOperatorToken("ci", std::chrono::hours(1), kRoot, token, expires, &made).ok());
  EXPECT_EQ(token.rfind(kTokenPrefix, 0), 0u);
  EXPECT_EQ(token.size(), kTokenPrefix.size() + 43);
  EXPECT_EQ(expires, Time::fromUnix(0, 0).add(now() + std::chrono::hours(1)));
  EXPECT_EQ(made.action, "operator.token.create");
  EXPECT_EQ(made.detail.find(token.substr(kTokenPrefix.size(), 12)), std::string::npos);
  EXPECT_NE(made.detail.find("\"token\":\"token:"), std::string::npos) << made.detail;

  std::string other;
  ASSERT_TRUE(store_->createOperatorToken("ci", std::chrono::hours(2), kRoot, other, expires).ok());
  EXPECT_NE(token, other);
  EXPECT_EQ(store_->createOperatorToken("nobody", std::chrono::hours(1), kRoot, other, expires),
            Error("no operator nobody"));
  EXPECT_FALSE(
      store_->createOperatorToken("ci", std::chrono::hours(0), kRoot, other, expires).ok());

  Operator o;
  bool found = false;
  ASSERT_TRUE(store_->operatorByToken(token, o, found).ok());
  ASSERT_TRUE(found);
  EXPECT_EQ(o.name, "ci");
  EXPECT_EQ(o.scope.sites, std::vector<std::string>{"s-1"});
  EXPECT_EQ(o.tokens, 2);
  for (const std::string& wrong : {token + "x", token.substr(0, token.size() - 1), std::string()}) {
    ASSERT_TRUE(store_->operatorByToken(wrong, o, found).ok());
    EXPECT_FALSE(found) << wrong;
  }

  advance(std::chrono::hours(1));  // the first has expired, the second not
  ASSERT_TRUE(store_->operatorByToken(token, o, found).ok());
  EXPECT_FALSE(found);
  ASSERT_TRUE(store_->operatorByToken(other, o, found).ok());
  EXPECT_TRUE(found);
  EXPECT_EQ(o.tokens, 1);

  ASSERT_TRUE(store_->removeOperator("ci", kRoot).ok());
  ASSERT_TRUE(store_->operatorByToken(other, o, found).ok());
  EXPECT_FALSE(found);
  // A new operator of the same name does not inherit the old one's tokens.
  ASSERT_TRUE(store_->addOperator(op("ci", Role::Admin), "$h", kRoot).ok());
  ASSERT_TRUE(store_->operatorByToken(other, o, found).ok());
  EXPECT_FALSE(found);
}

// Two administrators adding the same name at once: one wins, the other is
// told the name exists; never two rows, never a storage failure.
TEST_P(StoreTest, RacingAddsOfOneNameMakeOneOperator) {
  std::unique_ptr<Store> second;
  StoreOptions o;
  o.path = db_;
  ASSERT_TRUE(Store::open(std::move(o), second).ok());
  for (int round = 0; round < 5; ++round) {
    const std::string name = "racer-" + std::to_string(round);
    std::vector<Error> results(2);
    std::thread a([&] { results[0] = store_->addOperator(op(name, Role::Admin), "$a", kRoot); });
    std::thread b([&] { results[1] = second->addOperator(op(name, Role::Viewer), "$b", kRoot); });
    a.join();
    b.join();
    EXPECT_EQ(successes(results, Error("operator " + name + " exists")), 1) << name;
  }
  std::vector<Operator> all;
  ASSERT_TRUE(store_->operators(all).ok());
  EXPECT_EQ(all.size(), 5u);
}

}  // namespace
}  // namespace qx::registry
