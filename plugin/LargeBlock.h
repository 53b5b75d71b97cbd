// Storage for the engine's large blocks (the mesh pools, the height and mark
// grids, the candidate heap). The refinement walks hundreds of megabytes in
// no particular order, so blocks of 2 MiB and more are aligned to 2 MiB and
// offered to the kernel for transparent huge pages: far fewer page faults
// and TLB misses. On Linux such blocks are mapped directly and returned to
// the system when released; blocks of exactly 2 MiB (the pools') come from
// a small reserve that a background thread keeps faulted in. Elsewhere they
// are plain aligned allocations.
#pragma once

#include <cstddef>

constexpr std::size_t LARGE_BLOCK_ALIGNMENT = std::size_t(2) << 20;
// The blocks of a small mesh's pools (see GreedySubdivision): released ones
// are kept, 16 MiB at most, for the next small mesh, so
// that meshing small grids one after another reuses memory already faulted
// in rather than having the kernel clear fresh pages for each.
constexpr std::size_t SMALL_BLOCK_BYTES = std::size_t(256) << 10;

// Uninitialised storage of `bytes` bytes aligned to at least `alignment`;
// throws std::bad_alloc on failure. Release with the same bytes and alignment.
void* allocate_block(std::size_t bytes, std::size_t alignment);
void release_block(void* block, std::size_t bytes, std::size_t alignment) noexcept;
