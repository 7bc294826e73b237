/*
 * Checks target splitting, path decoding and path encoding against tables of inputs and expected
 * results. Each loop feeds one row to the function under test and compares what comes out, so a
 * new rule usually needs just a new row. Rows that must be rejected are checked for the return
 * value alone, since their output carries no promise.
 */
#include "internal/platform/http/target.h"

#include <gtest/gtest.h>

namespace qx::http {
namespace {

TEST(SplitTarget, Forms) {
  struct Case {
    std::string_view method, target;
    bool ok;
    std::string_view path, query;
    bool hasQuery;
  } cases[] = {
      {"GET", "/healthz", true, "/healthz", "", false},
      {"GET", "/a/b?x=1&y", true, "/a/b", "x=1&y", true},
      {"GET", "/a?", true, "/a", "", true},
      {"GET", "/a?b?c", true, "/a", "b?c", true},
      {"OPTIONS", "*", true, "*", "", false},
      {"GET", "http://example.test:80/p/q?z", true, "/p/q", "z", true},
      {"GET", "http://example.test", true, "", "", false},
      {"GET", "http://example.test?x", true, "", "x", true},
      {"CONNECT", "example.test:443", true, "", "", false},
      {"GET", "example.test:443", false, "", "", false},
      {"GET", "healthz", false, "", "", false},
      {"GET", "", false, "", "", false},
      {"GET", "1http://x/", false, "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.target));
    TargetParts parts;
    // A failed ASSERT leaves the whole test, so later rows do not run; the trace above tells which
    // row it was.
    ASSERT_EQ(splitTarget(c.method, c.target, parts), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(parts.rawPath, c.path);
    EXPECT_EQ(parts.rawQuery, c.query);
    EXPECT_EQ(parts.hasQuery, c.hasQuery);
  }
}

TEST(UnescapePath, DecodesAndRejectsMalformedEscapes) {
  // The "/%00" row gives its length explicitly, because a view made from the bare literal would
  // end before the zero byte.
  struct Case {
    std::string_view raw;
    bool ok;
    std::string_view decoded;
  } cases[] = {
      {"/plain", true, "/plain"}, {"/a%20b", true, "/a b"},
      {"/a%2Fb", true, "/a/b"},   {"/%e2%82%ac", true, "/\xe2\x82\xac"},
      {"/a+b", true, "/a+b"},     {"/%00", true, std::string_view("/\0", 2)},
      {"/%", false, ""},          {"/%4", false, ""},
      {"/%zz", false, ""},        {"/%4g", false, ""},
      {"/ok%2", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.raw));
    // Fresh for each row, as unescapePath appends to what is there.
    std::string out;
    ASSERT_EQ(unescapePath(c.raw, out), c.ok);
    if (c.ok) {
      EXPECT_EQ(out, c.decoded);
    }
  }
}

TEST(EscapePath, KeepsSafeBytesAndEncodesTheRest) {
  // The CR LF row shows that a path cannot start a new header line: both bytes are encoded, while
  // the colon after "Set-Cookie" stays.
  struct Case {
    std::string_view path, escaped;
  } cases[] = {
      {"/healthz", "/healthz"},
      {"/a b", "/a%20b"},
      {"/\\evil.test", "/%5Cevil.test"},
      {"/a?b#c", "/a%3Fb%23c"},
      {"/x\r\nSet-Cookie: y", "/x%0D%0ASet-Cookie:%20y"},
      {"/\xe2\x82\xac", "/%E2%82%AC"},
      {"/-._~:@!$&'()*+,;=", "/-._~:@!$&'()*+,;="},
  };
  for (const auto& c : cases) {
    std::string out;
    escapePath(c.path, out);
    EXPECT_EQ(out, c.escaped) << c.path;
  }
}

}  // namespace
}  // namespace qx::http
