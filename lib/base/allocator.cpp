#include "lib/base/allocator.h"

#include <malloc.h>

namespace plo {

namespace {

constexpr int kMmapThreshold = 128 << 10;
constexpr int kArenas = 2;

}  // namespace

void TuneAllocator() {
  // mallopt returns 0 only for a value out of range: glibc's default stays, which is not worth
  // failing for.
  mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  mallopt(M_ARENA_MAX, kArenas);
}

}  // namespace plo
