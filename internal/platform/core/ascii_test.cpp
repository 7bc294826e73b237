#include "internal/platform/core/ascii.h"

#include <gtest/gtest.h>

#include <string>

namespace qx {
namespace {

TEST(AsciiTest, LowerMapsOnlyTheTwentySixLetters) {
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const char want = b >= 'A' && b <= 'Z' ? static_cast<char>(b + 32) : c;
    EXPECT_EQ(asciiLower(c), want) << b;
  }
}

TEST(AsciiTest, EqualFold) {
  struct Case {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"", "", true},
      {"Content-Length", "content-length", true},
      {"CONTENT-LENGTH", "content-length", true},
      {"x-quorix-peer", "X-Quorix-Peer", true},
      {"100-Continue", "100-continue", true},
      {"Bearer ", "bEARER ", true},
      {"chunked", "chunke", false},  // a prefix is not equal
      {"chunke", "chunked", false},
      {"chunked", "chunkee", false},
      {"@", "`", false},  // 0x40 and 0x60 differ only in the case bit
      {"[", "{", false},
      {"\xC0", "\xE0", false},       // Latin-1 letters are not folded
      {"K", "\xE2\x84\xAA", false},  // nor is the Kelvin sign
      {std::string_view("a\0b", 3), std::string_view("A\0B", 3), true},
      {std::string_view("a\0b", 3), "a", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(equalFold(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(equalFold(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
  static_assert(equalFold("Host", "HOST"));
}

}  // namespace
}  // namespace qx
