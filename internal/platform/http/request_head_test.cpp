/*
 * Runs request heads written as plain text through RequestParser and checkRequest, and compares
 * the outcome with tables. The helper check() joins the two steps and returns copies, so a test
 * can tell a head the parser rejected from one the checks refused. The folding test expects the
 * first, the refusal table the second, and the framing and path tests read the frame of accepted
 * requests. The last test drives the parser itself, because it measures the storage of a Head that
 * outlives the parse.
 */
#include "internal/platform/http/request_head.h"

#include <gtest/gtest.h>

#include <string>

namespace qx::http {
namespace {

// A request head run through the parser and the checks as the server does.
struct Checked {
  bool parsed = false;  // the parser took the head
  // Its detail is only a view and is compared after check() has returned, so it must point at text
  // that outlives the head, such as a literal.
  Refusal refusal;
  RequestFrame frame;  // its views are gone with the head: use path and query
  std::string path, query;
};

// The sink keeps its limit of 0 and no string, which is enough because the heads in these tables
// end at the blank line and bring no body bytes.
Checked check(const std::string& text) {
  Head head;
  BodySink sink;
  // The parser keeps references to head and sink, so both must be declared before it.
  RequestParser parser(head, sink, 1 << 20);
  Checked out;
  boost::system::error_code ec;
  parser.feed(text.data(), text.size(), ec);
  // checkRequest needs a complete head. After an error, or when the end of the head was not
  // reached, the other members keep their defaults.
  if (ec || !parser.is_header_done()) return out;
  out.parsed = true;
  std::string pathBuf;
  out.refusal = checkRequest(head, parser, out.frame, pathBuf);
  // Both possible sources, pathBuf and the view into the head, end with this function, so the path
  // is copied here.
  out.path = out.frame.decodedPath ? pathBuf : std::string(out.frame.target.rawPath);
  out.query = std::string(out.frame.target.rawQuery);
  return out;
}

// Each head continues a field on a line that starts with a space or a tab. check() drops the error
// code, so a row shows that the head was rejected, not with which error.
TEST(RequestHead, FoldedLinesAreRefusedWhereverTheyAre) {
  struct Case {
    const char* name;
    std::string head;
  } cases[] = {
      {"folded transfer coding",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: identity,\r\n chunked\r\n\r\n"},
      {"folded length, empty first line",
       "POST / HTTP/1.1\r\nHost: a\r\nContent-Length:\r\n 5\r\n\r\n"},
      {"folded with a tab", "GET / HTTP/1.1\r\nHost: a\r\nX-A: one\r\n\ttwo\r\n\r\n"},
      {"folded host", "GET / HTTP/1.1\r\nHost:\r\n a\r\n\r\n"},
      {"folded in HTTP/1.0", "GET / HTTP/1.0\r\nX-A: one\r\n two\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(check(c.head).parsed);
  }
  // Spaces inside and around a value are not folds.
  const Checked plain = check("GET / HTTP/1.1\r\nHost: a\r\nX-A:   one  two   \r\nX-B:\r\n\r\n");
  // X-B has nothing between its colon and the line end. Such an empty value must not be mistaken
  // for a fold with an empty first line, as in the Content-Length row.
  EXPECT_TRUE(plain.parsed);
  EXPECT_FALSE(plain.refusal);
}

// The parser accepts all of these heads, so the status comes from checkRequest. Rows with status 0
// mark the limits of a rule: Host is required in 1.1 but not in 1.0 or for CONNECT, and an unknown
// expectation gives 417 in 1.1 but is ignored in 1.0.
TEST(RequestHead, Refusals) {
  struct Case {
    const char* name;
    std::string head;
    int status;
    std::string detail;
  } cases[] = {
      {"relative target", "GET healthz HTTP/1.1\r\nHost: a\r\n\r\n", 400, "invalid request target"},
      {"bad escape", "GET /a%zz HTTP/1.1\r\nHost: a\r\n\r\n", 400, "invalid URL escape"},
      {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400, "too many Host headers"},
      {"no host in 1.1", "GET / HTTP/1.1\r\n\r\n", 400, "missing required Host header"},
      {"gzip", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n", 501,
       "unsupported transfer encoding"},
      {"chunked not last", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, gzip\r\n\r\n",
       501, "unsupported transfer encoding"},
      {"unknown expectation",
       "POST / HTTP/1.1\r\nHost: a\r\nExpect: magic\r\nContent-Length: 1\r\n\r\n", 417, ""},
      {"no host in 1.0", "GET / HTTP/1.0\r\n\r\n", 0, ""},
      {"CONNECT without host", "CONNECT a:443 HTTP/1.1\r\n\r\n", 0, ""},
      {"expectation ignored in 1.0",
       "POST / HTTP/1.0\r\nExpect: magic\r\nContent-Length: 1\r\n\r\n", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Checked r = check(c.head);
    // Without this stop, a head the parser rejected would look like an accepted one in the rows
    // that expect status 0.
    ASSERT_TRUE(r.parsed);
    EXPECT_EQ(r.refusal.status, c.status);
    EXPECT_EQ(r.refusal.detail, c.detail);
  }
}

// Only heads are fed, so bodyDone is false wherever a body is announced. Without a body there is
// nothing to continue with, and expect100 stays false even if the client asked.
TEST(RequestHead, Framing) {
  struct Case {
    const char* name;
    std::string head;
    // Rows are filled by position, and swapped flags would still compile. The "continue" row
    // reads: kept, not chunked, body outstanding, 100 expected, not HEAD, 3 bytes.
    bool keepAlive, chunked, bodyDone, expect100, isHead;
    std::uint64_t length;
  } cases[] = {
      {"1.1 get", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", true, false, true, false, false, 0},
      {"1.1 close", "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", false, false, true,
       false, false, 0},
      {"1.0 default", "GET / HTTP/1.0\r\n\r\n", false, false, true, false, false, 0},
      {"1.0 keep-alive", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true, false, true,
       false, false, 0},
      // A 1.0 peer that sends a transfer coding is never kept.
      {"1.0 keep-alive chunked",
       "POST / HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n", false,
       true, false, false, false, 0},
      {"1.1 chunked", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n", true,
       true, false, false, false, 0},
      {"length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 12\r\n\r\n", true, false, false,
       false, false, 12},
      {"continue", "PUT / HTTP/1.1\r\nHost: a\r\nExpect: 100-Continue\r\nContent-Length: 3\r\n\r\n",
       true, false, false, true, false, 3},
      {"continue without body", "PUT / HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\n\r\n", true,
       false, true, false, false, 0},
      {"head", "HEAD / HTTP/1.1\r\nHost: a\r\n\r\n", true, false, true, false, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Checked r = check(c.head);
    ASSERT_TRUE(r.parsed);
    ASSERT_FALSE(r.refusal) << r.refusal.status;
    EXPECT_EQ(r.frame.keepAlive, c.keepAlive);
    EXPECT_EQ(r.frame.chunked, c.chunked);
    EXPECT_EQ(r.frame.bodyDone, c.bodyDone);
    EXPECT_EQ(r.frame.expect100, c.expect100);
    EXPECT_EQ(r.frame.isHead, c.isHead);
    EXPECT_EQ(r.frame.contentLength, c.length);
  }
}

// The escaped slash becomes an ordinary one, so "/a%2Fb" and "/a/b" look alike after decoding. The
// query stays raw: %41 is not turned into A.
TEST(RequestHead, PathIsDecodedOnlyWhenEscaped) {
  const Checked plain = check("GET /a/b?x=%41 HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_FALSE(plain.frame.decodedPath);
  EXPECT_EQ(plain.path, "/a/b");
  EXPECT_EQ(plain.query, "x=%41");
  const Checked escaped = check("GET /a%2Fb%20c HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_TRUE(escaped.frame.decodedPath);
  EXPECT_EQ(escaped.path, "/a/b c");
}

TEST(RequestHead, ClearGivesBackWhatALargeHeadGrew) {
  Head head;
  BodySink sink;
  std::string text = "GET / HTTP/1.1\r\nHost: a\r\n";
  // Four bytes a line make about 200,000 bytes, well below the parser's limit of 1 MiB, so the
  // number of fields is what is unusual here.
  for (int i = 0; i < 50000; ++i) text += "a:\r\n";
  text += "\r\n";
  {
    RequestParser parser(head, sink, 1 << 20);
    boost::system::error_code ec;
    parser.feed(text.data(), text.size(), ec);
    ASSERT_FALSE(ec) << ec.message();
  }
  // Repeated names are not merged: 50,000 fields named "a" and one Host. At 16 bytes a FieldSpan
  // they need at least 800,016 bytes, well over the 400 KiB expected next.
  EXPECT_EQ(head.fields.size(), 50001u);
  EXPECT_GT(head.retainedBytes(), std::size_t{400} << 10);
  head.clear();
  // Emptying a string or vector normally leaves its capacity as it was, so this bound fails unless
  // clear() really releases the storage.
  EXPECT_LE(head.retainedBytes(), std::size_t{16} << 10);
  EXPECT_TRUE(head.fields.empty());
}

}  // namespace
}  // namespace qx::http
