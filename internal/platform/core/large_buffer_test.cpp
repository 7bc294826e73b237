#include "internal/platform/core/large_buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace qx {
namespace {

TEST(LargeBufferTest, ReservesAndKeepsTheText) {
  struct Case {
    std::size_t have, want;
  } cases[] = {
      {0, 100},                         // small: a plain reserve
      {5, kLargeBuffer},                // exactly large
      {1000, std::size_t{9} << 20},     // large, with text to carry over
      {std::size_t{9} << 20, 1 << 20},  // less than held: nothing changes
  };
  for (const Case& c : cases) {
    std::string s(c.have, 'x');
    for (std::size_t i = 0; i < s.size(); i += 4096) s[i] = static_cast<char>('a' + i / 4096 % 26);
    const std::string before = s;
    const std::size_t capacity = s.capacity();
    reserveLarge(s, c.want);
    EXPECT_EQ(s, before) << c.want;
    EXPECT_GE(s.capacity(), c.want);
    if (c.want <= capacity) {
      EXPECT_EQ(s.capacity(), capacity) << "a reserve that was not needed moved the text";
    }
  }
}

// What the kernel does with a hint: "[madvise]" mode backs advised memory
// (and only that) with huge pages; "[never]" ignores hints.
std::string hugePageMode() {
  std::ifstream in("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string line;
  std::getline(in, line);
  const auto open = line.find('['), close = line.find(']');
  return open == std::string::npos || close == std::string::npos
             ? ""
             : line.substr(open + 1, close - open - 1);
}

// kB of the mapping holding address that huge pages back, or -1 when it is
// not found.
long anonHugeKiB(std::uintptr_t address) {
  std::ifstream in("/proc/self/smaps");
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    std::uintptr_t from = 0, to = 0;
    char dash = 0;
    std::istringstream head(line);
    if (head >> std::hex >> from >> dash >> to && dash == '-') {
      inside = from <= address && address < to;
    } else if (inside && line.starts_with("AnonHugePages:")) {
      return std::stol(line.substr(14));
    }
  }
  return -1;
}

TEST(LargeBufferTest, LargeRoomIsBackedByHugePagesWhereTheKernelTakesTheHint) {
  const std::string mode = hugePageMode();
  if (mode != "madvise" && mode != "always") GTEST_SKIP() << "transparent huge pages are " << mode;
  std::string s;
  reserveLarge(s, std::size_t{16} << 20);
  s.resize(std::size_t{16} << 20, 'x');  // touches every page
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  const std::uintptr_t firstWhole =
      (reinterpret_cast<std::uintptr_t>(s.data()) + kHuge - 1) & ~(kHuge - 1);
  EXPECT_GT(anonHugeKiB(firstWhole), 0) << "the buffer is backed by 4 KiB pages only";
}

}  // namespace
}  // namespace qx
