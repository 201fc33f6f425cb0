// glibc keeps its allocator reachable under the __libc_ names, so the
// interposed functions count and forward without dlsym, which itself
// allocates.
#include "counting_allocator.h"

#include <atomic>
#include <cerrno>
#include <cstddef>

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* pointer, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* pointer);
}

namespace {

std::atomic<uint64_t> total{0};
// Plain data: the executable's own TLS needs no allocation to reach it.
thread_local uint64_t on_this_thread = 0;

void count() {
    total.fetch_add(1, std::memory_order_relaxed);
    ++on_this_thread;
}

}  // namespace

namespace tamber_bench {

uint64_t allocations() { return total.load(std::memory_order_relaxed); }
uint64_t thread_allocations() { return on_this_thread; }

}  // namespace tamber_bench

extern "C" {

void* malloc(size_t size) {
    count();
    return __libc_malloc(size);
}

void* calloc(size_t count_, size_t size) {
    count();
    return __libc_calloc(count_, size);
}

void* realloc(void* pointer, size_t size) {
    count();
    return __libc_realloc(pointer, size);
}

void free(void* pointer) { __libc_free(pointer); }

void* memalign(size_t alignment, size_t size) {
    count();
    return __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) {
    count();
    return __libc_memalign(alignment, size);
}

int posix_memalign(void** result, size_t alignment, size_t size) {
    if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
    count();
    void* pointer = __libc_memalign(alignment, size);
    if (pointer == nullptr) return ENOMEM;
    *result = pointer;
    return 0;
}

}  // extern "C"
