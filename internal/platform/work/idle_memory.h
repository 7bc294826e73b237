// IdleMemory: gives memory that the heap holds unused back to the system,
// once more than a set amount of it has gathered.
//
// The allocator keeps freed blocks for reuse, in a heap per thread, and hands
// back to the system only what lies at the very end of a heap. Large bodies,
// and the records decoded from them, are allocated and freed on several
// threads in no particular order: after sixteen large bodies at once the hub
// kept hundreds of MiB resident that nothing used, and the next burst came on
// top of it. Giving everything back at once would cost the next large body a
// page fault for every page it touches (much slower than writing into pages
// already there), so settle() keeps up to `keep` bytes idle for reuse and gives
// all of it back only beyond that.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>

namespace qx::work {

class IdleMemory {
 public:
  explicit IdleMemory(std::size_t keep) : keep_(keep) {}
  IdleMemory(const IdleMemory&) = delete;
  IdleMemory& operator=(const IdleMemory&) = delete;

  // Measures the idle memory and gives it back when it passes keep. Giving
  // back takes milliseconds per hundred MiB: call it off the I/O threads.
  // Calls take turns, so each measures after the one before has given back.
  void settle();

  // How many times settle() has run, and how many times it gave back.
  std::size_t settled() const { return settled_.load(std::memory_order_relaxed); }
  std::size_t releases() const { return releases_.load(std::memory_order_relaxed); }

 private:
  const std::size_t keep_;
  std::mutex mu_;
  std::atomic<std::size_t> settled_{0}, releases_{0};
};

// The bytes of this process that are resident but held by no live block of
// the heap: freed memory the allocator keeps (and the process's code, stacks
// and other mappings, a few MiB). 0 when it cannot be told.
std::size_t idleHeapBytes();

}  // namespace qx::work
