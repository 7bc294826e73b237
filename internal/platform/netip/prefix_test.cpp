/*
 * Tests parsing, printing, masking, overlap and membership of prefixes, largely from tables of
 * text. Overlap is asserted in both directions, because it must be symmetric. The last test calls
 * Prefix::make directly, which also reaches arguments that text cannot express, such as an invalid
 * address.
 */
#include "internal/platform/netip/prefix.h"

#include <gtest/gtest.h>

namespace qx::netip {
namespace {

// Host bits must survive parsing and printing and vanish only in masked(). In "ff:ff::/9" the
// first group is 00ff, so the ninth bit is the top bit of its second byte: 0x80 stays and the
// result is 80::/9.
TEST(PrefixTest, Parses) {
  struct Case {
    const char* in;
    const char* text;    // canonical text, keeping host bits
    const char* masked;  // after clearing host bits
  } cases[] = {
      {"10.240.0.0/16", "10.240.0.0/16", "10.240.0.0/16"},
      {"192.168.1.10/24", "192.168.1.10/24", "192.168.1.0/24"},
      {"10.0.0.1/4", "10.0.0.1/4", "0.0.0.0/4"},
      {"255.255.255.255/0", "255.255.255.255/0", "0.0.0.0/0"},
      {"10.1.2.3/32", "10.1.2.3/32", "10.1.2.3/32"},
      {"192.168.255.255/20", "192.168.255.255/20", "192.168.240.0/20"},
      {"2001:DB8::1/64", "2001:db8::1/64", "2001:db8::/64"},
      {"::ffff:10.240.0.0/112", "::ffff:10.240.0.0/112", "::ffff:10.240.0.0/112"},
      {"::/0", "::/0", "::/0"},
      {"ffff::ffff/128", "ffff::ffff/128", "ffff::ffff/128"},
      {"ff:ff::/9", "ff:ff::/9", "80::/9"},
  };
  for (const auto& c : cases) {
    const auto p = parsePrefix(c.in);
    ASSERT_TRUE(p) << c.in;
    EXPECT_EQ(p->text(), c.text) << c.in;
    EXPECT_EQ(p->masked().text(), c.masked) << c.in;
  }
}

TEST(PrefixTest, RefusesMalformedText) {
  for (const char* s : {"",
                        "/",
                        "10.0.0.0",
                        "192.168.240.5",
                        "10.0.0.0/",
                        "/8",
                        "10.0.0.0/33",
                        "10.0.0.0/08",
                        "10.0.0.0/00",
                        "10.0.0.0/+8",
                        "10.0.0.0/-1",
                        "10.0.0.0/ 8",
                        "10.0.0.0/8 ",
                        "10.0.0.0/8/8",
                        "010.240.0.1/16",
                        "::/129",
                        "::/1000",
                        "::/0128",
                        "fe80::1%eth0/64",
                        "fe80::/64%eth0",
                        "10.0.0.0/4294967304",
                        "10.0.0.0/0x8"}) {
    EXPECT_FALSE(parsePrefix(s).has_value()) << '"' << s << '"';
  }
}

TEST(PrefixTest, Overlaps) {
  struct Case {
    const char* a;
    const char* b;
    bool overlap;
  } cases[] = {
      {"10.240.0.0/16", "10.240.7.9/32", true},
      {"10.240.0.0/16", "10.1.2.3/8", true},
      {"10.240.0.0/16", "10.0.0.1/4", true},
      {"10.240.0.0/16", "10.241.0.1/16", false},
      {"10.240.0.0/16", "0.0.0.0/0", true},
      {"10.240.0.0/16", "128.0.0.0/1", false},
      {"172.30.0.0/16", "172.16.0.1/12", true},
      {"192.168.240.0/20", "192.168.0.1/16", true},
      {"192.168.240.0/20", "192.168.1.10/24", false},
      {"192.168.240.0/20", "192.168.239.255/32", false},
      {"192.168.240.0/20", "192.168.255.255/32", true},
      // Families never mix, not even through the mapped form.
      {"10.240.0.0/16", "::ffff:10.240.0.0/112", false},
      {"10.240.0.0/16", "::/0", false},
      {"2001:db8::/32", "2001:db8:1::/48", true},
      {"2001:db8::/32", "2001:db9::/32", false},
  };
  for (const auto& c : cases) {
    const auto a = parsePrefix(c.a), b = parsePrefix(c.b);
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    EXPECT_EQ(a->overlaps(*b), c.overlap) << c.a << " " << c.b;
    EXPECT_EQ(b->overlaps(*a), c.overlap) << c.b << " " << c.a;
  }
  // Both have length 0, so a bare comparison of bits would find them equal; the validity check has
  // to come first.
  EXPECT_FALSE(Prefix().overlaps(Prefix()));
}

TEST(PrefixTest, Contains) {
  const auto pool = parsePrefix("10.240.0.0/16");
  ASSERT_TRUE(pool);
  EXPECT_TRUE(pool->contains(*parseAddr("10.240.0.0")));
  EXPECT_TRUE(pool->contains(*parseAddr("10.240.255.255")));
  EXPECT_FALSE(pool->contains(*parseAddr("10.241.0.0")));
  EXPECT_FALSE(pool->contains(*parseAddr("::ffff:10.240.3.7")));
  EXPECT_FALSE(pool->contains(Addr()));
  const auto link = parsePrefix("fe80::/10");
  EXPECT_TRUE(link->contains(*parseAddr("fe80::1")));
  EXPECT_FALSE(link->contains(*parseAddr("fe80::1%eth0")));  // zoned addresses are scoped
  EXPECT_TRUE(parsePrefix("0.0.0.0/0")->contains(*parseAddr("255.255.255.255")));
}

// The zone case has a length that fits IPv6, and Addr() comes with length 0, so in each only the
// rule under test can refuse.
TEST(PrefixTest, MakeChecksLengthAndZone) {
  EXPECT_TRUE(Prefix::make(*parseAddr("10.0.0.0"), 32));
  EXPECT_FALSE(Prefix::make(*parseAddr("10.0.0.0"), 33));
  EXPECT_FALSE(Prefix::make(*parseAddr("10.0.0.0"), -1));
  EXPECT_FALSE(Prefix::make(*parseAddr("fe80::%eth0"), 64));
  EXPECT_FALSE(Prefix::make(Addr(), 0));
}

}  // namespace
}  // namespace qx::netip
