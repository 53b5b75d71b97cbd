#include "plugin/LargeBlock.h"

#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace {
std::size_t effective_alignment(std::size_t bytes, std::size_t alignment) {
    return bytes >= LARGE_BLOCK_ALIGNMENT && alignment < LARGE_BLOCK_ALIGNMENT ? LARGE_BLOCK_ALIGNMENT : alignment;
}
} // namespace

void* allocate_block(std::size_t bytes, std::size_t alignment) {
    void* block = ::operator new(bytes, std::align_val_t(effective_alignment(bytes, alignment)));
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    // Advice only: nothing changes if the kernel declines.
    if (bytes >= LARGE_BLOCK_ALIGNMENT) madvise(block, bytes - bytes % LARGE_BLOCK_ALIGNMENT, MADV_HUGEPAGE);
#endif
    return block;
}

void release_block(void* block, std::size_t bytes, std::size_t alignment) noexcept {
    ::operator delete(block, std::align_val_t(effective_alignment(bytes, alignment)));
}
