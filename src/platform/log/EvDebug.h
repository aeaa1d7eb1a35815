// EvEvent and EvDebug: the platform's logger.
//
// An object logs through its EvEvent base (or an EvDebug member) bound to a
// log destination; null binds it to the process's default log at the time of
// each call. Every call writes one whole record: time, program, pid, thread
// id, level, job id when given, the function text when given, and the
// printf-style message; the VM of the thread's EvLogScope goes with it to
// destinations that keep fields. Values are escaped where the record is
// written (EvEscape.h), so one call is always one line. Disabled levels cost
// one comparison. Thread-safe.
#ifndef TQPLATFORM_EVDEBUG_H
#define TQPLATFORM_EVDEBUG_H

#include <cstdarg>

#include "platform/base/TqExport.h"
#include "platform/base/TqTypes.h"
#include "platform/log/EvLogFile.h"

#define EV_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))

class TQ_EXPORT EvEvent {
 public:
  explicit EvEvent(EvLogFile* file = nullptr) : file_(file) {}

  // Plain lines at debug and error level.
  void debug(const char* format, ...) EV_PRINTF(2, 3);
  void error(const char* format, ...) EV_PRINTF(2, 3);
  // Lines that carry the calling operation's signature text.
  void Debug(const char* function, const char* format, ...) EV_PRINTF(3, 4);
  void Error(const char* function, const char* format, ...) EV_PRINTF(3, 4);
  // A debug line filed under a job.
  void DebugJob(const char* function, TQJobID job, const char* format, ...) EV_PRINTF(4, 5);
  // A line at a given level, with or without a job.
  void DebugLvl(const char* function, int level, const char* format, ...) EV_PRINTF(4, 5);
  void DebugLvl(const char* function, int level, TQJobID job, const char* format, ...)
      EV_PRINTF(5, 6);
  // Whether a line at |level| would be written anywhere now: a caller whose
  // arguments cost something to make asks first.
  static bool Logs(int level);

 protected:
  ~EvEvent() = default;

 private:
  void Emit(int level, const char* function, const TQJobID* job, const char* format, va_list args);

  EvLogFile* file_;
};

class TQ_EXPORT EvDebug final : public EvEvent {
 public:
  explicit EvDebug(EvLogFile* file = nullptr) : EvEvent(file) {}
};

#endif  // TQPLATFORM_EVDEBUG_H
