/*
 * Builds a lock that its holder may enter again from a plain mutex, an owner mark and a depth.
 * Entering compares the owner with the calling thread's number first and touches the mutex only
 * when they differ. Each successful entry needs one Leave by the same thread.
 */
#include "platform/base/TqCriticalSection.h"

TqCriticalSection::TqCriticalSection() {
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
#ifdef PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ADAPTIVE_NP);
#endif
  pthread_mutex_init(&mutex_, &attributes);
  pthread_mutexattr_destroy(&attributes);
}

TqCriticalSection::~TqCriticalSection() { pthread_mutex_destroy(&mutex_); }

namespace {

// A number of the calling thread's own, never 0: the same in every library
// of the process, as it lives in this one.
uintptr_t Self() {
  static thread_local char marker;
  return reinterpret_cast<uintptr_t>(&marker);
}

}  // namespace

void TqCriticalSection::Enter() {
  const uintptr_t self = Self();
  // Relaxed order is enough: only this thread stores its own number, so a match cannot come from
  // another thread.
  if (owner_.load(std::memory_order_relaxed) == self) {
    ++depth_;
    return;
  }
  pthread_mutex_lock(&mutex_);
  owner_.store(self, std::memory_order_relaxed);
  depth_ = 1;
}

bool TqCriticalSection::TryEnter() {
  const uintptr_t self = Self();
  if (owner_.load(std::memory_order_relaxed) == self) {
    ++depth_;
    return true;
  }
  if (pthread_mutex_trylock(&mutex_) != 0) return false;
  owner_.store(self, std::memory_order_relaxed);
  depth_ = 1;
  return true;
}

void TqCriticalSection::Leave() {
  if (--depth_ > 0) return;
  // Cleared while the mutex is still held; after the unlock it could erase the next owner's mark.
  owner_.store(0, std::memory_order_relaxed);
  pthread_mutex_unlock(&mutex_);
}
