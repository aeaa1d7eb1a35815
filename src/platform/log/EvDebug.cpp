#include "platform/log/EvDebug.h"

#include <exception>

#include "platform/base/TqFormat.h"
#include "platform/log/EvLogScope.h"
#include "platform/log/EvLogTap.h"

void EvEvent::Emit(int level, const char* function, const TQJobID* job, const char* format,
                   va_list args) {
  // Lines are written from error paths, memory running out among them: a
  // line that cannot be made is lost, and the caller goes on.
  try {
    const bool tapped = EvLogTap::Wants(level);
    if (!tapped && !EvLogFile::Enabled(level)) return;
    const std::string message = TqVFormat(format, args);
    if (tapped) {
      EvLogTap::Offer(message);
      if (!EvLogFile::Enabled(level)) return;
    }
    EvRecord record;
    record.level = level;
    record.function = function;
    record.hasJob = job != nullptr;
    record.job = job != nullptr ? *job : 0;
    record.message = &message;
    record.vmGuid = EvLogScope::CurrentVm();
    (file_ != nullptr ? file_ : EvLogFile::Default())->Write(record);
  } catch (const std::exception&) {
  }
}

bool EvEvent::Logs(int level) { return EvLogTap::Wants(level) || EvLogFile::Enabled(level); }

#define EV_FORWARD(level, function, job)    \
  va_list args;                             \
  va_start(args, format);                   \
  Emit(level, function, job, format, args); \
  va_end(args)

void EvEvent::debug(const char* format, ...) { EV_FORWARD(kEvLevelDebug, nullptr, nullptr); }
void EvEvent::error(const char* format, ...) { EV_FORWARD(kEvLevelError, nullptr, nullptr); }
void EvEvent::Debug(const char* function, const char* format, ...) {
  EV_FORWARD(kEvLevelDebug, function, nullptr);
}
void EvEvent::Error(const char* function, const char* format, ...) {
  EV_FORWARD(kEvLevelError, function, nullptr);
}
void EvEvent::DebugJob(const char* function, TQJobID job, const char* format, ...) {
  EV_FORWARD(kEvLevelDebug, function, &job);
}
void EvEvent::DebugLvl(const char* function, int level, const char* format, ...) {
  EV_FORWARD(level, function, nullptr);
}
void EvEvent::DebugLvl(const char* function, int level, TQJobID job, const char* format, ...) {
  EV_FORWARD(level, function, &job);
}
