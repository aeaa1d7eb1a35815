// TqCriticalSection: a mutual-exclusion lock that the thread holding it may
// enter again; it must leave once for every entry. TqCriticalSectionLock is
// its scoped guard: enters on construction, leaves on destruction (every way
// out of the scope, exceptions included).
//
// A thread that finds the lock taken spins a little before it sleeps: the
// sections it guards are short, and a waiter that sleeps costs a wake-up
// to the thread that leaves, and its own time to be scheduled again.
#ifndef TQPLATFORM_TQCRITICALSECTION_H
#define TQPLATFORM_TQCRITICALSECTION_H

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "platform/base/TqExport.h"

class TQ_EXPORT TqCriticalSection {
 public:
  TqCriticalSection();
  ~TqCriticalSection();
  TqCriticalSection(const TqCriticalSection&) = delete;
  TqCriticalSection& operator=(const TqCriticalSection&) = delete;

  void Enter();
  bool TryEnter();
  void Leave();

  // The standard names, so condition_variable_any can wait on the lock
  // (entered exactly once by the waiting thread).
  void lock() { Enter(); }
  bool try_lock() { return TryEnter(); }
  void unlock() { Leave(); }

 private:
  pthread_mutex_t mutex_;
  // The holder, read by others only to learn that they are not it.
  std::atomic<uintptr_t> owner_{0};
  unsigned depth_ = 0;  // the holder's
};

class TqCriticalSectionLock {
 public:
  explicit TqCriticalSectionLock(TqCriticalSection& section) : section_(section) {
    section_.Enter();
  }
  ~TqCriticalSectionLock() { section_.Leave(); }
  TqCriticalSectionLock(const TqCriticalSectionLock&) = delete;
  TqCriticalSectionLock& operator=(const TqCriticalSectionLock&) = delete;

 private:
  TqCriticalSection& section_;
};

#endif  // TQPLATFORM_TQCRITICALSECTION_H
