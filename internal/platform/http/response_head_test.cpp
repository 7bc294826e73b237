/*
 * Compares the complete text of heads and refusals, so the order of fields, the line ends and the
 * computed lengths are checked together with the contents.
 */
#include "internal/platform/http/response_head.h"

#include <gtest/gtest.h>

#include <string>

namespace qx::http {
namespace {

// All rows share one set of fields, of which only X-A may come through; the length and connection
// lines must follow the arguments instead.
TEST(ResponseHead, HeadFraming) {
  struct Case {
    const char* name;
    int status;
    std::optional<std::uint64_t> length;
    ConnectionField connection;
    std::string expected;  // with DATE standing for the date line
  } cases[] = {
      {"plain", 200, 5, ConnectionField::None,
       "HTTP/1.1 200 OK\r\nX-A: 1\r\nDATE\r\nContent-Length: 5\r\n\r\n"},
      {"closing", 400, 0, ConnectionField::Close,
       "HTTP/1.1 400 Bad Request\r\nX-A: 1\r\nDATE\r\nContent-Length: 0\r\nConnection: "
       "close\r\n\r\n"},
      {"1.0 kept", 204, std::nullopt, ConnectionField::KeepAlive,
       "HTTP/1.1 204 No Content\r\nX-A: 1\r\nDATE\r\nConnection: keep-alive\r\n\r\n"},
      {"code without reason", 599, 0, ConnectionField::None,
       "HTTP/1.1 599 status code 599\r\nX-A: 1\r\nDATE\r\nContent-Length: 0\r\n\r\n"},
  };
  OutFields fields;
  fields.set("X-A", "1");
  fields.set("content-length", "99");  // framing is the server's
  fields.set("Connection", "keep-alive");
  fields.set("Transfer-Encoding", "chunked");
  // A space is not allowed in a field name, so the whole field is dropped rather than repaired.
  fields.set("Bad Name", "x");
  DateCache date;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    writeHead(out, c.status, fields, date, c.length, c.connection);
    std::string expected = c.expected;
    // The same cache supplies both dates, so within one second the texts are equal.
    expected.replace(expected.find("DATE"), 4, "Date: " + std::string(date.now()));
    EXPECT_EQ(out, expected);
  }
}

// The later spelling of a replaced name is the one sent, and a handler's Date keeps the server's
// own from being added.
TEST(ResponseHead, FieldsReplaceAndCannotForgeLines) {
  OutFields fields;
  fields.set("X-Twice", "first");
  fields.set("x-twice", "second");
  fields.set("Date", "set by handler");
  // The explicit length of 19 carries the value past its NUL byte, where a plain literal would
  // end. Each of the four control bytes becomes one space, so the length stays the same.
  fields.set("X-Evil", std::string_view("a\r\nSet-Cookie: b\n\0c", 19));
  EXPECT_EQ(fields.get("X-TWICE"), "second");
  DateCache date;
  std::string out;
  writeHead(out, 200, fields, date, std::nullopt, ConnectionField::None);
  EXPECT_EQ(out,
            "HTTP/1.1 200 OK\r\nx-twice: second\r\nDate: set by handler\r\nX-Evil: a  Set-Cookie: "
            "b  c\r\n\r\n");
}

TEST(ResponseHead, RefusalsAreOneBufferThatCloses) {
  std::string out;
  writeRefusal(out, 431, {});
  EXPECT_EQ(
      out,
      "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Content-Length: 35\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large");
  // Reusing the filled buffer shows that the second refusal replaces the first instead of
  // following it.
  writeRefusal(out, 400, "invalid URL escape");
  EXPECT_EQ(out,
            "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; "
            "charset=utf-8\r\nContent-Length: 35\r\n"
            "Connection: close\r\n\r\n400 Bad Request: invalid URL escape");
}

}  // namespace
}  // namespace qx::http
