// Large buffers and the kernel. A fresh buffer is backed by memory page by
// page as it is first written, and each 4 KiB page fault costs microseconds
// (on virtual machines, ten and more): filling a fresh 30 MiB buffer can then
// take longer than the JSON work done in it. reserveLarge() reserves the room
// and asks the kernel to back it with huge pages where it can (transparent
// huge pages in "madvise" or "always" mode): one fault per 2 MiB instead of
// per 4 KiB. It is a hint only: where huge pages are off nothing changes, and
// a buffer never costs more than its written bytes rounded up to 2 MiB.
#pragma once

#include <cstddef>
#include <string>

namespace qx {

// Room below this size is reserved without a hint: it would hold at most one
// whole huge page.
inline constexpr std::size_t kLargeBuffer = std::size_t{4} << 20;

// Reserves room for n bytes in s (as s.reserve(n)); for n of kLargeBuffer and
// more, the whole huge pages inside s's room are advised as such.
void reserveLarge(std::string& s, std::size_t n);

// The hint alone, for the whole 2 MiB-aligned pages inside [p, p + n).
void adviseHugePages(const void* p, std::size_t n);

}  // namespace qx
