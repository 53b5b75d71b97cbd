// A limit on the size of single allocations, for tests of the tool's
// handling of a shortage of memory: once set, an operator new of `bytes` or
// more throws std::bad_alloc as an allocation that the system refuses does.
//
// This unit replaces the global operator new (and the deletes that go with
// it, which free what it took from malloc); it is linked into a program
// only where limit_allocations is called. The tool sets the limit from
// OPTILAND_TEST_WRITE_HEADROOM=BYTES in its environment once its mesh is
// refined, so that a test meets the shortage in the writing, at the first
// large block it asks for, whatever the reading and the refinement took.
// Built with AddressSanitizer or ThreadSanitizer, which replace operator new
// themselves, the limit does nothing.
#pragma once

#include <cstddef>

void limit_allocations(std::size_t bytes);
