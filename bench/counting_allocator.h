// Counts every allocation of the process by interposing the C allocator,
// which operator new, Qt's containers and the library all end in. Linked
// into a benchmark executable, it sees the allocations of every library the
// process loads.
#ifndef TAMBER_BENCH_COUNTING_ALLOCATOR_H
#define TAMBER_BENCH_COUNTING_ALLOCATOR_H

#include <cstdint>

namespace tamber_bench {

// Allocations (malloc, calloc, realloc, the aligned forms) so far, on all
// threads together.
uint64_t allocations();

// Allocations so far made by the calling thread.
uint64_t thread_allocations();

}  // namespace tamber_bench

#endif  // TAMBER_BENCH_COUNTING_ALLOCATOR_H
