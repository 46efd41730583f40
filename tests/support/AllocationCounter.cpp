/*
 * Replaces the C allocator's entry points with forwarders to glibc's own `__libc_*` functions, so
 * that a test can count allocations. Two process-wide atomics hold the state: a CountAllocations
 * object zeroes the total and switches counting on, and its destructor switches it off.
 */
#include "AllocationCounter.h"

#include <atomic>
#include <cstddef>

namespace {
std::atomic<bool> gCounting{false};
std::atomic<long> gAllocations{0};
}  // namespace

#ifndef VELMORA_TEST_NO_MALLOC_HOOK
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);
}

namespace {
// Runs inside each allocating call, so it must not allocate itself, or it would recurse through
// malloc.
void countOne() {
    if (gCounting.load(std::memory_order_relaxed)) gAllocations.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

extern "C" {
void* malloc(size_t n) {
    countOne();
    return __libc_malloc(n);
}
void* calloc(size_t n, size_t size) {
    countOne();
    return __libc_calloc(n, size);
}
void* realloc(void* p, size_t n) {
    countOne();
    return __libc_realloc(p, n);
}
void* memalign(size_t alignment, size_t n) {
    countOne();
    return __libc_memalign(alignment, n);
}
void* aligned_alloc(size_t alignment, size_t n) {
    countOne();
    return __libc_memalign(alignment, n);
}
int posix_memalign(void** out, size_t alignment, size_t n) {
    countOne();
    void* p = __libc_memalign(alignment, n);
    // Failure comes back as the return value, and `*out` is left untouched.
    if (!p) return 12;  // ENOMEM
    *out = p;
    return 0;
}
void free(void* p) { __libc_free(p); }
}
#endif

namespace velmora::test {

bool allocationCountingAvailable() {
#ifdef VELMORA_TEST_NO_MALLOC_HOOK
    return false;
#else
    return true;
#endif
}

// Shares one global total, so a second live instance would reset the first one's count.
CountAllocations::CountAllocations() {
    gAllocations.store(0);
    gCounting.store(true);
}
CountAllocations::~CountAllocations() { gCounting.store(false); }
long CountAllocations::count() const { return gAllocations.load(); }

}  // namespace velmora::test
