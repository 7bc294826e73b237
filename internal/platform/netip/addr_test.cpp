/*
 * Exercises address parsing, canonical printing, comparison, classification and stepping, mostly
 * through tables of text. Inputs go in through parseAddr, so a parser fault can surface in the
 * later tests as well. Table loops put the input text in the failure message, since the line
 * number alone would not tell which row failed.
 */
#include "internal/platform/netip/addr.h"

#include <gtest/gtest.h>

namespace qx::netip {
namespace {

TEST(AddrTest, ParsesToCanonicalText) {
  struct Case {
    const char* in;
    const char* text;
    int family;
  } cases[] = {
      {"0.0.0.0", "0.0.0.0", 4},
      {"255.255.255.255", "255.255.255.255", 4},
      {"10.240.3.7", "10.240.3.7", 4},
      {"::", "::", 6},
      {"::1", "::1", 6},
      {"0:0:0:0:0:0:0:1", "::1", 6},
      {"1::", "1::", 6},
      {"2001:DB8::0001", "2001:db8::1", 6},
      {"2001:0db8:0000:0000:0000:0000:0002:0001", "2001:db8::2:1", 6},
      // A single zero group is not compressed.
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1", 6},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0", 6},
      {"::2:3:4:5:6:7:8", "0:2:3:4:5:6:7:8", 6},
      // Longest run wins; on a tie the first run.
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3", 6},
      {"1:0:0:2:3:0:0:4", "1::2:3:0:0:4", 6},
      {"0:0:1:0:0:1:0:0", "::1:0:0:1:0:0", 6},
      {"fe80::1%eth0", "fe80::1%eth0", 6},
      {"FE80:0:0:0:0:0:0:1%Eth0", "fe80::1%Eth0", 6},
      {"fe80::1%eth0%x", "fe80::1%eth0%x", 6},  // the zone runs to the end
      // IPv4-mapped stays IPv6; other embedded IPv4 is just hex.
      {"::ffff:10.240.3.7", "::ffff:10.240.3.7", 6},
      {"::FFFF:0a0f:0001", "::ffff:10.15.0.1", 6},
      {"0:0:0:0:0:ffff:1.2.3.4%z", "::ffff:1.2.3.4%z", 6},
      {"::1.2.3.4", "::102:304", 6},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304", 6},
      {"64:ff9b::192.0.2.33", "64:ff9b::c000:221", 6},
  };
  for (const auto& c : cases) {
    const auto a = parseAddr(c.in);
    // Stops the test before an empty optional is dereferenced below.
    ASSERT_TRUE(a.has_value()) << c.in;
    EXPECT_EQ(a->text(), c.text) << c.in;
    EXPECT_EQ(a->is4(), c.family == 4) << c.in;
    EXPECT_EQ(a->is6(), c.family == 6) << c.in;
    // The canonical text parses back to the same address.
    EXPECT_EQ(parseAddr(a->text()), a) << c.in;
  }
}

TEST(AddrTest, RefusesMalformedText) {
  for (const char* s : {
           "",
           ".",
           ":",
           "%eth0",
           "1.2.3",
           "1.2.3.4.5",
           "1.2.3.",
           ".1.2.3",
           "1..2.3",
           "256.1.1.1",
           "1.2.3.-4",
           "1.2.3.4 ",
           " 1.2.3.4",
           "01.2.3.4",
           "1.2.3.00",
           "10.240.0.010",
           "0x1.2.3.4",
           "1.2.3.4%eth0",
           "1.2.3.4/8",
           "localhost",
           ":::",
           "1:::2",
           "::1::",
           "1::2::3",
           ":1::",
           "1::2:",
           "1:2:3:4:5:6:7",
           "1:2:3:4:5:6:7:8:9",
           "1:2:3:4:5:6:7:8::",
           "::1:2:3:4:5:6:7:8",
           "12345::",
           "g::1",
           "::1%",
           "1:2:3:4:5:1.2.3.4",
           "::1.2.3.4:5",
           "::1.2.3",
           "::01.2.3.4",
           "::ffff:1.2.3.256",
           "1:2:3:4:5:6:7:1.2.3.4",
           "[::1]",
           "::1 ",
       }) {
    // The quotes make the empty string and stray spaces visible in a failure message.
    EXPECT_FALSE(parseAddr(s).has_value()) << '"' << s << '"';
  }
}

TEST(AddrTest, MappedAndPlainIPv4AreDifferentAddresses) {
  const auto plain = parseAddr("10.240.3.7");
  const auto mapped = parseAddr("::ffff:10.240.3.7");
  ASSERT_TRUE(plain && mapped);
  EXPECT_TRUE(mapped->is4in6());
  EXPECT_FALSE(plain->is4in6());
  EXPECT_NE(*plain, *mapped);
  EXPECT_EQ(plain->bytes().size(), 4u);
  EXPECT_EQ(mapped->bytes().size(), 16u);
  // The carried IPv4 address fills bytes 12 to 15, so the last byte is the 7 of 10.240.3.7.
  EXPECT_EQ(mapped->bytes()[15], 7);
  // Zones make otherwise equal addresses different.
  EXPECT_NE(parseAddr("fe80::1%a"), parseAddr("fe80::1%b"));
  EXPECT_EQ(parseAddr("fe80::1%a")->zone(), "a");
}

TEST(AddrTest, GlobalUnicast) {
  struct Case {
    const char* in;
    bool global;
  } cases[] = {
      {"203.0.113.10", true},
      {"10.1.2.3", true},
      {"172.16.0.1", true},
      {"192.168.1.1", true},
      {"1.0.0.0", true},
      {"223.255.255.255", true},
      {"0.0.0.0", false},
      {"255.255.255.255", false},
      {"127.0.0.1", false},
      {"127.255.0.1", false},
      {"224.0.0.1", false},
      {"239.255.255.255", false},
      {"169.254.1.1", false},
      {"169.253.1.1", true},
      {"240.0.0.1", true},
      {"2001:db8::1", true},
      {"fd00::1", true},
      {"::", false},
      {"::1", false},
      {"ff02::1", false},
      {"fe80::1%eth0", false},
      {"febf::1", false},
      {"fec0::1", true},
      {"::ffff:127.0.0.1", false},
      {"::ffff:203.0.113.10", true},
  };
  for (const auto& c : cases) {
    const auto a = parseAddr(c.in);
    ASSERT_TRUE(a) << c.in;
    EXPECT_EQ(a->isGlobalUnicast(), c.global) << c.in;
  }
  // The invalid address has no text form that parses, so it is built directly.
  EXPECT_FALSE(Addr().isGlobalUnicast());
}

// Covers a plain step, a carry and the end of each family. For "::ffff" the last two bytes both
// wrap to zero and the carry makes the group before them 1, giving "::1:0".
TEST(AddrTest, NextStepsWithinTheFamilyAndStopsAtTheEnd) {
  EXPECT_EQ(parseAddr("10.240.0.0")->next().text(), "10.240.0.1");
  EXPECT_EQ(parseAddr("10.240.0.255")->next().text(), "10.240.1.0");
  EXPECT_FALSE(parseAddr("255.255.255.255")->next().valid());
  EXPECT_EQ(parseAddr("::ffff")->next().text(), "::1:0");
  EXPECT_EQ(parseAddr("fe80::1%eth0")->next().text(), "fe80::2%eth0");
  EXPECT_FALSE(parseAddr("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff")->next().valid());
  EXPECT_FALSE(Addr().next().valid());
}

}  // namespace
}  // namespace qx::netip
