#include "internal/platform/work/idle_memory.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace qx::work {
namespace {

// The sanitizers bring allocators of their own, which keep freed memory on
// purpose; what the heap keeps idle is then not ours to give back.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QX_OWN_ALLOCATOR 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QX_OWN_ALLOCATOR 1
#endif

constexpr std::size_t kMiB = std::size_t{1} << 20;

// A block of n bytes with every page written, which the compiler may not
// leave out.
void* touched(std::size_t n) {
  void* p = std::malloc(n);
  std::memset(p, 1, n);
  asm volatile("" : : "r"(p) : "memory");
  return p;
}

// Large blocks freed between small ones that stay: the heap keeps their
// pages, since only its end can go back by itself. Frees the small ones
// when it goes.
class Scattered {
 public:
  explicit Scattered(int blocks) {
    // Blocks below this size come from the heap rather than from mappings
    // of their own, as they do once a block of that size has been freed.
    mallopt(M_MMAP_THRESHOLD, 32 * kMiB);
    std::vector<void*> large;
    for (int i = 0; i < blocks; ++i) {
      large.push_back(touched(16 * kMiB));
      pins_.push_back(touched(64));
    }
    for (void* p : large) std::free(p);
  }
  ~Scattered() {
    for (void* p : pins_) std::free(p);
  }

 private:
  std::vector<void*> pins_;
};

TEST(IdleMemory, GivesBackWhatIsIdleOnlyBeyondWhatItKeeps) {
#ifdef QX_OWN_ALLOCATOR
  GTEST_SKIP() << "a sanitizer's allocator keeps freed memory";
#endif
  const Scattered freed(6);
  // A thread that once met another at its heap may have been moved to a heap
  // of its own that gives such blocks back by itself (run after the pool's
  // tests in one process, say); then there is nothing to settle.
  if (idleHeapBytes() < 80 * kMiB) GTEST_SKIP() << "this thread's heap kept nothing idle";

  IdleMemory roomy(1024 * kMiB);
  roomy.settle();
  EXPECT_EQ(roomy.releases(), 0u);
  EXPECT_GE(idleHeapBytes(), 80 * kMiB);

  IdleMemory tight(32 * kMiB);
  tight.settle();
  EXPECT_EQ(tight.releases(), 1u);
  EXPECT_LT(idleHeapBytes(), 32 * kMiB);
  // Nothing left to give back.
  tight.settle();
  EXPECT_EQ(tight.releases(), 1u);
  EXPECT_EQ(tight.settled(), 2u);
}

}  // namespace
}  // namespace qx::work
