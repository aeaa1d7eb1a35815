#include "AllocationFaults.h"

#include "ReplacedNew.h"

namespace vsctest {

std::atomic<size_t> g_refuseFrom{0};

namespace {

// Constant-initialised: reading them allocates nothing.
thread_local size_t t_countdown = 0;
thread_local bool t_failed = false;

}  // namespace

void FailNthAllocationHere(size_t n) {
  t_countdown = n;
  t_failed = false;
}

bool AllocationFailedHere() { return t_failed; }

bool AllocationRefused(std::size_t size) {
  if (t_countdown != 0 && --t_countdown == 0) {
    t_failed = true;
    return true;
  }
  const size_t from = g_refuseFrom.load(std::memory_order_relaxed);
  return from != 0 && size >= from;
}

}  // namespace vsctest
