#include "internal/platform/core/large_buffer.h"

#include <sys/mman.h>

#include <cstdint>

namespace qx {

namespace {
constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
}  // namespace

void adviseHugePages(const void* p, std::size_t n) {
#ifdef MADV_HUGEPAGE
  const auto begin = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t last = (begin + n) & ~(kHugePage - 1);
  if (last <= first) return;
  // Only the buffer's own whole huge pages: advice on memory the buffer
  // shares with other allocations would be harmless, but is not asked for.
  // A refusal (huge pages not built in) leaves the buffer as it was.
  (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)p;
  (void)n;
#endif
}

void reserveLarge(std::string& s, std::size_t n) {
  if (n <= s.capacity()) return;
  s.reserve(n);
  if (n >= kLargeBuffer) adviseHugePages(s.data(), s.capacity() + 1);
}

}  // namespace qx
