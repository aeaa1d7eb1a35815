/*
 * Replaces the global new and delete so that tests can make chosen allocations fail. The forms of
 * new defined here ask AllocationRefused first; the throwing ones turn a null into bad_alloc, the
 * nothrow ones return it.
 */
#include "ReplacedNew.h"

#include <cstdlib>
#include <new>

namespace {

void* Allocate(std::size_t size) {
  if (vsctest::AllocationRefused(size)) return nullptr;
  // malloc(0) may return null, which would pass for a failed allocation, so a size of 0 takes one
  // byte.
  return std::malloc(size == 0 ? 1 : size);
}

// Out of line, or the compiler takes free after operator new for a mismatch.
__attribute__((noinline)) void Release(void* memory) { std::free(memory); }

}  // namespace

void* operator new(std::size_t size) {
  if (void* memory = Allocate(size)) return memory;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void operator delete(void* memory) noexcept { Release(memory); }
void operator delete[](void* memory) noexcept { Release(memory); }
void operator delete(void* memory, std::size_t) noexcept { Release(memory); }
void operator delete[](void* memory, std::size_t) noexcept { Release(memory); }
