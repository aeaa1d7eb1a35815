// The clock seam. Wall-clock seconds (the C library's time()), the
// platform's 100-nanosecond time stamps and sleeping all reach the rest of
// the system through one ITqClock, so tests can move time instead of
// waiting. The process-wide clock is the system clock unless a test installs
// another with TqSetClock; the installed clock must outlive its use.
#ifndef TQPLATFORM_TQCLOCK_H
#define TQPLATFORM_TQCLOCK_H

#include <cstdint>
#include <ctime>

#include "platform/base/TqExport.h"

class TQ_EXPORT ITqClock {
 public:
  virtual ~ITqClock();
  // Seconds since the epoch, as time() gives them.
  virtual time_t Time() = 0;
  // 100-nanosecond ticks of the clock that time stamps use.
  virtual int64_t Ticks() = 0;
  virtual void Sleep(unsigned int milliseconds) = 0;
};

// The clock in use. Never null.
TQ_EXPORT ITqClock& TqGetClock();
// Installs |clock| (null: the system clock) and returns the previous one.
TQ_EXPORT ITqClock* TqSetClock(ITqClock* clock);

// time() through the seam.
TQ_EXPORT time_t TqTime();
// Sleeps through the seam.
TQ_EXPORT void UXSLEEP_InTeRnAl(unsigned int milliseconds);
// Milliseconds of the monotonic clock behind time stamps, through the seam:
// for deadlines and intervals, never for wall-clock times.
TQ_EXPORT int64_t TqMonotonicMs();

class TQ_EXPORT CTimeInterval {
 public:
  static constexpr int64_t kTicksPerSecond = 10000000;
  explicit CTimeInterval(int64_t ticks = 0) : ticks_(ticks) {}
  int64_t Ticks() const { return ticks_; }
  double AsSeconds() const { return static_cast<double>(ticks_) / kTicksPerSecond; }

 private:
  int64_t ticks_;
};

class TQ_EXPORT CTimeStamp {
 public:
  explicit CTimeStamp(int64_t ticks = 0) : ticks_(ticks) {}
  static CTimeStamp Now() { return CTimeStamp(TqGetClock().Ticks()); }
  int64_t Ticks() const { return ticks_; }
  CTimeInterval operator-(const CTimeStamp& other) const {
    return CTimeInterval(ticks_ - other.ticks_);
  }

 private:
  int64_t ticks_;
};

#endif  // TQPLATFORM_TQCLOCK_H
