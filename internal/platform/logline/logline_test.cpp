/*
 * Checks event lines from both ends: the exact bytes the formatter produces, and what the test
 * reader gets back from them. The formatting tests call the shared formatter directly with a fixed
 * time, while the level test goes through a Logger whose sink collects lines in a vector. The last
 * test feeds the reader bad input, since a reader that accepted anything would prove nothing.
 */
#include "internal/platform/logline/logline.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/platform/logline/testing/parse.h"

namespace qx::logline {
namespace {

// The 3600 offset makes local time 04:04:05, so the expected 03:04:05 also shows that the
// formatter converts to UTC.
const Time kAt = Time::fromUnix(1767323045, 678000000, 3600);  // 2026-01-02T03:04:05.678Z

TEST(LogLine, FormatsBothWays) {
  const struct {
    Format format;
    std::string want;
  } cases[] = {
      {Format::Text,
       "time=2026-01-02T03:04:05.678Z level=warn event=listening addr=127.0.0.1:9 n=3 "
       "empty=\"\" note=\"a \\\"b\\\" c=d\\\\e\\nf\\x01\"\n"},
      {Format::JSON,
       "{\"time\":\"2026-01-02T03:04:05.678Z\",\"level\":\"warn\",\"event\":\"listening\","
       "\"addr\":\"127.0.0.1:9\",\"n\":3,\"empty\":\"\",\"note\":\"a \\\"b\\\" c=d\\\\e\\nf"
       "\\u0001\"}\n"},
  };
  for (const auto& c : cases) {
    // Found through the namespace of its argument types, so this is log::formatLine and the braced
    // pairs become log::Field, not the Field of this namespace.
    const std::string line = formatLine(c.format, kAt, Level::Warn, "listening",
                                        {{"addr", "127.0.0.1:9"},
                                         {"n", 3},
                                         {"empty", ""},
                                         {"note", std::string("a \"b\" c=d\\e\nf\x01")}});
    EXPECT_EQ(line, c.want);
    // And it reads back to what was given.
    test::Fields f;
    // parseLine takes a line without its line feed, hence the last byte is cut off here;
    // everyLineIsAnEvent below needs it and gets the whole line.
    ASSERT_TRUE(test::parseLine(c.format, line.substr(0, line.size() - 1), f)) << line;
    EXPECT_EQ(f["note"], std::string("a \"b\" c=d\\e\nf\x01"));
    EXPECT_EQ(f["empty"], "");
    EXPECT_EQ(f["n"], "3");
    std::string why;
    EXPECT_TRUE(test::everyLineIsAnEvent(c.format, line, why)) << why;
  }
}

// A value that tries to forge a field or a line of its own stays inside its
// quotes.
TEST(LogLine, ValuesCannotForgeFieldsOrLines) {
  for (Format format : {Format::Text, Format::JSON}) {
    const std::string line = formatLine(format, kAt, Level::Info, "audit",
                                        {{"target", "x level=error event=forged\nlevel=debug"}});
    // The first line feed is also the last byte, so the one inside the value was written as an
    // escape.
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
    test::Fields f;
    ASSERT_TRUE(test::parseLine(format, line.substr(0, line.size() - 1), f)) << line;
    EXPECT_EQ(f["level"], "info");
    EXPECT_EQ(f["event"], "audit");
    // time, level, event and target: the forged pairs added no field, and parseLine would already
    // have refused a second level or event key.
    EXPECT_EQ(f.size(), 4u);
  }
}

TEST(LogLine, LevelsFilter) {
  std::vector<std::string> lines;
  // The sink copies each line, because the view points at a string local to log() that is gone
  // once the call returns.
  Logger log(
      Format::Text, Level::Warn, [&](std::string_view l) { lines.emplace_back(l); },
      [] { return kAt; });
  log.debug("a");
  log.info("b");
  log.warn("c");
  log.error("d");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "time=2026-01-02T03:04:05.678Z level=warn event=c\n");
  EXPECT_EQ(lines[1], "time=2026-01-02T03:04:05.678Z level=error event=d\n");
  EXPECT_FALSE(log.enabled(Level::Info));
}

TEST(LogLine, ParsesNamesAndRefusesOthers) {
  Format f;
  Level l;
  EXPECT_TRUE(parseFormat("json", f) && f == Format::JSON);
  EXPECT_TRUE(parseFormat("text", f) && f == Format::Text);
  EXPECT_TRUE(parseLevel("debug", l) && l == Level::Debug);
  EXPECT_TRUE(parseLevel("error", l) && l == Level::Error);
  // Each word is wrong for both parsers, so one list serves the two: other letter cases, a near
  // miss such as "warning", and nothing at all.
  for (std::string_view bad : {"", "JSON", "logfmt", "warning", "Info"}) {
    EXPECT_FALSE(parseFormat(bad, f)) << bad;
    EXPECT_FALSE(parseLevel(bad, l)) << bad;
  }
}

// The test reader itself refuses what is not an event line, so the process
// tests that lean on it can fail.
TEST(LogLine, ReaderRefusesPlainLines) {
  // Each row breaks a different rule. The first has no '=' at all, so parsing fails; "loud" parses
  // as a pair but is no level; the row without a line feed is refused before any parsing; the text
  // line marked JSON fails to decode.
  const struct {
    Format format;
    const char* text;
  } cases[] = {
      {Format::Text, "quorix: listening on 127.0.0.1:1\n"},
      {Format::Text, "level=info event=x\n"},                                 // no time
      {Format::Text, "time=2026-01-02T04:04:05+01:00 level=info event=x\n"},  // not UTC
      {Format::Text, "time=2026-01-02T03:04:05Z level=loud event=x\n"},
      {Format::Text, "time=2026-01-02T03:04:05Z level=info event=x"},  // unfinished
      {Format::Text, "time=2026-01-02T03:04:05Z level=info\n"},        // no event
      {Format::JSON, "time=2026-01-02T03:04:05Z level=info event=x\n"},
      {Format::JSON, "{\"time\":\"2026-01-02T03:04:05Z\",\"level\":\"info\"}\n"},
  };
  for (const auto& c : cases) {
    std::string why;
    EXPECT_FALSE(test::everyLineIsAnEvent(c.format, c.text, why)) << c.text;
  }
}

}  // namespace
}  // namespace qx::logline
