// The process's settings of glibc's allocator, made once at start-up before any thread, by the
// service and by the benchmarks that measure its memory.
#pragma once

namespace plo {

// Blocks of 128 KiB or more are mapped on their own and go back to the system when freed: left
// dynamic, glibc's threshold rises to the size of the first large block freed (a request body of
// up to 16 MiB), after which such blocks come from the heap, and a burst of bodies stays resident
// long after the requests are answered. Threads share two heaps: one per thread that ever
// allocated (up to eight per core) keeps each one's freed memory apart, and with a pool of
// handler threads that is megabytes held for no gain on a two-core machine.
void TuneAllocator();

}  // namespace plo
