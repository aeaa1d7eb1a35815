// A test program that links ReplacedNew.cpp gets operator new and delete
// of its own: every allocation first asks AllocationRefused, which the
// program defines, and an allocation it refuses fails as memory running
// out would (std::bad_alloc, or null for the nothrow forms). Memory comes
// from malloc otherwise.
#ifndef VSCLEANUP_TESTS_REPLACEDNEW_H
#define VSCLEANUP_TESTS_REPLACEDNEW_H

#include <cstddef>

namespace vsctest {

// Whether the allocation of |size| bytes now fails. Called for every
// allocation of the program, on any thread: it must not allocate.
bool AllocationRefused(std::size_t size);

}  // namespace vsctest

#endif  // VSCLEANUP_TESTS_REPLACEDNEW_H
