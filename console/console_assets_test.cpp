#include "console/console_assets.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "internal/platform/crypto/sha256.h"

namespace qx::console {
namespace {

const web::StaticAsset* find(std::string_view path) {
  for (const web::StaticAsset& f : consoleAssets()) {
    if (f.path == path) return &f;
  }
  return nullptr;
}

// The page names its script and style sheet, both are carried, and each
// file's name carries the digest of its own bytes: a name that outlived a
// change of its bytes would be cached for a year with the wrong contents.
TEST(ConsoleAssets, ThePageNamesFilesCarriedUnderTheirDigests) {
  const web::StaticAsset* index = find("/index.html");
  ASSERT_NE(index, nullptr);
  const std::string page(index->bytes);
  const std::regex named(R"re((?:src|href)="(/assets/[^"]+)")re");
  int referenced = 0;
  for (std::sregex_iterator it(page.begin(), page.end(), named), end; it != end; ++it) {
    ++referenced;
    EXPECT_NE(find((*it)[1].str()), nullptr) << (*it)[1].str();
  }
  EXPECT_EQ(referenced, 2) << page;
  const std::regex digestName(R"(/assets/[a-z]+-([0-9a-f]{16})\.(js|css))");
  for (const web::StaticAsset& f : consoleAssets()) {
    if (f.path == "/index.html") continue;
    std::smatch m;
    const std::string path(f.path);
    ASSERT_TRUE(std::regex_match(path, m, digestName)) << path;
    EXPECT_EQ(crypto::sha256Hex(f.bytes).substr(0, 16), m[1].str()) << path;
    EXPECT_FALSE(f.bytes.empty()) << path;
  }
}

}  // namespace
}  // namespace qx::console
