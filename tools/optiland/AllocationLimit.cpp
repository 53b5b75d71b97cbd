#include "tools/optiland/AllocationLimit.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<std::size_t> smallest_refused{SIZE_MAX};

} // namespace

void limit_allocations(std::size_t bytes) { smallest_refused.store(bytes, std::memory_order_relaxed); }

// AddressSanitizer and ThreadSanitizer bring an operator new of their own,
// and the first checks that what it gave is given back to it: there the
// limit is not applied.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)

// As the library's own: malloc, the new handler while it fails, else
// bad_alloc; and bad_alloc for a block at the limit or above it.
void* operator new(std::size_t size) {
    if (size >= smallest_refused.load(std::memory_order_relaxed)) throw std::bad_alloc();
    for (;;) {
        if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
        const std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) throw std::bad_alloc();
        handler();
    }
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

#endif
