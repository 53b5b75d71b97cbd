// A cache-line request that the optimiser keeps.
#pragma once

// Requests the cache line that holds p; never faults, whatever p is.
//
// GCC counts __builtin_prefetch as free of side effects: a loop or a small
// helper that does nothing but prefetch is removed as dead code, and with it
// the overlap it was written for. The asm statement is volatile, so it stays
// wherever it is written.
inline void prefetch(const void* p) {
#if (defined(__GNUC__) || defined(__clang__)) && (defined(__x86_64__) || defined(__i386__))
    asm volatile("prefetcht0 (%0)" : : "r"(p));
#else
    __builtin_prefetch(p);
#endif
}
