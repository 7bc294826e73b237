/*
 * Checks the JSON writer's exact bytes for a value that encodes and its fallback for one that does
 * not.
 */
#include "internal/platform/web/write_json.h"

#include <gtest/gtest.h>

#include <map>

#include "internal/platform/core/time.h"
#include "internal/platform/http/testing/fake.h"

namespace qx::web {
namespace {

struct stamped {
  Time At;
};

}  // namespace
}  // namespace qx::web

// A specialization must be declared in a namespace enclosing its template, so qx::web is closed
// here and reopened below. It must also come before the first use that encodes a stamped.
template <>
struct qx::json::Fields<qx::web::stamped> {
  static constexpr auto list = std::tuple{field("at", &qx::web::stamped::At)};
};

namespace qx::web {
namespace {

template <class T>
http::FakeResponse write(int status, const T& value) {
  http::FakeRequest req("GET", "/");
  http::FakeResponse res;
  // An earlier value, so that the tests show writeJSON replacing it.
  res.setHeader("Content-Type", "text/plain");
  http::serveFake([&](http::Request&, http::Response& w) { return writeJSON(w, status, value); },
                  req, res);
  return res;
}

TEST(WriteJSON, CompactEscapedAndEndedByOneNewline) {
  // The map orders its keys, so "a" is written before "z". The lone byte ff is invalid UTF-8 and
  // becomes U+FFFD; the last three bytes are U+2028.
  const std::map<std::string, std::string> value{{"z", "<a & b>"},
                                                 {"a", "bad\xff byte \xe2\x80\xa8"}};
  http::FakeResponse res = write(418, value);
  EXPECT_EQ(res.status, 418);
  EXPECT_EQ(res.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(res.body, "{\"a\":\"bad\\ufffd byte \\u2028\",\"z\":\"\\u003ca \\u0026 b\\u003e\"}\n");
}

TEST(WriteJSON, ValueThatCannotBeEncodedKeepsTheStatusAndSendsNoBody) {
  // Year 10000 has no RFC 3339 form.
  http::FakeResponse res = write(200, stamped{Time::fromUnix(253402300800, 0)});
  EXPECT_EQ(res.sends, 1);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.header("Content-Type"), "application/json; charset=utf-8");
  // The newline is missing too, as it is added only after a successful encode.
  EXPECT_EQ(res.body, "");
}

}  // namespace
}  // namespace qx::web
