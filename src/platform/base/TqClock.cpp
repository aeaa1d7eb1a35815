/*
 * Sends wall time, monotonic ticks and sleeping through one atomic pointer, which starts at the
 * system clock. The free functions look the pointer up on each call, so a newly installed clock
 * takes effect from the next call on.
 */
#include "platform/base/TqClock.h"

#include <atomic>
#include <cerrno>

ITqClock::~ITqClock() = default;

namespace {

// The real clocks: time() for wall seconds, the monotonic clock for time
// stamps (they measure intervals), nanosleep for sleeping.
class SystemClock final : public ITqClock {
 public:
  time_t Time() override { return ::time(nullptr); }
  int64_t Ticks() override {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // 2 s and 500 ns make 20000005 ticks.
    return static_cast<int64_t>(now.tv_sec) * CTimeInterval::kTicksPerSecond + now.tv_nsec / 100;
  }
  void Sleep(unsigned int milliseconds) override {
    // Split because tv_nsec must stay below one second: 1500 ms becomes 1 s and 500000000 ns.
    timespec wait{static_cast<time_t>(milliseconds / 1000),
                  static_cast<long>(milliseconds % 1000) * 1000000L};
    // An interrupted nanosleep writes the remaining time back into wait, so the loop sleeps only
    // the rest.
    while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    }
  }
};

SystemClock g_systemClock;
std::atomic<ITqClock*> g_clock{&g_systemClock};

}  // namespace

ITqClock& TqGetClock() { return *g_clock.load(std::memory_order_acquire); }

ITqClock* TqSetClock(ITqClock* clock) {
  return g_clock.exchange(clock != nullptr ? clock : &g_systemClock, std::memory_order_acq_rel);
}

time_t TqTime() { return TqGetClock().Time(); }

void UXSLEEP_InTeRnAl(unsigned int milliseconds) { TqGetClock().Sleep(milliseconds); }

// 10000 ticks make a millisecond; the fraction is dropped.
int64_t TqMonotonicMs() { return TqGetClock().Ticks() / (CTimeInterval::kTicksPerSecond / 1000); }
