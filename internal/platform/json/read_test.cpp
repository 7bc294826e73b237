/*
 * Checks how JSON text is decoded into records, lists, maps and single values in the Strict,
 * Lenient and Exact modes, mostly through tables of inputs that one loop runs through. Kinds and
 * Inner supply the general records, while Keyed and Bounded are defined here and get their field
 * tables by specializing Fields. Results are compared with expected values or written out again
 * and compared as text, so those tests depend on the writer too. One test drives detail::Reader
 * directly to see how far reading went.
 */
#include <bit>
#include <charconv>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/platform/json/json.h"
#include "internal/platform/json/testing/records.h"

namespace qx::json {
namespace {

using testing::Inner;
using testing::Kinds;

// Keys that exercise case folding, and two keys that differ only in case.
struct Keyed {
  // Each with an initializer of its own: the cases below name only the
  // fields they expect.
  std::string deviceID{}, kind{}, status{}, name{}, Name{};
  // Compares all five strings, so a case also proves that the fields it does not name stayed
  // empty.
  friend bool operator==(const Keyed&, const Keyed&) = default;
};

// Lists with bounds of their own, and one without.
struct Bounded {
  std::optional<std::vector<Inner>> few;
  std::vector<int64_t> many;
  std::vector<Inner> free;
};
// Used both for the bound in the field table and for the sizes tried against it. The expected
// error text spells the number out, so a change here has to be made there too.
constexpr std::size_t kMany = 65536;

}  // namespace
}  // namespace qx::json

// Gives Bounded its field table. The unnamed namespace is closed first, because a template of
// qx::json cannot be specialized from inside it. The bounds belong to the field entries: few takes
// 2, many takes kMany, and free has none.
template <>
struct qx::json::Fields<qx::json::Bounded> {
  using T = qx::json::Bounded;
  static constexpr auto list =
      std::tuple{field("few", &T::few).atMost(2), field("many", &T::many).atMost(qx::json::kMany),
                 field("free", &T::free)};
};

// The order of the entries matters to the tests below: "name" stands before "Name", so a key that
// matches both only by folding, such as "NAME", goes to name.
template <>
struct qx::json::Fields<qx::json::Keyed> {
  using T = qx::json::Keyed;
  static constexpr auto list =
      std::tuple{field("device_id", &T::deviceID), field("kind", &T::kind),
                 field("status", &T::status), field("name", &T::name), field("Name", &T::Name)};
};

namespace qx::json {
namespace {

template <class T>
std::string enc(const T& v) {
  return testing::encoded(v);
}

// Fills a record with values that are easily lost on the way: limits of the integer widths, text
// beyond ASCII, and optionals that are present but hold zero or nothing. Several tests start from
// it, so changing a member changes what they compare with.
Kinds populated() {
  Kinds k;
  k.text = "a<b \xe2\x80\xa8 \xc3\xa9";
  k.flag = true;
  k.i32 = std::numeric_limits<int32_t>::min();
  k.i64 = std::numeric_limits<int64_t>::min();
  k.u32 = std::numeric_limits<uint32_t>::max();
  k.u64 = std::numeric_limits<uint64_t>::max();
  k.f64 = -1.5e-300;
  k.at = Time::fromUnix(1767261600, 120000000, 7200);
  k.maybeF64 = 0;
  k.maybeU64 = 7;
  k.maybeAt = Time();
  k.names = std::vector<std::string>{};
  k.numbers = {1, -2, 3};
  k.inner = {"in", -4};
  k.maybeInner = Inner{};
  k.inners = std::vector<Inner>{{"x", 1}, {"", 0}};
  k.labels = {{"b", "2"}, {"a", ""}};
  k.byName = {{"k", {"v", 9}}};
  k.raw.text = R"({"kept": [1, "\u003c"]})";
  return k;
}

TEST(Decode, RoundTripsEveryKind) {
  const Kinds k = populated();
  const std::string text = enc(k);
  for (Mode mode : {Mode::Strict, Mode::Lenient}) {
    Kinds back;
    const Error err = decode(text, back, mode);
    ASSERT_TRUE(err.ok()) << err.text();
    EXPECT_EQ(back, k);
    // The text is compared as well because == takes 0.0 and -0.0 for equal, while their written
    // forms differ.
    EXPECT_EQ(enc(back), text);
  }
}

TEST(Decode, WhiteSpaceBetweenTokens) {
  Kinds k;
  // Puts all four white space bytes around tokens, and a space inside an object with no members.
  const Error err = decode(
      " \t\r\n{ \"text\" :\n\"x\" , \"numbers\" : [ 1 , 2 ] ,\"inner\":{ } } \n", k, Mode::Strict);
  ASSERT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(k.text, "x");
  EXPECT_EQ(k.numbers, (std::vector<int64_t>{1, 2}));
}

// Reads `value` into member `key` of a fresh Kinds and re-encodes it.
struct Member {
  Error err;
  Kinds k;
};
Member readMember(const std::string& key, const std::string& value, Mode mode = Mode::Strict) {
  Member m;
  // Both parts are pasted in as they are, so key must need no escaping and a string value must
  // bring its own quotes.
  m.err = decode("{\"" + key + "\":" + value + "}", m.k, mode);
  return m;
}

// Numbers are read and written again, and the written form is compared. The table goes from plain
// values to both ends of the range: what is too small becomes zero with its sign kept, and what
// rounds to infinity is refused. The very long exponents show that the exponent is capped and does
// not overflow.
TEST(Decode, Floats) {
  struct Case {
    const char* in;
    const char* rewritten;  // "" when the read must fail
  };
  const Case cases[] = {
      {"1.50", "1.5"},
      {"1e2", "100"},
      {"1E+2", "100"},
      {"0.0000001", "1e-7"},
      {"-0", "-0"},
      {"-0.0e5", "-0"},
      {"123456789", "123456789"},
      {"12345678901234567890123", "1.2345678901234568e+22"},
      {"1e-400", "0"},  // underflow reads as zero
      {"-1e-400", "-0"},
      {"0."
       "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "000000000000000000000000000000000000000000000000000000000000000000000001e2",
       "0"},
      {"4.9e-324", "5e-324"},
      {"1.7976931348623157e308", "1.7976931348623157e+308"},
      {"1.7976931348623159e308", ""},  // rounds to infinity
      {"1e400", ""},
      {"-1e400", ""},
      {"1e-99999999999999999999", "0"},
      {"0.0001e-99999999999999999999", "0"},
      {"10000e99999999999999999999", ""},
  };
  for (const Case& c : cases) {
    const Member m = readMember("f64", c.in);
    if (*c.rewritten == '\0') {
      EXPECT_FALSE(m.err.ok()) << c.in;
      continue;
    }
    ASSERT_TRUE(m.err.ok()) << c.in << ": " << m.err.text();
    EXPECT_EQ(enc(m.k.f64), c.rewritten) << c.in;
  }
}

// Short decimals are read without from_chars' general search: every text
// must still read as from_chars reads it, to the bit. Random texts around the
// 15-digit edge of the short way, with and without a point, sign, exponent.
TEST(Decode, FloatsReadAsFromChars) {
  // A fixed seed gives the same texts on each run, so a failure can be repeated.
  std::mt19937_64 rng(20261215);
  // Makes n random digits. With lead set the first is 1 to 9, since JSON allows no zero in front
  // of other integer digits.
  auto digits = [&](int n, bool lead) {
    std::string d;
    for (int i = 0; i < n; ++i)
      d += static_cast<char>('0' + (i == 0 && lead ? 1 + rng() % 9 : rng() % 10));
    return d;
  };
  int wrong = 0;
  for (int i = 0; i < 200000; ++i) {
    std::string text = rng() % 4 == 0 ? "-" : "";
    // Up to 11 digits before the point and up to 16 after it give totals from 1 to 27, on both
    // sides of the 15-digit limit. A length of 0 is written as a single "0".
    const int whole = static_cast<int>(rng() % 12);
    text += whole == 0 ? "0" : digits(whole, true);
    if (rng() % 8 != 0) text += "." + digits(1 + static_cast<int>(rng() % 16), false);
    // About one text in ten gets an exponent from -20 to 19, which shortDecimal has to turn down.
    if (rng() % 10 == 0) text += "e" + std::to_string(static_cast<int>(rng() % 40) - 20);
    double want = 0;
    std::from_chars(text.data(), text.data() + text.size(), want);
    const Member m = readMember("f64", text);
    // The bits are compared, not the values, because == would let -0.0 pass for 0.0.
    const bool same =
        m.err.ok() && std::bit_cast<uint64_t>(m.k.f64) == std::bit_cast<uint64_t>(want);
    if (!same && ++wrong <= 10)
      ADD_FAILURE() << text << " read as " << m.k.f64 << ", from_chars " << want;
  }
  EXPECT_EQ(wrong, 0);
}

// Tries values at the edge of each width and just past it, then numbers that are whole but not
// written as integers, such as 1.0 and 1e3. "-0" is accepted for a signed field and refused for an
// unsigned one, because from_chars takes no sign there.
TEST(Decode, IntegerWidthsAndSigns) {
  struct Case {
    const char* key;
    const char* in;
    bool ok;
  };
  const Case cases[] = {
      {"i32", "-2147483648", true},
      {"i32", "2147483647", true},
      {"i32", "2147483648", false},
      {"i32", "-2147483649", false},
      {"i64", "-9223372036854775808", true},
      {"i64", "9223372036854775808", false},
      {"u32", "4294967295", true},
      {"u32", "4294967296", false},
      {"u32", "-1", false},
      {"u64", "18446744073709551615", true},
      {"u64", "18446744073709551616", false},
      {"u64", "-0", false},
      {"u64", "-1", false},
      {"i64", "-0", true},
      {"u64", "1.0", false},
      {"u64", "1e3", false},
      {"i32", "1E0", false},
      {"i64", "0.5", false},
      {"maybe_u64", "1.0", false},
      {"maybe_u64", "1e3", false},
      {"maybe_u64", "-1", false},
      {"maybe_u64", "0", true},
      {"u64", "00", false},
      {"u64", "+1", false},
      {"u64", "99999999999999999999999999999999", false},
  };
  for (const Case& c : cases) {
    const Member m = readMember(c.key, c.in);
    EXPECT_EQ(m.err.ok(), c.ok) << c.key << "=" << c.in << ": " << m.err.text();
    if (c.ok) {
      const std::string text = enc(m.k);
      // An integer has no negative zero, so "-0" is written back as 0; the other accepted inputs
      // come back as they were given.
      const std::string want =
          std::string("\"") + c.key + "\":" + (std::string(c.in) == "-0" ? "0" : c.in);
      EXPECT_NE(text.find(want), std::string::npos) << text;
    }
  }
  EXPECT_EQ(readMember("u64", "18446744073709551616").err.text(),
            "json: cannot read number \"18446744073709551616\" into uint64 field \"u64\"");
}

// Accepted times are compared in the form the writer gives them: zeros at the end of the fraction
// go, digits past the ninth are cut off, and +00:00 becomes Z. Among the dates, February 29 passes
// in 2024, a leap year, and fails in 2026.
TEST(Decode, Times) {
  struct Case {
    const char* in;
    const char* rewritten;  // "" when the read must fail
  };
  const Case cases[] = {
      {R"("2026-01-01T10:00:00.120+02:00")", R"("2026-01-01T10:00:00.12+02:00")"},
      {R"("2026-01-01T10:00:00+00:00")", R"("2026-01-01T10:00:00Z")"},
      {R"("2026-01-01T10:00:00.000Z")", R"("2026-01-01T10:00:00Z")"},
      {R"("2026-01-01T10:00:00.1234567891Z")", R"("2026-01-01T10:00:00.123456789Z")"},
      {R"("2026-01-01T10:00:00.000000001-05:30")", R"("2026-01-01T10:00:00.000000001-05:30")"},
      {R"("0001-01-01T00:00:00Z")", R"("0001-01-01T00:00:00Z")"},
      {R"("2024-02-29T23:59:59Z")", R"("2024-02-29T23:59:59Z")"},
      {R"("2026-01-01T10:00:00\u002b02:00")",
       R"("2026-01-01T10:00:00+02:00")"},  // escapes resolved first
      {R"("2026-01-01 10:00:00Z")", ""},
      {R"("2026-01-01T10:00:00")", ""},
      {R"("2026-01-01T10:00:00.Z")", ""},
      {R"("2026-02-29T10:00:00Z")", ""},
      {R"("2026-01-01T24:00:00Z")", ""},
      {R"("")", ""},
      {"1767261600", ""},
      {"true", ""},
  };
  for (const Case& c : cases) {
    const Member m = readMember("at", c.in);
    if (*c.rewritten == '\0') {
      EXPECT_FALSE(m.err.ok()) << c.in;
      continue;
    }
    ASSERT_TRUE(m.err.ok()) << c.in << ": " << m.err.text();
    EXPECT_EQ(enc(m.k.at), c.rewritten) << c.in;
  }
}

// names is optional, so null and a missing key are both written as null, while [] stays an empty
// list. With the key repeated, the last one decides in either direction.
TEST(Decode, EmptyListAndNullStayApart) {
  struct Case {
    const char* in;
    const char* names;  // how names is written back
  };
  const Case cases[] = {
      {R"({"names":[]})", R"("names":[])"},
      {R"({"names":null})", R"("names":null)"},
      {R"({})", R"("names":null)"},
      {R"({"names":["a"]})", R"("names":["a"])"},
      {R"({"names":["a"],"names":null})", R"("names":null)"},
      {R"({"names":null,"names":[]})", R"("names":[])"},
  };
  for (const Case& c : cases) {
    Kinds k;
    ASSERT_TRUE(decode(c.in, k, Mode::Strict).ok()) << c.in;
    EXPECT_NE(enc(k).find(c.names), std::string::npos) << c.in << " -> " << enc(k);
  }
}

// KELVIN SIGN and LONG S are the characters outside ASCII that fold to ASCII letters. They are
// given both as raw bytes and as escapes, which are resolved before matching. An exact match is
// preferred whatever the order of the keys in the input.
TEST(Decode, KeysMatchExactlyThenUnderCaseFolding) {
  struct Case {
    const char* in;
    Keyed want;
  };
  const Case cases[] = {
      {R"({"device_id":"a"})", {.deviceID = "a"}},
      {R"({"DEVICE_ID":"a"})", {.deviceID = "a"}},
      {R"({"Device_ID":"a"})", {.deviceID = "a"}},
      {R"({"\u0044evice_id":"a"})", {.deviceID = "a"}},
      {"{\"\xe2\x84\xaaIND\":\"k\"}", {.kind = "k"}},  // KELVIN SIGN
      {R"({"\u212aind":"k"})", {.kind = "k"}},
      {"{\"\xc5\xbftatu\xc5\xbf\":\"s\"}", {.status = "s"}},  // LONG S
      {R"({"\u017FTATUS":"s"})", {.status = "s"}},
      {R"({"name":"1","Name":"2"})", {.name = "1", .Name = "2"}},  // exact wins over folding
      {R"({"Name":"2","name":"1"})", {.name = "1", .Name = "2"}},
      {R"({"NAME":"1"})", {.name = "1"}},  // folding picks the first field in table order
  };
  for (const Case& c : cases) {
    Keyed k;
    const Error err = decode(c.in, k, Mode::Strict);
    ASSERT_TRUE(err.ok()) << c.in << ": " << err.text();
    EXPECT_EQ(k, c.want) << c.in;
  }
  // Near misses name no field: refused strictly, skipped leniently.
  for (const char* in :
       {R"({"device-id":"a"})", R"({"device_id ":"a"})", R"({"kinds":"a"})",
        R"({"d\u0131vice_id":"a"})" /* dotless i */, R"({"\u212a":"a"})", R"({"":"a"})",
        // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): split to end the \x escape
        "{\"\xff"
        "evice_id\":\"a\"}"}) {
    Keyed k;
    EXPECT_FALSE(decode(in, k, Mode::Strict).ok()) << in;
    EXPECT_TRUE(decode(in, k, Mode::Lenient).ok()) << in;
    // Both reads went into k, so this shows that neither the refused nor the skipped key was
    // stored.
    EXPECT_EQ(k, Keyed{}) << in;
  }
}

// A key is matched from its bytes when it is the one expected next (field
// order) and written plainly; everything else takes the general way. Both
// must agree: near misses at the expected place, escapes, spaces, case.
TEST(Decode, KeysInFieldOrderAndOutOfIt) {
  struct Case {
    const char* in;
    std::optional<Keyed> want;  // nullopt: refused strictly, skipped leniently
  };
  const Case cases[] = {
      {R"({"device_id":"a","kind":"k","status":"s","name":"1","Name":"2"})",
       Keyed{.deviceID = "a", .kind = "k", .status = "s", .name = "1", .Name = "2"}},
      {R"({"Name":"2","status":"s","device_id":"a"})",
       Keyed{.deviceID = "a", .status = "s", .Name = "2"}},
      {R"({"status":"s","Name":"2"})", Keyed{.status = "s", .Name = "2"}},  // "name" expected
      {R"({"status":"s","NAME":"1"})", Keyed{.status = "s", .name = "1"}},
      {R"({"device_id":"a","kind" :"k"})", Keyed{.deviceID = "a", .kind = "k"}},
      {R"({"device_id":"a", "kind":"k"})", Keyed{.deviceID = "a", .kind = "k"}},
      {R"({"device_id":"a","\u006bind":"k"})", Keyed{.deviceID = "a", .kind = "k"}},
      {R"({"device_id":"a","KIND":"k"})", Keyed{.deviceID = "a", .kind = "k"}},
      {R"({"Name":"2","device_id":"a"})",
       Keyed{.deviceID = "a", .Name = "2"}},  // past the last field
      {R"({"device_id":"a","kinds":"k"})", std::nullopt},
      {R"({"device_id":"a","kin":"k"})", std::nullopt},
      {R"({"device_id":"a","kind\u0000":"k"})", std::nullopt},
      {R"({"device_id":"a","kind\"":"k"})", std::nullopt},
  };
  for (const Case& c : cases) {
    Keyed k;
    const Error err = decode(c.in, k, Mode::Strict);
    if (c.want) {
      ASSERT_TRUE(err.ok()) << c.in << ": " << err.text();
      EXPECT_EQ(k, *c.want) << c.in;
    } else {
      EXPECT_FALSE(err.ok()) << c.in;
      // A new record, because the strict read may have stored device_id before it failed.
      Keyed lenient;
      EXPECT_TRUE(decode(c.in, lenient, Mode::Lenient).ok()) << c.in;
      // The member before the near miss is kept, and the near miss itself is dropped and not taken
      // for kind.
      EXPECT_EQ(lenient, Keyed{.deviceID = "a"}) << c.in;
    }
  }
  // Cut off in or right after the expected key: the general way's errors.
  for (const char* in :
       {R"({"device_id":"a","kind")", R"({"device_id":"a","kind":)", R"({"device_id":"a","kin)",
        R"({"device_id":"a","kind"})", R"({"device_id":"a","kind":})"}) {
    // Lenient mode forgives unknown names only; a text that breaks off, or has no colon or value
    // after the key, still fails.
    Keyed k;
    EXPECT_FALSE(decode(in, k, Mode::Lenient).ok()) << in;
  }
}

// What a repeat does depends on the kind: single values and raw text are replaced, a list starts
// again, records and maps are merged, and null empties an optional. So inner ends as {"n", 2},
// with the name from the first object and the count from the second.
TEST(Decode, RepeatedKeysDecodeAgain) {
  Kinds k;
  const Error err = decode(R"({"text":"a","text":"b",)"
                           R"("numbers":[1,2],"numbers":[3],)"
                           R"("inner":{"name":"n","count":1},"inner":{"count":2},)"
                           R"("maybe_inner":{"name":"m"},"maybe_inner":{"count":3},)"
                           R"("labels":{"a":"1"},"labels":{"b":"2"},)"
                           R"("maybe_u64":1,"maybe_u64":null,)"
                           R"("raw":[1],"raw":{"x":2}})",
                           k, Mode::Strict);
  ASSERT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(k.text, "b");
  EXPECT_EQ(k.numbers, std::vector<int64_t>{3});
  EXPECT_EQ(k.inner, (Inner{"n", 2}));
  EXPECT_EQ(k.maybeInner, (Inner{"m", 3}));
  EXPECT_EQ(k.labels, (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
  EXPECT_FALSE(k.maybeU64.has_value());
  EXPECT_EQ(k.raw.text, R"({"x":2})");
}

TEST(Decode, NullLeavesValuesOrMakesThemAbsent) {
  // Starts from a full record so that a member left alone can be told from one that was reset.
  const Kinds before = populated();
  std::string in = "{";
  for (const char* key :
       {"text",        "flag",      "i32",       "i64",      "u32",   "u64",     "f64",
        "at",          "maybe_f64", "maybe_u64", "maybe_at", "names", "numbers", "inner",
        "maybe_inner", "inners",    "labels",    "by_name",  "raw",   "any"}) {
    if (in.size() > 1) in += ',';
    in += std::string("\"") + key + "\":null";
  }
  in += "}";
  Kinds k = before;
  ASSERT_TRUE(decode(in, k, Mode::Strict).ok());
  // Only the members changed below may differ: plain values, the nested record and the maps keep
  // what they had, while raw holds the word null as its text.
  Kinds want = before;
  want.maybeF64.reset();
  want.maybeU64.reset();
  want.maybeAt.reset();
  want.names.reset();
  want.numbers.clear();  // a list that is always present has nothing to be but empty
  want.maybeInner.reset();
  want.inners.reset();
  want.raw.text = "null";
  EXPECT_EQ(k, want);

  // A top-level null leaves the whole record as it was.
  k = before;
  ASSERT_TRUE(decode(" null ", k, Mode::Strict).ok());
  EXPECT_EQ(k, before);
  // Null inside a list or map of records gives a zero element.
  ASSERT_TRUE(decode(R"({"inners":[null],"by_name":{"z":null}})", k, Mode::Strict).ok());
  EXPECT_EQ(k.inners, std::vector<Inner>{Inner{}});
  EXPECT_EQ(k.byName.at("z"), Inner{});
}

// Each bad byte gives one U+FFFD, and so does each lone surrogate. In the last case 16 plain
// bytes, the block size of skipPlain, come before the escape and again before the bad byte, so the
// stop falls right after a full block.
TEST(Decode, StringsResolveEscapesAndReplaceBadBytes) {
  struct Case {
    std::string in;  // JSON string literal
    std::string want;
  };
  const Case cases[] = {
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC\ud83d\ude00")", "A\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      {R"("\u0000")", std::string(1, '\0')},
      {R"("\ud800")", "\xef\xbf\xbd"},    // lone high surrogate
      {R"("\udc00x")", "\xef\xbf\xbdx"},  // lone low surrogate
      {R"("\ud800\u0041")",
       "\xef\xbf\xbd"
       "A"},  // high then no low
      {R"("\ud800\ud800\udc00")", "\xef\xbf\xbd\xf0\x90\x80\x80"},
      {R"("\ude00\ud83d")", "\xef\xbf\xbd\xef\xbf\xbd"},  // pair in the wrong order
      {"\"\xff\"", "\xef\xbf\xbd"},
      {"\"a\xe2\x82"
       "b\"",
       "a\xef\xbf\xbd\xef\xbf\xbd"
       "b"},  // one replacement per byte
      {"\"\xed\xa0\x80\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\"\xc0\xaf\"", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\"\xf0\x9f\x98\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // cut short by the quote
      {"\"\xe2\x80\xa8\x7f\"", "\xe2\x80\xa8\x7f"},
      {"\"0123456789abcdef\\n0123456789abcdef\xff"
       "0123456789abcdef\"",
       "0123456789abcdef\n0123456789abcdef\xef\xbf\xbd"
       "0123456789abcdef"},
  };
  for (const Case& c : cases) {
    // A string that already holds text shows that decoding replaces it and does not append.
    std::string s = "previous";
    const Error err = decode(c.in, s, Mode::Strict);
    ASSERT_TRUE(err.ok()) << c.in << ": " << err.text();
    EXPECT_EQ(s, c.want) << c.in;
    // Keys go through the same unescaping.
    std::map<std::string, int32_t> m;
    ASSERT_TRUE(decode("{" + c.in + ":1}", m, Mode::Strict).ok()) << c.in;
    EXPECT_EQ(m.begin()->first, c.want) << c.in;
  }
}

// The repeats include keys that differ only in case, because a field counts as repeated however it
// was spelled. The last refused cases sit in any and raw, whose text is checked although it is not
// decoded.
TEST(Decode, ExactModeRefusesRepeatsMisplacedNullsAndBrokenText) {
  // Each of these reads in Strict mode and is refused in Exact mode.
  const struct {
    const char* name;
    std::string in;
  } refused[] = {
      {"repeated text", R"({"text":"a","text":"b"})"},
      {"repeated under another case", R"({"text":"a","TEXT":"b"})"},
      {"repeated inside a nested record", R"({"inner":{"name":"a","name":"b"}})"},
      {"repeated optional", R"({"maybe_u64":1,"maybe_u64":null})"},
      {"null text", R"({"text":null})"},
      {"null bool", R"({"flag":null})"},
      {"null integer", R"({"u64":null})"},
      {"null float", R"({"f64":null})"},
      {"null time", R"({"at":null})"},
      {"null record", R"({"inner":null})"},
      {"null map", R"({"labels":null})"},
      {"null at the top", "null"},
      {"null text in a nested record", R"({"inners":[{"name":null}]})"},
      {"lone high surrogate", R"({"text":"\ud800"})"},
      {"lone low surrogate", R"({"text":"\udc00x"})"},
      {"high surrogate then a letter", R"({"text":"\ud800\u0041"})"},
      {"pair in the wrong order", R"({"text":"\ude00\ud83d"})"},
      {"invalid byte", "{\"text\":\"a\xff\"}"},
      {"encoded surrogate", "{\"text\":\"\xed\xa0\x80\"}"},
      {"overlong form", "{\"text\":\"\xc0\xaf\"}"},
      {"cut-short sequence", "{\"text\":\"\xf0\x9f\x98\"}"},
      {"invalid byte in a key", "{\"labels\":{\"k\xff\":\"v\"}}"},
      {"invalid byte in a skipped value", "{\"any\":[\"\xff\"]}"},
      {"lone surrogate in a skipped value", R"({"raw":{"x":"\udc00"}})"},
  };
  for (const auto& c : refused) {
    Kinds k;
    // The Strict read comes first to show that the input is otherwise acceptable for this record,
    // so the failure after it is due to the mode alone.
    EXPECT_TRUE(decode(c.in, k, Mode::Strict).ok()) << c.name;
    EXPECT_FALSE(decode(c.in, k, Mode::Exact).ok()) << c.name;
  }

  // What a writer that means it sends still reads: absent optionals and
  // lists as null, pairs and multi-byte text, in values, keys and skips.
  const struct {
    const char* name;
    std::string in;
  } accepted[] = {
      {"null optionals and lists",
       R"({"maybe_f64":null,"maybe_u64":null,"maybe_at":null,"names":null,"numbers":null,)"
       R"("maybe_inner":null,"inners":null,"raw":null,"any":null})"},
      {"surrogate pair", R"({"text":"\ud83d\ude00","any":"\ud83d\ude00"})"},
      {"multi-byte text",
       "{\"text\":\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\",\"any\":\"\xc3\xa9\"}"},
      {"multi-byte key", "{\"labels\":{\"\xc3\xa9\":\"\xe2\x82\xac\"}}"},
  };
  for (const auto& c : accepted) {
    Kinds k;
    const Error err = decode(c.in, k, Mode::Exact);
    EXPECT_TRUE(err.ok()) << c.name << ": " << err.text();
  }
  Kinds k;
  ASSERT_TRUE(decode(R"({"text":"\ud83d\ude00x"})", k, Mode::Exact).ok());
  // The pair becomes a single four-byte character, and the x after it is neither lost nor read
  // twice.
  EXPECT_EQ(k.text, "\xf0\x9f\x98\x80x");

  // Everything the writer writes reads back exactly.
  const Kinds before = populated();
  Kinds after;
  const Error err = decode(encoded(before), after, Mode::Exact);
  ASSERT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(after, before);
}

// Every input is read twice. Some would fail for Kinds merely as the wrong kind of value, such as
// "1 2"; Any takes values of each kind, so its refusal shows that the syntax itself is wrong.
TEST(Decode, SyntaxErrors) {
  const std::string cases[] = {
      "", " \n\t ",
      // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): split to end the \x escape
      "\"a\x01"
      "b\"",  // raw control byte in a string
      "\"a\tb\"", "\"a\nb\"", "\"abc", "\"\\x\"", "\"\\u12\"", "\"\\u12G4\"", "\"\\",
      "{\"text\":\"a\"", "{\"text\" \"a\"}", "{\"text\":\"a\",}", "{,}", "{text:\"a\"}",
      "{'text':'a'}", "[1,]", "[1 2]", "nul", "nulll", "tru", "01", "1.", ".5", "+1", "-", "1e",
      "1e+", "--1", "0x10", "NaN", "Infinity", "{} {}", "{}x", "{},", "[] []", "1 2",
      std::string("{}\0", 3),
      "\xef\xbb\xbf{}",  // a byte order mark is not white space
  };
  for (const std::string& in : cases) {
    Kinds k;
    EXPECT_FALSE(decode(in, k, Mode::Strict).ok()) << in;
    Any any;
    EXPECT_FALSE(decode(in, any, Mode::Lenient).ok()) << in;
  }
  Kinds k;
  EXPECT_EQ(decode("", k, Mode::Strict).text(), "json: unexpected end of input");
  EXPECT_EQ(decode("{} {}", k, Mode::Strict).text(),
            "json: unexpected data after the value at offset 3");
  // Offsets count from 0: the brace, the key with its quotes, the colon, the opening quote and the
  // a take 0 to 9, so the control byte is at 10.
  EXPECT_EQ(decode("{\"text\":\"a\x01\"}", k, Mode::Strict).text(),
            "json: syntax error at offset 10");
  // Exactly one value with white space around it is fine.
  EXPECT_TRUE(decode(" {} \r\n", k, Mode::Strict).ok());
}

// A key with no field is refused in Strict mode however deep its record lies, while maps, raw and
// any take the keys they are given. Lenient mode must accept all of the cases in the table.
TEST(Decode, UnknownKeysAtEveryDepth) {
  struct Case {
    const char* in;
    bool strictOk;
  };
  const Case cases[] = {
      {R"({"bogus":1})", false},
      {R"({"inner":{"bogus":1}})", false},
      {R"({"maybe_inner":{"count":1,"bogus":{}}})", false},
      {R"({"inners":[{},{"bogus":null}]})", false},
      {R"({"by_name":{"any key":{"bogus":1}}})", false},
      {R"({"labels":{"any key":"x","other":"y"}})", true},  // maps take any key
      {R"({"raw":{"whatever":[1,{"deep":true}]}})", true},
      {R"({"any":{"whatever":[1,{"deep":true}]}})", true},
  };
  for (const Case& c : cases) {
    Kinds k;
    const Error strict = decode(c.in, k, Mode::Strict);
    EXPECT_EQ(strict.ok(), c.strictOk) << c.in << ": " << strict.text();
    Kinds l;
    const Error lenient = decode(c.in, l, Mode::Lenient);
    EXPECT_TRUE(lenient.ok()) << c.in << ": " << lenient.text();
  }
  Kinds k;
  // The key is unescaped for the lookup and escaped again for the message, so the quote inside it
  // shows with its backslash.
  EXPECT_EQ(decode(R"({"inner":{"bog\"us":1}})", k, Mode::Strict).text(),
            R"(json: unknown field "bog\"us")");
  // Skipped members are still checked.
  for (const char* in : {R"({"bogus":[1,}]})", R"({"bogus":"\x"})", R"({"bogus":01})",
                         R"({"bogus":tru})", R"({"bogus":{"a" 1}})", R"({"bogus":{1:2}})"}) {
    EXPECT_FALSE(decode(in, k, Mode::Lenient).ok()) << in;
  }
  // A lenient skip leaves the known members read.
  ASSERT_TRUE(decode(R"({"x":[{"y":[]}],"text":"kept","z":null})", k, Mode::Lenient).ok());
  EXPECT_EQ(k.text, "kept");
}

// Lenient mode does not convert between kinds: a quoted number is no number and 0 is no boolean,
// so both modes must refuse each pair. The message names the field where there is one; at the top
// level it names only the kinds.
TEST(Decode, WrongKinds) {
  struct Case {
    const char* key;
    const char* value;
  };
  const Case cases[] = {
      {"text", "1"},           {"text", "true"},          {"text", "[]"},     {"text", "{}"},
      {"flag", "0"},           {"flag", "\"true\""},      {"flag", "[]"},     {"i32", "\"1\""},
      {"u64", "true"},         {"f64", "\"1.5\""},        {"f64", "[1]"},     {"at", "{}"},
      {"maybe_f64", "\"\""},   {"names", "{}"},           {"names", "\"a\""}, {"names", "[1]"},
      {"numbers", "{}"},       {"numbers", "1"},          {"inner", "[]"},    {"inner", "\"x\""},
      {"maybe_inner", "1"},    {"inners", "{}"},          {"inners", "[[]]"}, {"labels", "[]"},
      {"labels", "{\"a\":1}"}, {"by_name", "{\"a\":[]}"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(readMember(c.key, c.value).err.ok()) << c.key << "=" << c.value;
    EXPECT_FALSE(readMember(c.key, c.value, Mode::Lenient).err.ok()) << c.key << "=" << c.value;
  }
  EXPECT_EQ(readMember("flag", "0").err.text(),
            R"(json: cannot read number into bool field "flag")");
  Kinds k;
  EXPECT_EQ(decode("[]", k, Mode::Strict).text(), "json: cannot read array into object");
}

// Puts depth pairs of brackets around inner: nested(2, "1") gives [[1]].
std::string nested(int depth, const char* inner = "") {
  return std::string(static_cast<std::size_t>(depth), '[') + inner +
         std::string(static_cast<std::size_t>(depth), ']');
}

// The limit itself, 10000, is allowed and one level more is refused. Over a million opening
// brackets without an end must fail too. In the record the outer brace uses up one level, which
// leaves 9999 for the member.
TEST(Decode, NestingIsBounded) {
  Any any;
  EXPECT_TRUE(decode(nested(1000), any, Mode::Strict).ok());
  EXPECT_TRUE(decode(nested(10000), any, Mode::Strict).ok());
  const Error err = decode(nested(10001), any, Mode::Strict);
  EXPECT_EQ(err.text(), "json: nesting deeper than 10000");
  EXPECT_FALSE(decode(std::string(1 << 20, '['), any, Mode::Strict).ok());
  // Through a record, the record's own level counts too.
  Kinds k;
  EXPECT_TRUE(decode("{\"any\":" + nested(9999) + "}", k, Mode::Strict).ok());
  EXPECT_FALSE(decode("{\"raw\":" + nested(10000) + "}", k, Mode::Strict).ok());
}

TEST(Decode, SmallInputCannotMakeHugeRecords) {
  // Each "{}" costs three bytes of input and a whole record of output.
  auto emptyObjects = [](std::size_t n) {
    std::string s = "[";
    for (std::size_t i = 0; i < n; ++i) s += i == 0 ? "{}" : ",{}";
    return s + "]";
  };
  std::vector<Kinds> list;
  ASSERT_TRUE(decode(emptyObjects(1000), list, Mode::Strict).ok());
  EXPECT_EQ(list.size(), 1000u);
  // Twice the number of records that fit in 64 MiB, so the list would need about 128 MiB while the
  // input has only about three bytes for each.
  const std::size_t many = ((std::size_t{64} << 20) / sizeof(Kinds)) * 2;
  EXPECT_EQ(decode(emptyObjects(many), list, Mode::Strict).text(),
            "json: input decodes to more data than allowed");
}

TEST(Decode, RawKeepsTheExactText) {
  struct Case {
    const char* in;
    const char* raw;
  };
  const Case cases[] = {
      {R"({"raw": {"b":1, "a":[true,null]} })", R"({"b":1, "a":[true,null]})"},
      {R"({"raw":"\u003c\ud800"})", R"("\u003c\ud800")"},
      {R"({"raw":-1.50e+3})", "-1.50e+3"},
      {R"({"raw":null})", "null"},
      {R"({})", ""},
  };
  for (const Case& c : cases) {
    Kinds k;
    ASSERT_TRUE(decode(c.in, k, Mode::Strict).ok()) << c.in;
    EXPECT_EQ(k.raw.text, c.raw) << c.in;
  }
  Raw top;
  ASSERT_TRUE(decode(" [1, 2] ", top, Mode::Strict).ok());
  EXPECT_EQ(top.text, "[1, 2]");
  EXPECT_FALSE(decode("   ", top, Mode::Strict).ok());
}

TEST(Decode, TopLevelKinds) {
  std::vector<std::string> list;
  ASSERT_TRUE(decode(R"(["a","b"])", list, Mode::Strict).ok());
  EXPECT_EQ(list, (std::vector<std::string>{"a", "b"}));
  std::optional<std::vector<Inner>> maybe = std::vector<Inner>{};
  ASSERT_TRUE(decode("null", maybe, Mode::Lenient).ok());
  EXPECT_FALSE(maybe.has_value());
  std::map<std::string, std::string> map;
  ASSERT_TRUE(decode(R"({"b":"2","a":"1"})", map, Mode::Strict).ok());
  // std::map sorts its keys, so a is written first although b was sent first.
  EXPECT_EQ(enc(map), R"({"a":"1","b":"2"})");
}

// "[0,1,2,...]" with n one-digit numbers.
std::string numbers(std::size_t n) {
  std::string s = "[";
  for (std::size_t i = 0; i < n; ++i) {
    if (i) s += ',';
    // The digits start again after 9, so each entry takes one byte: n = 12 ends in 9,0,1.
    s += static_cast<char>('0' + i % 10);
  }
  return s + "]";
}

TEST(Decode, ListBoundsRefuseTheEntryPastThem) {
  struct Case {
    std::string in;
    std::string error;  // empty: accepted
  };
  // The error names the bound and the field as the table spells it, also when the key came as FEW.
  const std::string tooMany = R"(json: more than 2 entries in list field "few")";
  const Case cases[] = {
      {R"({"few":[{},{}]})", ""},
      {R"({"few":[]})", ""},
      {R"({"few":null})", ""},
      {R"({"few":[{},{},{}]})", tooMany},
      {R"({"FEW":[{},{},{}]})", tooMany},  // the bound goes with the field, whatever the key's case
      // Refused where the third entry begins: what follows is never read.
      {R"({"few":[{},{},{"name":)", tooMany},
      {R"({"few":[{},{},x)", tooMany},
      // A repeated key starts the list again.
      {R"({"few":[{},{}],"few":[{"count":1},{}]})", ""},
      // The list without a bound of its own takes any number.
      {R"({"free":)" + std::string(R"([{},{},{},{},{}])") + "}", ""},
  };
  for (const Case& c : cases) {
    Bounded b;
    EXPECT_EQ(decode(c.in, b, Mode::Strict).text(), c.error) << c.in;
  }
  Bounded b;
  // Were the entries of both lists added up, the third would pass the bound of 2. The read
  // succeeds and one entry is left, so both the list and its count start again.
  ASSERT_TRUE(decode(R"({"few":[{},{}],"few":[{"count":1}]})", b, Mode::Strict).ok());
  ASSERT_TRUE(b.few.has_value());
  EXPECT_EQ(*b.few, (std::vector<Inner>{{"", 1}}));
}

TEST(Decode, BoundedListStopsReadingAtTheBound) {
  struct Case {
    std::size_t sent;
    bool accepted;
  };
  // Exactly the bound, one more, and far more. The last shows that the work stops at the bound and
  // does not grow with the body.
  for (const Case c : {Case{kMany, true}, Case{kMany + 1, false}, Case{8'000'000, false}}) {
    const std::string text = R"({"many":)" + numbers(c.sent) + "}";
    Bounded b;
    // The Reader is used directly because entries() tells how many entries were read, which the
    // Error from decode does not.
    detail::Reader r(text, Mode::Strict, defaultBudget(text.size()));
    const bool ok = detail::readValue(r, b);
    EXPECT_EQ(ok, c.accepted) << c.sent;
    if (c.accepted) {
      EXPECT_EQ(b.many.size(), c.sent);
    } else {
      EXPECT_EQ(r.takeError(), R"(json: more than 65536 entries in list field "many")");
    }
    // Reading stops at the entry past the bound, and the list never grows
    // past the bound, however long the body.
    EXPECT_LE(r.entries(), kMany + 1) << c.sent;
    // Capacity, not size, shows the memory taken: a vector that doubled past the bound would be
    // caught here.
    EXPECT_LE(b.many.capacity(), kMany) << c.sent;
  }
}

// Each kind of data is decoded under half of what it needs, which must fail, and under three times
// as much, which must pass. The needs are estimates that leave out spare room in growing lists and
// the overhead of map nodes, so the margins are wide.
TEST(Decode, BudgetCoversListsTextsAndMaps) {
  const std::string longText = "\"" + std::string(1 << 20, 'a') + "\"";
  // Each invalid byte becomes a three-byte replacement character.
  const std::string invalid = "\"" + std::string(100'000, '\xff') + "\"";
  const std::string records = "[" + [] {
    std::string s;
    for (int i = 0; i < 10'000; ++i) s += i ? ",{}" : "{}";
    return s;
  }() + "]";
  std::string entries = "{";
  // The keys all differ, so each one adds an entry to the map.
  for (int i = 0; i < 10'000; ++i) entries += (i ? ",\"" : "\"") + std::to_string(i) + "\":\"\"";
  entries += "}";
  struct Case {
    const char* name;
    std::function<Error(std::size_t)> decodeWith;  // decodes under a budget
    std::size_t needs;                             // about what it takes
  };
  const Case cases[] = {
      {"long text",
       [&](std::size_t b) {
         std::string v;
         return decode(longText, v, Mode::Strict, b);
       },
       std::size_t{1} << 20},
      {"invalid bytes",
       [&](std::size_t b) {
         std::string v;
         return decode(invalid, v, Mode::Strict, b);
       },
       300'000},
      {"list of records",
       [&](std::size_t b) {
         std::vector<Kinds> v;
         return decode(records, v, Mode::Strict, b);
       },
       10'000 * sizeof(Kinds)},
      {"map entries",
       [&](std::size_t b) {
         std::map<std::string, std::string> v;
         return decode(entries, v, Mode::Strict, b);
       },
       10'000 * sizeof(std::pair<const std::string, std::string>)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.decodeWith(c.needs / 2).text(), "json: input decodes to more data than allowed")
        << c.name;
    EXPECT_TRUE(c.decodeWith(c.needs * 3).ok()) << c.name;
  }
}

}  // namespace
}  // namespace qx::json
