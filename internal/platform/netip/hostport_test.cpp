/*
 * Checks splitHostPort against two tables: inputs it must cut into host and port, and inputs it
 * must refuse with an exact message. The accepted cases show that the split is purely textual:
 * brackets are dropped, either part may be empty, and the port is not checked as a number.
 */
#include "internal/platform/netip/hostport.h"

#include <gtest/gtest.h>

namespace qx::netip {
namespace {

TEST(SplitHostPortTest, Splits) {
  struct Case {
    const char* in;
    const char* host;
    const char* port;
  } cases[] = {
      {"127.0.0.1:9080", "127.0.0.1", "9080"},
      {"203.0.113.10:20580", "203.0.113.10", "20580"},
      {"[::1]:80", "::1", "80"},
      {"[fe80::1%eth0]:443", "fe80::1%eth0", "443"},
      {"[203.0.113.10]:020580", "203.0.113.10", "020580"},
      {"gateway.example:+20580", "gateway.example", "+20580"},
      {":80", "", "80"},
      {"host:", "host", ""},
      {"[]:1", "", "1"},
      {":", "", ""},
  };
  for (const auto& c : cases) {
    // Starts from a marker, so that an empty result, as for ":80", must have been written by the
    // call and cannot be a leftover.
    std::string_view host = "unset", port = "unset";
    const Error err = splitHostPort(c.in, host, port);
    ASSERT_TRUE(err.ok()) << c.in << ": " << err.text();
    EXPECT_EQ(host, c.host) << c.in;
    EXPECT_EQ(port, c.port) << c.in;
  }
}

TEST(SplitHostPortTest, Refuses) {
  struct Case {
    const char* in;
    const char* error;
  } cases[] = {
      {"", "missing port in address"},
      {"127.0.0.1", "missing port in address"},
      {"[::1]", "missing port in address"},
      {"[::1]80", "missing port in address"},
      {"::1:80", "too many colons in address"},
      {"a:b:c", "too many colons in address"},
      {"[::1]:80:81", "too many colons in address"},
      {"[::1:80", "missing ']' in address"},
      {"a[b]:80", "unexpected '[' in address"},
      {"[a[b]:80", "unexpected '[' in address"},
      {"a]:80", "unexpected ']' in address"},
      {"[a]:8]0", "unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    std::string_view host = "unset", port = "unset";
    EXPECT_EQ(splitHostPort(c.in, host, port).text(), c.error) << c.in;
    // A refused input must leave host as it was; port is not checked here.
    EXPECT_EQ(host, "unset") << c.in;
  }
}

}  // namespace
}  // namespace qx::netip
