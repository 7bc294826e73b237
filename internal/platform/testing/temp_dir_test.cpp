#include "internal/platform/testing/temp_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace qx::test {
namespace {

namespace fs = std::filesystem;

std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Where the folder goes for each TMPDIR, and that it is a fresh, private
// folder named by the prefix.
TEST(TempDirTest, MadeUnderTmpdirOrTmp) {
  const TempDir outer("qx-temp-dir-test");
  struct Case {
    const char* tmpdir;  // nullptr: unset
    std::string parent;
  };
  const Case cases[] = {
      {outer.path().c_str(), outer.path()},
      {"", "/tmp"},
      {nullptr, "/tmp"},
  };
  for (const Case& c : cases) {
    if (c.tmpdir != nullptr) {
      ::setenv("TMPDIR", c.tmpdir, 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    const TempDir a("qx-probe"), b("qx-probe");
    SCOPED_TRACE(a.path());
    EXPECT_EQ(fs::path(a.path()).parent_path(), fs::path(c.parent));
    EXPECT_EQ(fs::path(a.path()).filename().string().rfind("qx-probe-", 0), 0u);
    EXPECT_NE(a.path(), b.path());
    struct stat st {};
    ASSERT_EQ(::stat(a.path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  EXPECT_EQ(fs::path(TempDir("qx-probe", outer.path()).path()).parent_path(),
            fs::path(outer.path()));
}

// The folder goes with everything in it, sub-folders and read-only files
// too, unless it is kept.
TEST(TempDirTest, RemovedWithItsContentsUnlessKept) {
  for (const bool kept : {false, true}) {
    std::string path;
    {
      TempDir dir("qx-temp-dir-test");
      path = dir.path();
      fs::create_directories(dir.file("a/b"));
      dir.write("a/b/deep.txt", "deep");
      ::chmod(dir.write("read-only", "x").c_str(), 0400);
      ASSERT_TRUE(fs::exists(dir.file("a/b/deep.txt")));
      if (kept) dir.keep();
    }
    EXPECT_EQ(fs::exists(path + "/a/b/deep.txt"), kept) << path;
    EXPECT_EQ(fs::exists(path), kept) << path;
    fs::remove_all(path);
  }
}

// write keeps every byte, replaces an earlier text and answers the path that
// file names.
TEST(TempDirTest, WriteReplacesWithTheExactBytes) {
  const TempDir dir("qx-temp-dir-test");
  const std::string bytes("line\r\n\0end", 10);
  EXPECT_EQ(dir.write("f", "a much longer text than the next"), dir.file("f"));
  EXPECT_EQ(dir.write("f", bytes), dir.path() + "/f");
  EXPECT_EQ(read(dir.file("f")), bytes);
}

TEST(TempDirTest, AFolderThatCannotBeMadeEndsTheProcessWithTheReason) {
  EXPECT_DEATH(
      TempDir("qx-probe", "/nonexistent-parent"),
      "TempDir: cannot make /nonexistent-parent/qx-probe-XXXXXX: No such file or directory");
}

}  // namespace
}  // namespace qx::test
