#include "internal/platform/log/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace qx::log {
namespace {

using namespace std::chrono_literals;

const Time kAt = Time::fromUnix(1797566720, 123456789);  // 2026-12-18T04:05:20.123Z

TEST(FormatLine, TextAndJSON) {
  struct Case {
    Format format;
    std::vector<Field> fields;
    std::string want;
  };
  const std::string head = "time=2026-12-18T04:05:20.123Z level=info event=start";
  const std::string jhead = R"({"time":"2026-12-18T04:05:20.123Z","level":"info","event":"start")";
  const Case cases[] = {
      {Format::Text, {}, head + "\n"},
      {Format::Text,
       {{"n", 42}, {"ok", true}, {"plain", "a/b:c.d"}},
       head + " n=42 ok=true plain=a/b:c.d\n"},
      // Anything that would split or fake a field is quoted; control bytes
      // and bytes above ASCII cannot break the line.
      {Format::Text,
       {{"empty", ""}, {"space", "a b"}, {"eq", "k=v"}, {"q", "say \"hi\"\\"}},
       head + R"( empty="" space="a b" eq="k=v" q="say \"hi\"\\")" + "\n"},
      {Format::Text,
       {{"ctl", "a\nlevel=error\t\x01"}, {"utf8", "\xc3\xa9"}},
       head + R"( ctl="a\nlevel=error\t\x01" utf8="\xc3\xa9")" + "\n"},
      {Format::JSON, {}, jhead + "}\n"},
      {Format::JSON,
       {{"n", -7}, {"ok", false}, {"s", "a \"b\"\n<"}},
       jhead + R"(,"n":-7,"ok":false,"s":"a \"b\"\n\u003c"})" + "\n"},
  };
  for (const Case& c : cases) {
    // initializer_list cannot be built from a vector: go through the
    // one-field and no-field forms by hand.
    std::string got;
    switch (c.fields.size()) {
      case 0:
        got = formatLine(c.format, kAt, Level::Info, "start", {});
        break;
      case 2:
        got = formatLine(c.format, kAt, Level::Info, "start", {c.fields[0], c.fields[1]});
        break;
      case 3:
        got = formatLine(c.format, kAt, Level::Info, "start",
                         {c.fields[0], c.fields[1], c.fields[2]});
        break;
      case 4:
        got = formatLine(c.format, kAt, Level::Info, "start",
                         {c.fields[0], c.fields[1], c.fields[2], c.fields[3]});
        break;
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(FormatLine, TimeIsUTCWithMilliseconds) {
  const Time east = Time::fromUnix(1797566720, 5000000, 3600);
  EXPECT_EQ(formatLine(Format::Text, east, Level::Warn, "x", {}),
            "time=2026-12-18T04:05:20.005Z level=warn event=x\n");
  EXPECT_EQ(formatLine(Format::Text, Time::fromUnix(1797566720, 800000000), Level::Warn, "x", {}),
            "time=2026-12-18T04:05:20.800Z level=warn event=x\n");
}

TEST(FormatLine, OmitEmptyLeavesOutOnlyEmptyValues) {
  EXPECT_EQ(formatLine(Format::Text, kAt, Level::Info, "e",
                       {OmitEmpty("a", ""), OmitEmpty("b", "x"), {"c", ""}}),
            "time=2026-12-18T04:05:20.123Z level=info event=e b=x c=\"\"\n");
  EXPECT_EQ(formatLine(Format::JSON, kAt, Level::Info, "e", {OmitEmpty("a", ""), {"c", ""}}),
            R"({"time":"2026-12-18T04:05:20.123Z","level":"info","event":"e","c":""})"
            "\n");
}

TEST(ParseNames, OnlyExactNames) {
  Level l;
  Format f;
  EXPECT_TRUE(parseLevel("debug", l) && l == Level::Debug);
  EXPECT_TRUE(parseLevel("error", l) && l == Level::Error);
  EXPECT_FALSE(parseLevel("INFO", l));
  EXPECT_FALSE(parseLevel("", l));
  EXPECT_TRUE(parseFormat("json", f) && f == Format::JSON);
  EXPECT_FALSE(parseFormat("Text", f));
}

// A pipe whose reading end the test controls.
struct Pipe {
  Pipe() {
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
  }
  ~Pipe() {
    ::close(fds[0]);
    if (fds[1] >= 0) ::close(fds[1]);
  }
  void closeWriter() {
    ::close(fds[1]);
    fds[1] = -1;
  }
  std::string readAll() {
    std::string out;
    char buf[65536];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, n);
    return out;
  }
  int fds[2];
};

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    out.push_back(text.substr(start, nl - start));
  EXPECT_EQ(start, text.size()) << "a line without its newline";
  return out;
}

TEST(Logger, WritesLinesAtOrAboveItsLevel) {
  Pipe p;
  {
    Logger logger(
        {.format = Format::Text, .level = Level::Warn, .fd = p.fds[1], .now = [] { return kAt; }});
    EXPECT_FALSE(logger.enabled(Level::Info));
    logger.log(Level::Info, "hidden");
    logger.log(Level::Error, "shown", {{"k", 1}});
    logger.logReserved(Level::Debug, "hidden");
    logger.logReserved(Level::Warn, "kept");
  }
  p.closeWriter();
  EXPECT_EQ(lines(p.readAll()),
            (std::vector<std::string>{"time=2026-12-18T04:05:20.123Z level=error event=shown k=1",
                                      "time=2026-12-18T04:05:20.123Z level=warn event=kept"}));
}

// An output nobody reads: logging keeps returning, the queue drops what does
// not fit, the reserved room still takes the lines that need it, and once the
// output is read the count of the dropped lines is written.
TEST(Logger, FullQueueDropsCountsAndKeepsReservedRoom) {
  Pipe p;
  const std::string big(1000, 'x');
  std::uint64_t dropped = 0;
  {
    Logger logger(
        {.format = Format::JSON, .fd = p.fds[1], .capacity = 8, .reserved = 2, .now = {}});
    // Far more than the pipe and the queue hold together.
    for (int i = 0; i < 200; ++i) logger.log(Level::Info, "filler", {{"v", big}});
    dropped = logger.dropped();
    EXPECT_GT(dropped, 100u);
    logger.logReserved(Level::Warn, "part_down");
    logger.logReserved(Level::Info, "part_up");
    EXPECT_EQ(logger.dropped(), dropped) << "a reserved line was dropped";
    logger.log(Level::Info, "ordinary");
    EXPECT_EQ(logger.dropped(), dropped + 1);
    ++dropped;
    std::thread reader([&] {
      // Drain until the logger has written everything it holds.
      EXPECT_TRUE(logger.flush(30s));
    });
    std::string seen;
    std::string all;
    for (;;) {
      char buf[65536];
      const ssize_t n = ::read(p.fds[0], buf, sizeof buf);
      ASSERT_GT(n, 0);
      all.append(buf, n);
      if (all.find("log_lines_dropped") != std::string::npos && all.ends_with("\n")) break;
    }
    reader.join();
    const auto got = lines(all);
    ASSERT_GE(got.size(), 3u);
    EXPECT_NE(all.find(R"("event":"part_down")"), std::string::npos);
    EXPECT_NE(all.find(R"("event":"part_up")"), std::string::npos);
    EXPECT_EQ(got.back().substr(got.back().find(R"("event")")),
              R"("event":"log_lines_dropped","count":)" + std::to_string(dropped) + "}");
    EXPECT_EQ(got.size() - 1 + dropped, 200u + 3u);
  }
}

// A reader that has gone away costs lines, not the process: without the
// writer's own block of SIGPIPE the first write would end the test.
TEST(Logger, ClosedPipeDoesNotEndTheProcess) {
  Pipe p;
  ::close(p.fds[0]);
  p.fds[0] = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  Logger logger({.format = Format::Text, .fd = p.fds[1], .now = {}});
  logger.log(Level::Info, "nobody_reads");
  EXPECT_TRUE(logger.flush(10s));
}

}  // namespace
}  // namespace qx::log
