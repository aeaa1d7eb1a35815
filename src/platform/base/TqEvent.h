// TqEvent: a manual-reset event. set() wakes every waiter and leaves the
// event signalled until reset(). The constructor flag says whether it starts
// signalled. Thread-safe. Waits run on the steady clock, not the clock seam:
// they bound how long a thread sleeps, they do not measure time.
#ifndef TQPLATFORM_TQEVENT_H
#define TQPLATFORM_TQEVENT_H

#include <condition_variable>
#include <mutex>

#include "platform/base/TqExport.h"

class TQ_EXPORT TqEvent {
 public:
  explicit TqEvent(bool initiallySet = false) : set_(initiallySet) {}
  TqEvent(const TqEvent&) = delete;
  TqEvent& operator=(const TqEvent&) = delete;

  // Waits until the event is set or |milliseconds| have passed (negative:
  // no limit). True when the event is set.
  bool wait(long milliseconds);
  void set();
  void reset();

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  bool set_;
};

#endif  // TQPLATFORM_TQEVENT_H
