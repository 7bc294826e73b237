// Build: the identity of the running program, fixed when the process starts.
#pragma once

#include <string>
#include <tuple>

#include "internal/platform/json/fields.h"

namespace qx::server {

struct Build {
  std::string Version;  // version text fixed at build time
  std::string Commit;   // source revision fixed at build time
  std::string GOOS = "linux";
  std::string GOARCH = "amd64";
};

}  // namespace qx::server

template <>
struct qx::json::Fields<qx::server::Build> {
  using T = qx::server::Build;
  static constexpr auto list =
      std::tuple{field("version", &T::Version), field("commit", &T::Commit),
                 field("goos", &T::GOOS), field("goarch", &T::GOARCH)};
};
