#include "internal/connectprotocol/routing/model.h"

#include <gtest/gtest.h>

#include <string>

namespace qx::routing {
namespace {

TEST(ModelTest, ReservedTables) {
  EXPECT_EQ(reservedTables.size(), 4u);
  EXPECT_EQ(reservedTables.at(0), "unspec");
  EXPECT_EQ(reservedTables.at(253), "default");
  EXPECT_EQ(reservedTables.at(254), "main");
  EXPECT_EQ(reservedTables.at(255), "local");
}

TEST(ModelTest, PatternsMatchWholeTexts) {
  struct Case {
    const std::regex& pattern;
    std::string text;
    bool match;
  } cases[] = {
      {tableNamePattern, "quorix-a", true},
      {tableNamePattern, "quorix-0-lan", true},
      {tableNamePattern, "quorix-" + std::string(48, 'a'), true},
      {tableNamePattern, "quorix-" + std::string(49, 'a'), false},
      {tableNamePattern, "quorix-", false},
      {tableNamePattern, "quorix--a", false},
      {tableNamePattern, "quorix-A", false},
      {tableNamePattern, "xquorix-a", false},
      {tableNamePattern, "quorix-a\n", false},
      {ownerIDPattern, "a", true},
      {ownerIDPattern, "site-7", true},
      {ownerIDPattern, std::string(48, 'z'), true},
      {ownerIDPattern, std::string(49, 'z'), false},
      {ownerIDPattern, "7site", false},
      {ownerIDPattern, "-a", false},
      {ownerIDPattern, "", false},
      {ownerIDPattern, "site\n", false},
      {interfacePattern, "eth0", true},
      {interfacePattern, "br-lan.10:1_x", true},
      {interfacePattern, std::string(15, 'i'), true},
      {interfacePattern, std::string(16, 'i'), false},
      {interfacePattern, "", false},
      {interfacePattern, "eth 0", false},
      {interfacePattern, "eth0/1", false},
      {interfacePattern, "eth0\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(std::regex_match(c.text, c.pattern), c.match) << c.text;
}

}  // namespace
}  // namespace qx::routing
