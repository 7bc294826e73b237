/*
 * Drives ChildProcess with small shell scripts, so exit statuses, pipes, signals and files are
 * those of the real system. The cases cover a normal end, a child that outlives the wait, a failed
 * start and the kill in the destructor. The last test checks programOnPath against folders it
 * builds itself, changing PATH for the whole process and putting it back afterwards.
 */
#include "internal/platform/testing/child_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "internal/platform/testing/temp_dir.h"

namespace qx::test {
namespace {

using namespace std::chrono_literals;

// An upper bound only: wait returns soon after the child ends, so a passing test does not spend
// this time.
constexpr auto kLimit = 30s;

// ChildProcess cannot be copied or moved; returning the unnamed object builds it directly in the
// caller's variable.
ChildProcess shell(const std::string& script, ChildProcess::Options options = {}) {
  return ChildProcess("/bin/sh", {"-c", script}, std::move(options));
}

TEST(ChildProcessTest, StatusAndCapturedStreams) {
  struct Case {
    const char* script;
    int status;
    const char* out;
    const char* err;
  } cases[] = {
      {"exit 0", 0, "", ""},
      {"echo one; echo two >&2; exit 3", 3, "one\n", "two\n"},
      {"printf 'no newline' >&2; exit 1", 1, "", "no newline"},
      {"kill -TERM $$", 128 + SIGTERM, "", ""},
      {"read line; echo \"[$line]\"", 0, "[]\n", ""},  // stdin is empty
  };
  for (const auto& c : cases) {
    ChildProcess p = shell(c.script);
    ASSERT_TRUE(p.started()) << c.script;
    // Waiting comes first: only after the end do out() and err() read to the end of the pipes
    // instead of taking what is there.
    EXPECT_EQ(p.wait(kLimit), c.status) << c.script;
    EXPECT_FALSE(p.running()) << c.script;
    EXPECT_EQ(p.out(), c.out) << c.script;
    EXPECT_EQ(p.err(), c.err) << c.script;
  }
}

TEST(ChildProcessTest, OutputLargerThanAPipeDoesNotBlockTheChild) {
  // 1 MiB on each stream: far more than a pipe buffers while nobody reads.
  ChildProcess p = shell("head -c 1048576 /dev/zero; head -c 1048576 /dev/zero >&2");
  // Reaching status 0 proves that wait empties both pipes. The script finishes stdout before it
  // starts on stderr, so a full stdout pipe would stop it half way.
  EXPECT_EQ(p.wait(kLimit), 0);
  EXPECT_EQ(p.out().size(), 1048576u);
  EXPECT_EQ(p.err().size(), 1048576u);
}

TEST(ChildProcessTest, WaitGivesUpWhileTheChildRunsAndSignalEndsIt) {
  // exec puts sleep in the shell's place under the same pid, so the signal below reaches sleep
  // itself and no second process keeps the pipe open.
  ChildProcess p = shell("echo started >&2; exec sleep 60");
  EXPECT_EQ(p.awaitErrLine("start", kLimit), "started");
  // Far shorter than the 60 seconds of sleep, so the limit is what ends this wait.
  EXPECT_EQ(p.wait(50ms), -1);
  EXPECT_TRUE(p.running());
  EXPECT_EQ(p.err(), "started\n");  // what is there so far, without waiting for the end
  p.signal(SIGKILL);
  EXPECT_EQ(p.wait(kLimit), 128 + SIGKILL);
  p.signal(SIGKILL);  // after the end: nothing happens
}

TEST(ChildProcessTest, AwaitErrLineReturnsTheWholeLineOrNothing) {
  // Both streams carry a matching line, with port 5 on stdout and port 7 on stderr; getting 7
  // shows that only stderr is searched.
  ChildProcess p = shell(
      "printf 'a\\nlistening on 127.0.0.1:5\\npartial'; printf 'x\\nlistening on "
      "127.0.0.1:7\\npart' >&2");
  EXPECT_EQ(p.awaitErrLine("listening on", kLimit), "listening on 127.0.0.1:7");
  EXPECT_EQ(p.awaitErrLine("part", 1s), "");  // never ends in a newline
  EXPECT_EQ(p.wait(kLimit), 0);
}

TEST(ChildProcessTest, EnvironmentIsTheTestsOrTheGivenOne) {
  ::setenv("QX_CHILD_TEST", "inherited", 1);
  ChildProcess inherited = shell("echo \"$QX_CHILD_TEST\"");
  EXPECT_EQ(inherited.wait(kLimit), 0);
  EXPECT_EQ(inherited.out(), "inherited\n");

  ChildProcess::Options o;
  // The list replaces the environment instead of adding to it, so the variable set above expands
  // to nothing. The shell is started by its full path and needs no PATH for this.
  o.env = std::vector<std::string>{"QX_OTHER=given"};
  ChildProcess given = shell("echo \"[$QX_CHILD_TEST][$QX_OTHER]\"", o);
  EXPECT_EQ(given.wait(kLimit), 0);
  EXPECT_EQ(given.out(), "[][given]\n");
}

TEST(ChildProcessTest, StreamsIntoFiles) {
  const TempDir dir("qx-child-test");
  ChildProcess::Options o;
  // The file already has contents, which must be gone after the run.
  o.outFile = dir.write("old.out", "earlier run\n");
  o.errFile = dir.file("new.err");
  ChildProcess p = shell("echo out; echo err >&2", o);
  EXPECT_EQ(p.wait(kLimit), 0);
  EXPECT_EQ(p.out(), "out\n");  // truncated, not appended
  EXPECT_EQ(p.err(), "err\n");
  // Read directly, to show that the text is in the named file and not just in what err() returns.
  std::ifstream in(dir.file("new.err"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "err\n");
}

TEST(ChildProcessTest, AProgramThatCannotStart) {
  ChildProcess p("/nonexistent/program", {});
  EXPECT_FALSE(p.started());
  EXPECT_FALSE(p.running());
  // The object counts as ended from the start, so this returns without sleeping.
  EXPECT_EQ(p.wait(kLimit), 127);
  EXPECT_NE(p.err().find("/nonexistent/program"), std::string::npos) << p.err();
}

TEST(ChildProcessTest, DestroyingARunningChildKillsIt) {
  pid_t pid;
  {
    ChildProcess p = shell("exec sleep 60");
    ASSERT_TRUE(p.started());
    // Kept outside the block, because the object is gone when the pid is probed.
    pid = p.pid();
  }
  // Reaped as well: the pid no longer names a process of ours.
  EXPECT_EQ(::kill(pid, 0), -1);
}

// PATH is searched in order for an executable file of that name; a file
// without the execute bit does not count, and nothing found is "".
TEST(ProgramOnPath, FindsTheFirstExecutableInPathOrder) {
  const TempDir dir("qx-path");
  for (const char* folder : {"a", "b", "c"}) std::filesystem::create_directory(dir.file(folder));
  ::chmod(dir.write("a/tool", "").c_str(), 0644);  // not executable
  ::chmod(dir.write("b/tool", "#!/bin/sh\n").c_str(), 0755);
  ::chmod(dir.write("c/tool", "#!/bin/sh\n").c_str(), 0755);
  const char* saved = std::getenv("PATH");
  // Copied because the pointer from getenv may no longer be valid once setenv replaces the
  // variable.
  const std::string kept = saved != nullptr ? saved : "";
  // In the first case a/tool lacks the execute bit, so b/tool wins over the later c/tool; the
  // second reverses the order and gets c/tool. The empty PATH looks in the working folder, which
  // is expected to hold no tool.
  const struct {
    std::string path, name, want;
  } cases[] = {
      {dir.file("a") + ":" + dir.file("b") + ":" + dir.file("c"), "tool", dir.file("b/tool")},
      {dir.file("c") + ":" + dir.file("b"), "tool", dir.file("c/tool")},
      {dir.file("a"), "tool", ""},
      {dir.file("b"), "other", ""},
      {"", "tool", ""},
  };
  for (const auto& c : cases) {
    ::setenv("PATH", c.path.c_str(), 1);
    EXPECT_EQ(programOnPath(c.name), c.want) << c.path;
  }
  ::setenv("PATH", kept.c_str(), 1);
}

}  // namespace
}  // namespace qx::test
