#include <string>

#include <gtest/gtest.h>

#include "internal/platform/json/json.h"

namespace qx::json {
namespace {

using Status = FirstValueScanner::Status;

// Feeds text in the given pieces and then, if still undecided, ends the
// stream. Returns the status and the end offset.
std::pair<Status, std::size_t> scan(const std::vector<std::string_view>& pieces,
                                    bool finish = true) {
  FirstValueScanner s;
  Status st = Status::NeedMore;
  for (std::string_view p : pieces) st = s.feed(p);
  if (st == Status::NeedMore && finish) st = s.finish();
  return {st, s.end()};
}

TEST(FirstValueScanner, FindsTheEndAcrossEverySplit) {
  struct Case {
    std::string value;  // the first value, with leading white space
    std::string after;  // whatever follows it; never looked at
  };
  const Case cases[] = {
      {R"({"data":{"id":"d1","revoked":false,"tags":["a","b"]},"error":""})", "\n"},
      {R"( {"error":"CONNECT_X","data":null})", "{garbage"},
      {"\r\n\t{\"data\":[1,-2.5e+3,0,true,false,null,{}],\"x\":\"\\\"}\\u00e9\\\\\"}", "  "},
      {R"({"data":"brace } and bracket ] in a string"})", "]]]"},
      {R"([[],[[]],{"a":{}}])", ","},
      {R"("top-level string")", "x"},
      {"null", "null"},
      {"{\"\xff\xfe\":\"\xe2\x80\xa8\"}", ""},  // bad UTF-8 is for the reader to replace
  };
  for (const Case& c : cases) {
    const std::string text = c.value + c.after;
    // One piece, two pieces at every split, and one byte at a time.
    EXPECT_EQ(scan({text}), std::make_pair(Status::Complete, c.value.size())) << text;
    for (std::size_t i = 0; i <= text.size(); ++i) {
      const std::string_view t(text);
      EXPECT_EQ(scan({t.substr(0, i), t.substr(i)}),
                std::make_pair(Status::Complete, c.value.size()))
          << text << " split at " << i;
    }
    FirstValueScanner s;
    Status st = Status::NeedMore;
    for (std::size_t i = 0; i < text.size(); ++i) {
      st = s.feed(std::string_view(text).substr(i, 1));
      // Complete exactly when the last byte of the value arrives.
      EXPECT_EQ(st == Status::Complete, i + 1 >= c.value.size()) << text << " at " << i;
    }
    EXPECT_EQ(s.end(), c.value.size());
    // The value itself decodes.
    Any any;
    EXPECT_TRUE(decode(std::string_view(text).substr(0, s.end()), any, Mode::Lenient).ok()) << text;
  }
}

TEST(FirstValueScanner, CompletesWithoutTheRestOfTheStream) {
  // An envelope followed by a stall: done as soon as the closing brace is in.
  FirstValueScanner s;
  EXPECT_EQ(s.feed(R"({"data":nu)"), Status::NeedMore);
  EXPECT_EQ(s.feed(R"(ll})"), Status::Complete);
  EXPECT_EQ(s.end(), 13u);
  EXPECT_EQ(s.feed("anything"), Status::Complete);
  EXPECT_EQ(s.finish(), Status::Complete);
  EXPECT_EQ(s.end(), 13u);
}

TEST(FirstValueScanner, TopLevelNumbers) {
  struct Case {
    std::vector<std::string_view> pieces;
    Status want;
    std::size_t end;
  };
  const Case cases[] = {
      {{"12", "34"}, Status::Complete, 4},   // only the end of the stream ends it
      {{" -0.5e+7 "}, Status::Complete, 8},  // or the first byte that cannot continue it
      {{"1", "x"}, Status::Complete, 1},
      {{"0", "1"}, Status::Complete, 1},  // a leading zero stands alone
      {{"-"}, Status::Invalid, 0},
      {{"1."}, Status::Invalid, 0},
      {{"1e"}, Status::Invalid, 0},
      {{"1e+"}, Status::Invalid, 0},
  };
  for (const Case& c : cases) {
    const auto [st, end] = scan(c.pieces);
    EXPECT_EQ(st, c.want) << c.pieces[0];
    if (st == Status::Complete) EXPECT_EQ(end, c.end) << c.pieces[0];
  }
  EXPECT_EQ(scan({"123"}, false).first, Status::NeedMore);
}

TEST(FirstValueScanner, RefusesWhatCannotStartOrContinueAValue) {
  const std::string cases[] = {
      "",          "   ",        "}",         "]",       ",",           "x",
      "{\"a\" 1}", "{\"a\":1,}", "{,}",       "[1,]",    "[1 2]",       "{\"a\":1]",
      "[1}",       "{1:2}",      "\"a\x01\"", "\"\\x\"", "\"\\u12G4\"", "tru ",
      "nul",       "\"open",     "{\"a\":",   "[",       "--1",         "+1",
  };
  for (const std::string& text : cases) {
    EXPECT_EQ(scan({text}).first, Status::Invalid) << text;
  }
}

TEST(FirstValueScanner, NestingIsBounded) {
  EXPECT_EQ(scan({std::string(10000, '[') + std::string(10000, ']')}).first, Status::Complete);
  EXPECT_EQ(scan({std::string(10001, '[')}, false).first, Status::Invalid);
}

}  // namespace
}  // namespace qx::json
