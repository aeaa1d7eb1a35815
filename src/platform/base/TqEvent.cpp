/*
 * The flag set_ changes and is tested under mutex_, and both waits test it as a predicate, so
 * spurious wake-ups are absorbed and an earlier set() counts.
 */
#include "platform/base/TqEvent.h"

#include <chrono>

bool TqEvent::wait(long milliseconds) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (milliseconds < 0) {
    cond_.wait(lock, [this] { return set_; });
    return true;
  }
  return cond_.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return set_; });
}

void TqEvent::set() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    set_ = true;
  }
  cond_.notify_all();
}

void TqEvent::reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  set_ = false;
}
