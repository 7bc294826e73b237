#include "internal/platform/json/rewrite.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/platform/json/testing/random.h"
#include "internal/platform/json/testing/records.h"

namespace qx::json {
namespace {

using testing::Batch;
using testing::Listing;

// What a reader-then-writer made of one text: whether it read, whether it
// wrote, and the bytes written.
struct Outcome {
  bool read = false;
  bool written = false;
  std::string text;
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  return os << (o.read ? "read" : "unread") << "/" << (o.written ? "written" : "unwritten") << " "
            << o.text;
}

// decode() into a record, then encode() of it.
template <class T>
Outcome twoPasses(std::string_view text, Mode mode, std::size_t budget) {
  Outcome o;
  T v;
  if (decode(text, v, mode, budget)) return o;
  o.read = true;
  o.written = encode(v, o.text).ok();
  if (!o.written) o.text.clear();
  return o;
}

template <class T>
Outcome rewritten(std::string_view text, Mode mode, std::size_t budget,
                  Rewritten<T>* seen = nullptr) {
  Rewritten<T> r;
  const Rewrite<T> rw{text, mode, budget, &r};
  Outcome o;
  const Error err = encode(rw, o.text);
  o.read = r.readError.ok();
  o.written = err.ok();
  EXPECT_EQ(o.read, err.text() != "json: the text to rewrite does not read") << text;
  if (seen != nullptr) *seen = std::move(r);
  return o;
}

TEST(Rewrite, WritesWhatDecodeThenEncodeWrites) {
  const std::string kinds =
      R"({"text":"a<b\ud800\u00e9","f64":1.50,"at":"2025-01-02T03:04:05.120+02:00",)"
      R"("maybe_f64":0,"names":[],"inners":[{"name":"x"}],"raw":[1, "\u003c"]})";
  const std::string cases[] = {
      R"({"seq":7,"at":"2025-01-02T03:04:05Z","items":[{},{"text":"\xff"}],"note":"n"})",
      // The list before the members that are written ahead of it.
      R"({"items":[{"flag":true}],"note":"late","at":"2025-01-02T03:04:05.000Z","seq":1})",
      "{\"items\":[" + kinds + "," + kinds + "],\"seq\":2}",
      // A repeated list replaces the earlier one; null makes it absent.
      R"({"items":[{},{},{}],"seq":3,"items":[{"i32":-1}]})",
      R"({"items":[{}],"items":null})",
      R"({"items":[]})",
      R"({"note":"","seq":0})",
      R"({})",
      " null ",
      // Keys in other letter case, and each member given twice.
      R"({"SEQ":1,"Items":[{"TEXT":"t","text":"u"}],"seq":2,"NOTE":"a","note":"b"})",
      // Failures: every one must fail the same way.
      R"({"items":[{},{},{},{},{}]})",  // past the bound of 4
      R"({"items":[{"nope":1}]})",
      R"({"nope":[],"items":[]})",
      R"({"items":[{}]} {})",
      R"({"items":[{}],"seq":-1})",
      R"({"items":[{})",
      R"({"items":{}})",
      R"([])",
      "",
      "  ",
  };
  for (const std::string& c : cases) {
    for (Mode mode : {Mode::Strict, Mode::Lenient}) {
      const std::size_t budget = defaultBudget(c.size());
      EXPECT_EQ(rewritten<Batch>(c, mode, budget), twoPasses<Batch>(c, mode, budget)) << c;
    }
  }
}

TEST(Rewrite, ListOmittedWhenEmptyAndFirst) {
  for (const char* c :
       {R"({"entries":[],"count":1})", R"({"entries":[{"name":"a"}],"count":2})", R"({"count":3})",
        R"({"entries":null})", R"({"entries":[{}],"entries":[]})"}) {
    const std::size_t budget = defaultBudget(std::string_view(c).size());
    EXPECT_EQ(rewritten<Listing>(c, Mode::Strict, budget),
              twoPasses<Listing>(c, Mode::Strict, budget))
        << c;
  }
}

TEST(Rewrite, ReportsTheMembersItRead) {
  Rewritten<Batch> seen;
  const Outcome o =
      rewritten<Batch>(R"({"items":[{},{}],"seq":9,"note":"x"})", Mode::Strict, 1 << 20, &seen);
  ASSERT_TRUE(o.written);
  EXPECT_EQ(seen.fields.seq, 9u);
  EXPECT_EQ(seen.fields.note, "x");
  EXPECT_FALSE(seen.fields.items.has_value());  // streamed, never held
  EXPECT_EQ(seen.entries, 2u);
  EXPECT_TRUE(seen.listPresent);
  rewritten<Batch>(R"({"seq":1})", Mode::Strict, 1 << 20, &seen);
  EXPECT_FALSE(seen.listPresent);
}

TEST(Rewrite, AppendsToWhatIsThere) {
  Rewritten<Batch> r;
  std::string out = "prefix:";
  ASSERT_TRUE(
      encode(Rewrite<Batch>{R"({"items":[{}],"seq":1})", Mode::Strict, 1 << 20, &r}, out).ok());
  EXPECT_EQ(out, "prefix:" + testing::encoded(Batch{1, {}, std::vector<testing::Kinds>(1), ""}));
  // A failure leaves out as it was.
  out = "prefix:";
  EXPECT_FALSE(
      encode(Rewrite<Batch>{R"({"items":[{}],"seq":-1})", Mode::Strict, 1 << 20, &r}, out).ok());
  EXPECT_EQ(out, "prefix:");
}

TEST(Rewrite, BudgetCoversTheTextWritten) {
  // Each "{}" entry is three bytes read and a whole record written.
  std::string text = R"({"items":[{})";
  Rewritten<Batch> r;
  std::string once;
  ASSERT_TRUE(encode(Rewrite<Batch>{R"({"items":[{}]})", Mode::Strict, 1 << 20, &r}, once).ok());
  text += "]}";
  const std::size_t written = once.size();
  std::string out;
  EXPECT_TRUE(encode(Rewrite<Batch>{text, Mode::Strict, written + 64, &r}, out).ok());
  EXPECT_FALSE(encode(Rewrite<Batch>{text, Mode::Strict, written / 2, &r}, out).ok());
  EXPECT_EQ(r.readError.text(), "json: input decodes to more data than allowed");
}

TEST(Rewrite, RandomTextsAgreeWithTwoPasses) {
  // Many generated texts, both modes; a failure names the seed and the text.
  constexpr uint32_t kSeed = 20261215;
  testing::RandomText gen(kSeed);
  int read = 0;
  for (int i = 0; i < 4000; ++i) {
    const std::string text = gen.text<Batch>();
    const Mode mode = i % 2 ? Mode::Strict : Mode::Lenient;
    const std::size_t budget = defaultBudget(text.size());
    const Outcome want = twoPasses<Batch>(text, mode, budget);
    ASSERT_EQ(rewritten<Batch>(text, mode, budget), want)
        << "seed " << kSeed << " text #" << i << ": " << text;
    read += want.read;
  }
  // The texts must reach the writer often enough to compare anything.
  EXPECT_GT(read, 400);
}

}  // namespace
}  // namespace qx::json
