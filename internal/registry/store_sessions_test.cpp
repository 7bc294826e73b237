// Operators' login sessions, on each engine.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/registry/testing/store_suite.h"

namespace qx::registry {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

// Logs operators in, moves the fixture's clock and asks whether each session still answers.
// Operators must be added before a login, because createSession refuses an unknown name. Checking
// a session through who() is itself a use and can renew its idle time, so the order of checks and
// clock steps is part of each test. Stores opened on the same database must also share the clock,
// or they would disagree about what has expired.
const Actor kRoot{"root", "command line"};
// The clock steps in these tests are worked out from these two values; changing either means
// recomputing them.
const SessionLimits kLimits{minutes(30), std::chrono::hours(12)};

// A fatal assertion here leaves just this helper, and the calling test carries on.
void addOperators(Store& store) {
  for (const char* name : {"alice", "bob"}) {
    Operator o;
    o.name = name;
    o.role = Role::Admin;
    ASSERT_TRUE(store.addOperator(o, "$hash", kRoot).ok());
  }
}

// Uses EXPECT because fatal assertions need a function that returns void. After a failure the id
// comes back empty.
std::string login(Store& store, const std::string& name) {
  std::string id;
  Error err = store.createSession(name, kLimits, {name, "192.0.2.7"}, id);
  EXPECT_TRUE(err.ok()) << err.text();
  return id;
}

// The session's operator's name, or "" when the session is not live.
std::string who(Store& store, const std::string& id) {
  // sessionOperator also updates the last use once the stored one is old enough, so asking can
  // prolong the session.
  Operator o;
  bool found = false;
  Error err = store.sessionOperator(id, o, found);
  EXPECT_TRUE(err.ok()) << err.text();
  return found ? o.name : "";
}

TEST_P(StoreTest, SessionASessionIsShownOnceAndAuditedWithoutIt) {
  addOperators(*store_);
  std::string id;
  AuditEvent row;
  ASSERT_TRUE(store_->createSession("alice", kLimits, {"alice", "192.0.2.7"}, id, &row).ok());
  EXPECT_EQ(id.size(), 43u);  // 256 bits in base64url
  EXPECT_EQ(row.action, "operator.login");
  EXPECT_EQ(row.target, "operator:alice");
  EXPECT_EQ(row.actor, "alice");
  EXPECT_EQ(row.source, "192.0.2.7");
  EXPECT_EQ(row.detail, "{}");
  EXPECT_NE(login(*store_, "alice"), id);
  EXPECT_EQ(who(*store_, id), "alice");
  EXPECT_EQ(who(*store_, id + "x"), "");
  EXPECT_EQ(who(*store_, ""), "");
  EXPECT_EQ(store_->createSession("carol", kLimits, {"carol", "192.0.2.7"}, id),
            Error("no operator carol"));
}

TEST_P(StoreTest, SessionIdleTimeSlidesWithUseButTheLifetimeDoesNot) {
  addOperators(*store_);
  const std::string id = login(*store_, "alice");
  // Used every 29 minutes, it outlives many idle periods...
  for (int i = 0; i < 24; ++i) {
    // Each step stays under the 30 idle minutes, and the check after it records a use that starts
    // the idle time again.
    advance(minutes(29));
    ASSERT_EQ(who(*store_, id), "alice") << "after " << (i + 1) * 29 << " minutes";
  }
  // ...but not its lifetime (12 h = 720 min; 696 gone).
  advance(minutes(25));
  // 696 + 25 = 721 minutes is past 720, while just 25 have passed since the last use, so the
  // lifetime alone ends it.
  EXPECT_EQ(who(*store_, id), "") << "past its lifetime";

  const std::string idle = login(*store_, "alice");
  // Exactly the idle time is already too long: a session is live while its last use plus its idle
  // time is strictly later than now.
  advance(minutes(30));
  EXPECT_EQ(who(*store_, idle), "") << "idle for its whole idle time";
}

TEST_P(StoreTest, SessionWhatEndsSessions) {
  addOperators(*store_);
  const struct {
    const char* what;
    std::function<void(Store&, const std::string& id)> end;
  } cases[] = {
      {"logout",
       [](Store& s, const std::string& id) {
         bool found = false;
         AuditEvent row;
         ASSERT_TRUE(s.endSession(id, {"alice", "192.0.2.7"}, found, &row).ok());
         EXPECT_TRUE(found);
         EXPECT_EQ(row.action, "operator.logout");
         EXPECT_EQ(row.target, "operator:alice");
         // Ending it again finds nothing and records nothing.
         const int64_t before = row.id;
         ASSERT_TRUE(s.endSession(id, {"alice", "192.0.2.7"}, found, &row).ok());
         EXPECT_FALSE(found);
         // A new audit row would have put its own id in row.
         EXPECT_EQ(row.id, before);
       }},
      {"a new password",
       [](Store& s, const std::string&) {
         ASSERT_TRUE(s.setOperatorPassword("alice", "$new", kRoot).ok());
       }},
      {"removal",
       [](Store& s, const std::string&) { ASSERT_TRUE(s.removeOperator("alice", kRoot).ok()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case changes or removes alice, so it starts from a new database, and the operators have
    // to be added again.
    freshDatabase(std::string("sessions-") + c.what + ".db");
    addOperators(*store_);
    const std::string first = login(*store_, "alice"), second = login(*store_, "alice"),
                      other = login(*store_, "bob");
    c.end(*store_, first);
    EXPECT_EQ(who(*store_, first), "");
    // A logout ends one session; the other changes end all of the operator's.
    EXPECT_EQ(who(*store_, second), std::string(c.what) == "logout" ? "alice" : "");
    EXPECT_EQ(who(*store_, other), "bob");
  }
}

TEST_P(StoreTest, SessionAnotherProcessSeesTheSessionAndItsEnd) {
  addOperators(*store_);
  std::unique_ptr<Store> other;
  StoreOptions o;
  o.path = db_;
  // Reads the fixture's clock at each call, so advance() moves both stores together.
  o.now = [this] { return Time::fromUnix(0, 0).add(now()); };
  ASSERT_TRUE(Store::open(std::move(o), other).ok());
  const std::string id = login(*store_, "alice");
  EXPECT_EQ(who(*other, id), "alice");
  // Use through the other store keeps it alive here.
  advance(minutes(20));
  // This use at minute 20 is what keeps the session alive at minute 40; counted from the login, 40
  // minutes would exceed the idle 30.
  ASSERT_EQ(who(*other, id), "alice");
  advance(minutes(20));
  EXPECT_EQ(who(*store_, id), "alice");
  bool found = false;
  ASSERT_TRUE(other->endSession(id, {"alice", "192.0.2.7"}, found).ok());
  EXPECT_TRUE(found);
  EXPECT_EQ(who(*store_, id), "");
}

TEST_P(StoreTest, SessionPurgeDeletesEndedSessionsOnly) {
  addOperators(*store_);
  const std::string idle = login(*store_, "alice");
  advance(minutes(20));
  const std::string live = login(*store_, "bob");
  advance(minutes(15));
  // Alice's session has been idle for 35 minutes and bob's for 15, so one of the two has ended.
  PurgeCounts n;
  ASSERT_TRUE(store_->purge(n).ok());
  EXPECT_EQ(n.sessions, 1);
  EXPECT_EQ(who(*store_, live), "bob");
  // The same n is passed again, so reading 0 also shows that purge sets the count and does not add
  // to it.
  ASSERT_TRUE(store_->purge(n).ok());
  EXPECT_EQ(n.sessions, 0);
}

TEST_P(StoreTest, SessionAuditOnlyRows) {
  addOperators(*store_);
  AuditEvent row;
  // The actor need not be an operator: mallory was never added.
  ASSERT_TRUE(store_
                  ->recordAudit({"mallory", "198.51.100.9"}, "operator.login_failed",
                                "operator:mallory", &row)
                  .ok());
  std::vector<AuditEvent> rows;
  ASSERT_TRUE(store_->auditEvents(Time::fromUnix(0, 0), rows).ok());
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.back().id, row.id);
  EXPECT_EQ(rows.back().action, "operator.login_failed");
  EXPECT_EQ(rows.back().actor, "mallory");
  EXPECT_EQ(rows.back().source, "198.51.100.9");
  // The explicit length keeps the NUL inside the string. recordAudit itself checks the action and
  // target; the actor is refused further on, in audited.
  EXPECT_EQ(store_->recordAudit({std::string("a\0b", 3), "x"}, "operator.login_failed", "t"),
            Error("the actor must be UTF-8 without NUL"));
}

}  // namespace
}  // namespace qx::registry
