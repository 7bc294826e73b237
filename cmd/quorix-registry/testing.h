// Test helpers shared by the registry's tests and benchmarks: a temporary
// directory removed with everything in it at the end of its scope.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>

#include "internal/platform/core/error.h"

namespace qx {
// Lets test failures show an Error's code.
inline void PrintTo(const Error& e, std::ostream* os) { *os << '"' << e.text() << '"'; }
}  // namespace qx

namespace qx::registry {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quorix-registry-XXXXXX").string();
    if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace qx::registry
