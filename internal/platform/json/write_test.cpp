/*
 * Pins the exact bytes the JSON writer produces, for strings, numbers and times on their own and
 * then for whole records, lists and failures. Most tests are tables that pair a value with its
 * full expected text and go through enc, which turns a failed encode into a text no case expects.
 * The tests of string escaping, of text lengths and of failures call the writer directly, to see
 * the buffer around the result. One test lists no texts but compares the fast and the general way
 * of writing doubles over many values, drawn from a fixed seed so that each run tries the same
 * ones.
 */
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/platform/json/json.h"
#include "internal/platform/json/testing/records.h"
#include "internal/platform/json/writer.h"

namespace qx::json {
namespace {

using testing::Inner;
using testing::Kinds;
using testing::Omitting;

template <class T>
std::string enc(const T& v) {
  return testing::encoded(v);
}

TEST(WriteString, Escaping) {
  struct Case {
    // std::string and not a C string, because one input starts with a NUL byte and is built with
    // an explicit length of 3; taken from a bare literal it would be empty.
    std::string in, want;
  };
  // Some literals are split because a hex escape takes in every hex digit that follows: \xa8b
  // would be one escape. In the case E2 82 A, the third byte is no continuation, so E2 is replaced
  // alone, then 82 alone, and A is copied. In the long run, & sits at index 40, past two full
  // blocks of 16.
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"Rig <A&B>", R"("Rig \u003cA\u0026B\u003e")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},  // DEL stays raw
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"a\xe2\x80\xa8"
       "b\xe2\x80\xa9"
       "c",
       R"("a\u2028b\u2029c")"},
      {"\xff", R"("\ufffd")"},
      {"a\xc3", R"("a\ufffd")"},  // truncated at the end
      {"\xe2\x82"
       "A",
       R"("\ufffd\ufffdA")"},                                 // one replacement per byte
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // encoded surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\x80"
       "0123456789abcdef<",
       R"("\ufffd0123456789abcdef\u003c")"},
      // Long runs cross the 16-byte scanning blocks.
      {std::string(40, 'x') + "&" + std::string(20, 'y'),
       "\"" + std::string(40, 'x') + "\\u0026" + std::string(20, 'y') + "\""},
  };
  for (const Case& c : cases) {
    // Text already in the buffer shows that appendString appends and leaves earlier bytes alone,
    // even one it would escape in its input.
    std::string out = "<";
    appendString(out, c.in);
    EXPECT_EQ(out, "<" + c.want) << "input bytes: " << c.in;
  }
}

TEST(WriteNumber, Floats) {
  struct Case {
    double in;
    const char* want;
  };
  // The limits of plain notation are tried from both sides: 1e-6 is plain but 9.99e-7 is not, 1e20
  // is plain but 1e21 is not. For 1e20 the only digit is 1, and twenty zeros fill up the 21
  // integer places.
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1.5, "1.5"},
      {100, "100"},
      {1e-7, "1e-7"},
      {1e-6, "0.000001"},
      {1.5e-6, "0.0000015"},
      {9.99e-7, "9.99e-7"},
      {1e21, "1e+21"},
      {1.5e21, "1.5e+21"},
      {1e20, "100000000000000000000"},
      {123456789, "123456789"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {1.0 / 3, "0.3333333333333333"},
      {12345.678, "12345.678"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {-1e100, "-1e+100"},
  };
  for (const Case& c : cases) EXPECT_EQ(enc(c.in), c.want) << c.in;
}

// formatDouble writes short decimals without searching for their shortest
// digits; the text must be the search's, for those and for every value near
// them. Values from random decimal texts of 1 to 17 digits over the whole
// plain range and past its ends, their neighbours, random bit patterns and
// the edges of the short way.
// The longest texts of each layout fit the room every writer gives a
// double: 17 digits after five zeros is one byte longer than the largest
// value in exponent form.
TEST(WriteNumber, LongestTextsFitTheirRoom) {
  // The first case sets the limit: a sign, "0.", five zeros and 17 digits make 1 + 2 + 5 + 17 = 25
  // bytes. The largest double in exponent form takes 24.
  const struct {
    double v;
    std::string_view text;
  } cases[] = {
      {-1.2345678901234567e-6, "-0.0000012345678901234567"},
      {-1.7976931348623157e308, "-1.7976931348623157e+308"},
      {-123456789012345680000.0, "-123456789012345680000"},
      {-1.2345678901234566e-7, "-1.2345678901234566e-7"},
  };
  for (const auto& c : cases) {
    // The spare bytes let a text slightly over the limit fail the size check below instead of
    // writing past the array.
    char room[kMaxDoubleText + 8];
    const char* end = formatDouble(room, c.v);
    ASSERT_NE(end, nullptr);
    const std::string_view got(room, static_cast<std::size_t>(end - room));
    EXPECT_EQ(got, c.text);
    EXPECT_LE(got.size(), kMaxDoubleText) << c.text;
  }
}

TEST(WriteNumber, ShortDecimalsAsTheGeneralSearchWritesThem) {
  std::mt19937_64 rng(20261215);
  // Picked around the limits of the short way. 1e15 is just outside it. 0.1 + 0.2 needs 17 digits,
  // so no short decimal reads back to it. 999999999999999.9 is in range, but scaled by ten it
  // passes 1e15 and goes to the general search.
  std::vector<double> values = {1e-6,
                                1e15,
                                999999999999999.0,
                                999999999999999.9,
                                0.1 + 0.2,
                                1e-5,
                                9007199254740993.0,
                                4503599627370497.5,
                                123456789012345.6,
                                0.3,
                                2.5e-6,
                                1e14 + 0.5,
                                72057594037927936.0};
  for (int i = 0; i < 200000; ++i) {
    std::string text;
    const int digits = 1 + static_cast<int>(rng() % 17);
    for (int d = 0; d < digits; ++d) text += static_cast<char>('0' + rng() % 10);
    // Subtracting digits makes the size of the value independent of its length: with a nonzero
    // first digit it lies from 1e-13 up to below 1e17, past both ends of the short range. For
    // example, 250 with a draw of 10 gets the exponent 10 - 12 - 3 = -5, which is 0.0025.
    text += "e" + std::to_string(static_cast<int>(rng() % 30) - 12 - digits);
    double v = 0;
    std::from_chars(text.data(), text.data() + text.size(), v);
    values.push_back(v);
  }
  for (int i = 0; i < 50000; ++i) {
    // Clears the sign bit, as the comparison below tries both signs itself. Patterns with all
    // exponent bits set are infinities or NaN and are dropped.
    const uint64_t bits = rng() & 0x7fffffffffffffffu;
    double v;
    std::memcpy(&v, &bits, sizeof v);
    if (std::isfinite(v)) values.push_back(v);
  }
  // Taken before the loop because the loop grows the vector; testing against values.size() would
  // never end.
  const std::size_t picked = values.size();
  for (std::size_t i = 0; i < picked; ++i) {
    values.push_back(std::nextafter(values[i], 0.0));
    values.push_back(std::nextafter(values[i], 1e300));
  }
  int wrong = 0;
  for (const double a : values) {
    // Zero comes from texts of only zero digits and from stepping down from the smallest double.
    // formatShortest does not take it.
    if (a == 0 || !std::isfinite(a)) continue;
    for (const double v : {a, -a}) {
      char got[kMaxDoubleText], want[kMaxDoubleText];
      // The text has no terminating NUL, so its length comes from the returned end pointer.
      const std::string_view g(got, static_cast<std::size_t>(formatDouble(got, v) - got));
      const std::string_view w(want,
                               static_cast<std::size_t>(detail::formatShortest(want, v) - want));
      // The count rises only on a mismatch, and only the first ten are printed, so a broad failure
      // stays readable while the total is still checked.
      if (g != w && ++wrong <= 10) ADD_FAILURE() << "wrote " << g << " for " << w;
    }
  }
  EXPECT_EQ(wrong, 0);
}

TEST(WriteNumber, Integers) {
  // Built by subtraction because 2147483648 does not fit an int.
  EXPECT_EQ(enc(int32_t{-2147483647 - 1}), "-2147483648");
  EXPECT_EQ(enc(uint64_t{18446744073709551615u}), "18446744073709551615");
  EXPECT_EQ(enc(int64_t{0}), "0");
  EXPECT_EQ(enc(true), "true");
  EXPECT_EQ(enc(false), "false");
}

TEST(WriteTime, Forms) {
  struct Case {
    Time t;
    const char* want;
  };
  const int64_t base = 1767261600;  // 2026-01-01T10:00:00Z
  // The offset moves the clock time, not the instant: 10:00 UTC at 7200 seconds reads 12:00+02:00,
  // and at -19800 seconds 04:30-05:30. Trailing zeros of the fraction are dropped, so 120000000 ns
  // gives .12, while 1 ns needs all nine digits.
  const Case cases[] = {
      {Time(), R"("0001-01-01T00:00:00Z")"},
      {Time::fromUnix(base, 0), R"("2026-01-01T10:00:00Z")"},
      {Time::fromUnix(base, 120000000, 7200), R"("2026-01-01T12:00:00.12+02:00")"},
      {Time::fromUnix(base, 1), R"("2026-01-01T10:00:00.000000001Z")"},
      {Time::fromUnix(base, 999999999, -5 * 3600 - 1800),
       R"("2026-01-01T04:30:00.999999999-05:30")"},
  };
  for (const Case& c : cases) EXPECT_EQ(enc(c.t), c.want);
}

TEST(WriteRecord, EveryKindAtItsZeroValue) {
  EXPECT_EQ(enc(Kinds{}),
            R"({"text":"","flag":false,"i32":0,"i64":0,"u32":0,"u64":0,"f64":0,)"
            R"("at":"0001-01-01T00:00:00Z","maybe_f64":null,"maybe_u64":null,"maybe_at":null,)"
            R"("names":null,"numbers":[],"inner":{"name":"","count":0},"maybe_inner":null,)"
            R"("inners":null,"labels":{},"by_name":{},"raw":null,"any":null})");
}

TEST(WriteRecord, EveryKindPopulated) {
  Kinds k;
  k.text = "a<b";
  k.flag = true;
  k.i32 = -5;
  // This is -(2^53 + 1), which no double can hold; a detour through double would change its last
  // digit.
  k.i64 = -9007199254740993;
  k.u32 = 4294967295u;
  k.u64 = 18446744073709551615u;
  k.f64 = 1e-7;
  k.at = Time::fromUnix(0, 500000000, 3600);
  k.maybeF64 = 0;  // present zero is written
  k.maybeU64 = 0;
  k.maybeAt = Time();
  k.names = std::vector<std::string>{};  // present empty list
  k.numbers = {1, -2};
  k.inner = {"in", 3};
  k.maybeInner = Inner{"opt", 0};
  k.inners = std::vector<Inner>{{"x", 1}};
  // Given out of order on purpose of the check: keys sort by unsigned byte, so B (0x42) comes
  // before a (0x61), and the key starting with 0xC3 comes last.
  k.labels = {{"b", "2"}, {"a", "1"}, {"\xc3\xa9", "3"}, {"B", "0"}};
  k.byName = {{"k", {"v", 9}}};
  // The space after the colon and the one in the list must survive, as raw text is copied and not
  // reformatted.
  k.raw.text = R"({"kept": [1, 2]})";
  EXPECT_EQ(
      enc(k),
      R"({"text":"a\u003cb","flag":true,"i32":-5,"i64":-9007199254740993,"u32":4294967295,)"
      R"("u64":18446744073709551615,"f64":1e-7,"at":"1970-01-01T01:00:00.5+01:00",)"
      R"("maybe_f64":0,"maybe_u64":0,"maybe_at":"0001-01-01T00:00:00Z","names":[],)"
      R"("numbers":[1,-2],"inner":{"name":"in","count":3},"maybe_inner":{"name":"opt","count":0},)"
      R"("inners":[{"name":"x","count":1}],"labels":{"B":"0","a":"1","b":"2",)"
      "\"\xc3\xa9\":\"3\"},"
      R"("by_name":{"k":{"name":"v","count":9}},"raw":{"kept": [1, 2]},"any":null})");
}

TEST(WriteRecord, Omission) {
  struct Case {
    Omitting in;
    const char* want;
  };
  Omitting all;
  all.text = "t";
  all.flag = true;
  all.count = 1;
  all.delta = -1;
  all.ratio = 0.5;
  all.maybeF64 = 0;
  all.maybeAt = Time();
  all.list = {"x"};
  all.map = {{"k", 1}};
  all.always = "";
  // Sets a present zero against the absent one of the default record: the first is written, the
  // second is not.
  Omitting zeroOptional;
  zeroOptional.maybeF64 = 0;
  Omitting negZero;
  negZero.ratio = -0.0;  // equals zero, so left out like 0
  const Case cases[] = {
      {Omitting{}, R"({"always":""})"},
      {zeroOptional, R"({"maybe_f64":0,"always":""})"},
      {negZero, R"({"always":""})"},
      {all, R"({"text":"t","flag":true,"count":1,"delta":-1,"ratio":0.5,"maybe_f64":0,)"
            R"("maybe_at":"0001-01-01T00:00:00Z","list":["x"],"map":{"k":1},"always":""})"},
  };
  for (const Case& c : cases) EXPECT_EQ(enc(c.in), c.want);
}

TEST(WriteValue, ListsOfTextAsSigningMessages) {
  const std::vector<std::string> msg = {"quorix-challenge-v1", "a&b", ""};
  // The & is escaped here too, so whoever signs or verifies such a message must use these escaped
  // bytes.
  EXPECT_EQ(enc(msg), R"(["quorix-challenge-v1","a\u0026b",""])");
  EXPECT_EQ(enc(std::vector<std::string_view>{}), "[]");
  EXPECT_EQ(enc(std::optional<std::vector<int32_t>>{}), "null");
}

TEST(WriteFailure, LeavesOutputAsItWas) {
  struct Case {
    const char* name;
    // Wraps the call because the failing values differ in type: records in most cases, a map in
    // the last.
    std::function<Error(std::string&)> write;
  };
  Kinds nan;
  // Six members come before f64 in the field list, so a writer that did not restore its output on
  // failure would leave them behind.
  nan.f64 = std::nan("");
  Kinds inf;
  inf.inners = std::vector<Inner>{};
  inf.maybeF64 = -std::numeric_limits<double>::infinity();
  Kinds year10000;
  year10000.at = Time::fromUnix(253402300800, 0);  // 10000-01-01T00:00:00Z
  Kinds yearMinus1;
  yearMinus1.maybeAt = Time::fromUnix(-62198755200, 0);  // -0001-01-01
  Kinds offsetPushesOver;  // 9999-12-31T23:30:00Z is year 10000 at +01:00
  offsetPushesOver.at = Time::fromUnix(253402300800 - 1800, 0, 3600);
  // The valid entry sorts first, so the failure comes in the middle of the object.
  const std::map<std::string, double> inMap = {{"a", 1},
                                               {"b", std::numeric_limits<double>::infinity()}};
  const Case cases[] = {
      {"nan", [&](std::string& o) { return encode(nan, o); }},
      {"-inf in optional", [&](std::string& o) { return encode(inf, o); }},
      {"year 10000", [&](std::string& o) { return encode(year10000, o); }},
      {"year -1", [&](std::string& o) { return encode(yearMinus1, o); }},
      {"offset", [&](std::string& o) { return encode(offsetPushesOver, o); }},
      {"map value", [&](std::string& o) { return encode(inMap, o); }},
  };
  for (const Case& c : cases) {
    std::string out = "kept";
    const Error err = c.write(out);
    EXPECT_FALSE(err.ok()) << c.name;
    EXPECT_EQ(out, "kept") << c.name;
  }
  // The year limits themselves are fine.
  EXPECT_EQ(enc(Time::fromUnix(253402300799, 0)), R"("9999-12-31T23:59:59Z")");
  // The start of year 0, the lowest time accepted; yearMinus1 above lies 365 days earlier.
  EXPECT_EQ(enc(Time::fromUnix(-62167219200, 0)), R"("0000-01-01T00:00:00Z")");
}

}  // namespace
}  // namespace qx::json
