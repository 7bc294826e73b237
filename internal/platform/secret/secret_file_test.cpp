/*
 * Runs readSecretFile against real files in a temporary folder, since the mode checks need a real
 * file system. A table gives each case its text, mode and limit, with either the wanted secrets or
 * a part of the wanted error. A second test covers paths that lead to no regular file.
 */
#include "internal/platform/secret/secret_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "internal/platform/testing/temp_dir.h"

namespace qx::secret {
namespace {

std::string write(const test::TempDir& dir, const std::string& name, const std::string& text,
                  mode_t mode) {
  const std::string path = dir.file(name);
  // The temporary stream is destroyed at the end of this statement, so the text is flushed and the
  // file closed before its mode changes. The mode is set by chmod because the one a new file gets
  // depends on the umask.
  std::ofstream(path, std::ios::binary) << text;
  ::chmod(path.c_str(), mode);
  return path;
}

TEST(SecretFile, ReadsLinesAndRefusesWhatIsNoSecret) {
  struct Case {
    const char* name;
    std::string text;
    mode_t mode;
    std::size_t max;
    std::vector<std::string> want;
    std::string error;  // a part of the error's text; empty: success
  };
  const std::vector<Case> cases = {
      {"one key, editor newline", "k-1\n", 0600, 1, {"k-1"}, ""},
      {"trailing blanks and CRLF", "k-1 \t\r\n", 0600, 1, {"k-1"}, ""},
      {"owner and group", "k-1\n", 0640, 1, {"k-1"}, ""},
      {"two keys, blank line between", "K-old\n\nK-new\n", 0600, 2, {"K-old", "K-new"}, ""},
      {"inner blanks kept", "a b\n", 0600, 1, {"a b"}, ""},
      {"world-readable", "k-1\n", 0644, 1, {}, "is readable by every user (mode 0644)"},
      {"world-readable, group-less", "k-1\n", 0604, 1, {}, "is readable by every user"},
      {"empty", "", 0600, 1, {}, "holds no secret"},
      {"only white space", " \n\n\t\n", 0600, 2, {}, "holds no secret"},
      {"one too many", "a\nb\nc\n", 0600, 2, {}, "holds 3 lines, at most 2"},
  };
  test::TempDir dir;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new name per case keeps one case's text and mode away from the next.
    const std::string path = write(dir, "f" + std::to_string(n++), c.text, c.mode);
    // Starts non-empty so that the checks below notice a call that appends to the vector or leaves
    // old entries after an error.
    std::vector<std::string> got{"left over"};
    const Error err = readSecretFile(path, c.max, got);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.text();
      EXPECT_EQ(got, c.want);
    } else {
      ASSERT_TRUE(err);
      EXPECT_NE(err.text().find(c.error), std::string::npos) << err.text();
      EXPECT_NE(err.text().find(path), std::string::npos) << err.text();
      // The contents are never quoted.
      for (const char* secret : {"k-1", "K-old", "K-new"})
        EXPECT_EQ(err.text().find(secret), std::string::npos) << err.text();
      EXPECT_TRUE(got.empty());
    }
  }
}

TEST(SecretFile, MissingFileAndFolderAreNamed) {
  test::TempDir dir;
  std::vector<std::string> got;
  Error err = readSecretFile(dir.file("absent"), 1, got);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "cannot read " + dir.file("absent") + ": No such file or directory");
  ::chmod(dir.path().c_str(), 0700);
  // A folder can be opened read-only, so it is the type check after fstat that refuses it, not
  // open.
  err = readSecretFile(dir.path(), 1, got);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), dir.path() + " is not a regular file");
}

}  // namespace
}  // namespace qx::secret
