#include "internal/platform/health/part_status.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qx::health {
namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

// A part whose clock the test moves and whose changes it records.
struct Fixture {
  steady::time_point at{1000h};
  std::vector<std::string> changes;
  PartStatus part{[this](bool up, std::uint64_t failures) {
                    changes.push_back((up ? "up " : "down ") + std::to_string(failures));
                  },
                  [this] { return at; }};
};

TEST(PartStatus, ReportsChangesOnlyWithTheFailuresBetween) {
  Fixture f;
  EXPECT_TRUE(f.part.up());
  f.part.succeeded();
  for (int i = 0; i < 5; ++i) f.part.failed();
  EXPECT_FALSE(f.part.up());
  f.part.succeeded();
  f.part.succeeded();
  f.part.failed();
  EXPECT_EQ(f.changes, (std::vector<std::string>{"down 1", "up 5", "down 1"}));
}

TEST(PartStatus, ProbeRules) {
  Fixture f;
  // Never called: the first check probes, and while it runs no other does.
  ASSERT_TRUE(f.part.needsProbe());
  EXPECT_FALSE(f.part.needsProbe());
  f.part.failed();
  f.part.probed();
  // The outcome stands for kKept, then a new probe is due.
  f.at += PartStatus::kKept - 1ms;
  EXPECT_FALSE(f.part.needsProbe());
  f.at += 1ms;
  ASSERT_TRUE(f.part.needsProbe());
  f.part.succeeded();
  f.part.probed();
  // A real call that succeeded within kFresh spares the probe, even once
  // the probe's own outcome has expired; past kFresh a probe is due again.
  f.at += 5s;
  f.part.succeeded();
  f.at += PartStatus::kFresh - 1ms;
  EXPECT_FALSE(f.part.needsProbe());
  f.at += 1ms;
  EXPECT_TRUE(f.part.needsProbe());
  EXPECT_EQ(f.changes, (std::vector<std::string>{"down 1", "up 1"}));
}

}  // namespace
}  // namespace qx::health
