// TqCriticalSection: a mutual-exclusion lock that the thread holding it may
// enter again; it must leave once for every entry. TqCriticalSectionLock is
// its scoped guard: enters on construction, leaves on destruction (every way
// out of the scope, exceptions included).
#ifndef TQPLATFORM_TQCRITICALSECTION_H
#define TQPLATFORM_TQCRITICALSECTION_H

#include <mutex>

#include "platform/base/TqExport.h"

class TQ_EXPORT TqCriticalSection {
 public:
  TqCriticalSection() = default;
  TqCriticalSection(const TqCriticalSection&) = delete;
  TqCriticalSection& operator=(const TqCriticalSection&) = delete;

  void Enter() { mutex_.lock(); }
  bool TryEnter() { return mutex_.try_lock(); }
  void Leave() { mutex_.unlock(); }

  // The standard names, so condition_variable_any can wait on the lock
  // (entered exactly once by the waiting thread).
  void lock() { Enter(); }
  bool try_lock() { return TryEnter(); }
  void unlock() { Leave(); }

 private:
  std::recursive_mutex mutex_;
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
