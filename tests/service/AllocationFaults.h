// Memory running out, on demand, for the service's tests: the program's
// operator new (support/ReplacedNew.cpp) asks here before every allocation.
#ifndef VSCLEANUP_TESTS_SERVICE_ALLOCATIONFAULTS_H
#define VSCLEANUP_TESTS_SERVICE_ALLOCATIONFAULTS_H

#include <atomic>
#include <cstddef>

namespace vsctest {

// Allocations of at least this many bytes fail, on every thread, while it
// is not 0.
extern std::atomic<size_t> g_refuseFrom;

// Makes the |n|th allocation from now on of the calling thread fail, and
// that one only (0: none). Other threads allocate as they like.
void FailNthAllocationHere(size_t n);
// Whether the failure armed last on this thread has come.
bool AllocationFailedHere();

}  // namespace vsctest

#endif  // VSCLEANUP_TESTS_SERVICE_ALLOCATIONFAULTS_H
