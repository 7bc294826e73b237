// A folder of a test's own, made fresh under $TMPDIR (or /tmp) and removed
// with everything in it when the object goes (unless kept, for the logs of a
// failed test): the files one test writes never meet another's, and a test
// leaves nothing behind that it did not ask to keep. A test cannot go on
// without its folder, so one that cannot be made ends the process with the
// reason rather than letting the test fail later on a path that is not there.
#pragma once

#include <stdlib.h>  // mkdtemp

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace qx::test {

class TempDir {
 public:
  // A folder named prefix and six random characters under $TMPDIR, or /tmp
  // when TMPDIR is unset or empty.
  explicit TempDir(std::string_view prefix = "qx-test") : TempDir(prefix, defaultParent()) {}
  // The same under parent: "/tmp" where a unix socket goes in the folder,
  // since a socket path has room for only 107 bytes.
  TempDir(std::string_view prefix, std::string_view parent) {
    const std::string pattern = std::string(parent) + "/" + std::string(prefix) + "-XXXXXX";
    std::string made = pattern;  // mkdtemp writes into it, even when it fails
    if (::mkdtemp(made.data()) == nullptr) {
      std::fprintf(stderr, "TempDir: cannot make %s: %s\n", pattern.c_str(), std::strerror(errno));
      std::abort();
    }
    path_ = std::move(made);
  }
  ~TempDir() {
    std::error_code ignored;
    if (!kept_) std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::string& path() const { return path_; }
  // The path of name inside the folder; nothing is made.
  [[nodiscard]] std::string file(std::string_view name) const {
    return path_ + "/" + std::string(name);
  }
  // Writes text (bytes as they are) to name inside the folder, replacing what
  // was there, and returns its path.
  std::string write(std::string_view name, std::string_view text) const {
    std::string p = file(name);
    std::ofstream(p, std::ios::binary)
        .write(text.data(), static_cast<std::streamsize>(text.size()));
    return p;
  }
  // Leaves the folder and everything in it in place when the object goes.
  void keep() { kept_ = true; }

 private:
  static std::string defaultParent() {
    const char* env = std::getenv("TMPDIR");
    return env != nullptr && *env != '\0' ? env : "/tmp";
  }

  std::string path_;
  bool kept_ = false;
};

}  // namespace qx::test
