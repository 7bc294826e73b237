#include "internal/platform/work/idle_memory.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>

namespace qx::work {

namespace {

// Resident bytes of this process, from /proc/self/statm (its second number
// counts pages); 0 when it cannot be read.
std::size_t residentBytes() {
  const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[128];
  const ssize_t n = ::read(fd, text, sizeof text);
  ::close(fd);
  if (n <= 0) return 0;
  const char* p = text;
  const char* end = text + n;
  while (p < end && *p != ' ') ++p;  // the total size
  std::uint64_t pages = 0;
  if (p == end || std::from_chars(p + 1, end, pages).ec != std::errc()) return 0;
  return static_cast<std::size_t>(pages) * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace

std::size_t idleHeapBytes() {
  const std::size_t resident = residentBytes();
  // Blocks in use, from the heaps and mapped on their own.
  const struct mallinfo2 m = ::mallinfo2();
  const std::size_t used = m.uordblks + m.hblkhd;
  return resident > used ? resident - used : 0;
}

void IdleMemory::settle() {
  const std::lock_guard lock(mu_);
  if (idleHeapBytes() > keep_) {
    ::malloc_trim(0);
    releases_.fetch_add(1, std::memory_order_relaxed);
  }
  settled_.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace qx::work
