#include "internal/platform/core/swappable.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace qx {
namespace {

// A reader keeps the version it loaded while the writer replaces it, and
// every load sees one whole version, never a mix.
TEST(Swappable, ReadersSeeWholeVersions) {
  Swappable<std::vector<std::string>> keys({"a", "a"});
  const auto held = keys.load();
  keys.store({"b", "b"});
  EXPECT_EQ(*held, (std::vector<std::string>{"a", "a"}));
  EXPECT_EQ(*keys.load(), (std::vector<std::string>{"b", "b"}));

  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop.load(); ++i) {
      const std::string v(1, static_cast<char>('a' + i % 26));
      keys.store({v, v});
    }
  });
  for (int i = 0; i < 100000; ++i) {
    const auto v = keys.load();
    ASSERT_EQ(v->size(), 2u);
    ASSERT_EQ((*v)[0], (*v)[1]);
  }
  stop = true;
  writer.join();
}

}  // namespace
}  // namespace qx
