/*
 * Checks the reserved table numbers and the limits of the three name patterns: length, first
 * character, foreign characters and a trailing line feed. Texts go through std::regex_match, so a
 * pattern has to cover the whole text.
 */
#include "internal/connectprotocol/routing/model.h"

#include <gtest/gtest.h>

#include <string>

namespace qx::routing {
namespace {

TEST(ModelTest, ReservedTables) {
  // The size catches an added entry; a missing number makes at() throw, which also fails the test.
  EXPECT_EQ(kReservedTables.size(), 4u);
  EXPECT_EQ(kReservedTables.at(0), "unspec");
  EXPECT_EQ(kReservedTables.at(253), "default");
  EXPECT_EQ(kReservedTables.at(254), "main");
  EXPECT_EQ(kReservedTables.at(255), "local");
}

// The limit of 48 counts what follows "quorix-", so the longest table name has 55 characters,
// while the longest owner name has 48.
TEST(ModelTest, PatternsMatchWholeTexts) {
  struct Case {
    // Refers to the global pattern, so the object under test is the shared one and not a copy.
    const std::regex& pattern;
    std::string text;
    bool match;
  } cases[] = {
      {kTableNamePattern, "quorix-a", true},
      {kTableNamePattern, "quorix-0-lan", true},
      {kTableNamePattern, "quorix-" + std::string(48, 'a'), true},
      {kTableNamePattern, "quorix-" + std::string(49, 'a'), false},
      {kTableNamePattern, "quorix-", false},
      {kTableNamePattern, "quorix--a", false},
      {kTableNamePattern, "quorix-A", false},
      {kTableNamePattern, "xquorix-a", false},
      {kTableNamePattern, "quorix-a\n", false},
      {kOwnerIDPattern, "a", true},
      {kOwnerIDPattern, "site-7", true},
      {kOwnerIDPattern, std::string(48, 'z'), true},
      {kOwnerIDPattern, std::string(49, 'z'), false},
      {kOwnerIDPattern, "7site", false},
      {kOwnerIDPattern, "-a", false},
      {kOwnerIDPattern, "", false},
      {kOwnerIDPattern, "site\n", false},
      {kInterfacePattern, "eth0", true},
      {kInterfacePattern, "br-lan.10:1_x", true},
      {kInterfacePattern, std::string(15, 'i'), true},
      {kInterfacePattern, std::string(16, 'i'), false},
      {kInterfacePattern, "", false},
      {kInterfacePattern, "eth 0", false},
      {kInterfacePattern, "eth0/1", false},
      {kInterfacePattern, "eth0\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(std::regex_match(c.text, c.pattern), c.match) << c.text;
}

}  // namespace
}  // namespace qx::routing
