// The monitor thread: finds registered processes that are gone, cleans up
// their VMs and retries failures with an exponential back-off.
#include <cstdio>
#include <ctime>
#include <exception>

#include "platform/base/TqClock.h"
#include "service/VSCleanupService.h"
#include "vscleanup/vscleanup.h"

using ProcessFields = VirtualServer::VSCleanupProcessInfo;

namespace {

constexpr char kMonitorThread[] = "void VSCleanupService::MonitorThread()";
constexpr char kMonitorProcesses[] = "void VSCleanupService::MonitorProcesses()";
constexpr long kWalkIntervalMs = 5000;
constexpr double kSecondsPerMinute = 60.0;

}  // namespace

void VSCleanupService::MonitorThread() {
  log.Debug(kMonitorThread, "Monitor thread running");
  while (!stopMonitor.load(std::memory_order_seq_cst)) {
    monitorWakeEvent.wait(kWalkIntervalMs);
    // A walk that throws (memory running out, say) must not end the thread:
    // nothing else would clean up after dead processes.
    try {
      MonitorProcesses();
      vscleanup::PruneRecentCleanupMap();
    } catch (const std::exception& e) {
      log.Error(kMonitorThread, "Monitor walk failed: %s", e.what());
    }
  }
  log.Debug(kMonitorThread, "Monitor thread exiting");
}

void VSCleanupService::MonitorProcesses() {
  TqCriticalSectionLock lock(processListLock);
  processWatch.Refresh();
  for (auto record = processList.begin(); record != processList.end();) {
    const uint32_t pid = ProcessFields::Pid(*record);
    if (processWatch.IsRunning(pid)) {
      ++record;
      continue;
    }
    char pidText[16];
    std::snprintf(pidText, sizeof pidText, "%u", pid);
    const double minutes = difftime(TqTime(), record->lastCleanupAttempt) / kSecondsPerMinute;
    if (!(minutes > static_cast<double>(record->backOffDelayMinutes))) {
      ++record;
      continue;
    }
    char when[64] = "not available";
    if (record->lastCleanupAttempt != 0) {
      struct tm local {};
      const time_t last = record->lastCleanupAttempt;
      if (localtime_r(&last, &local) == nullptr || asctime_r(&local, when) == nullptr) {
        std::snprintf(when, sizeof when, "%lld\n", static_cast<long long>(last));
      }
    }
    log.Debug(kMonitorProcesses, "Process [%s] is not running, last cleanup attempted at [ %s ]",
              pidText, when);
    if (CleanupProcess(*record)) {
      record = processList.erase(record);
      continue;
    }
    record->lastCleanupAttempt = TqTime();
    ++record->failedAttempts;
    record->backOffDelayMinutes =
        record->backOffDelayMinutes == 0 ? 1 : record->backOffDelayMinutes * 2;
    const uint64_t cap = maxBackOffDelayHours * 60;
    if (static_cast<uint64_t>(record->backOffDelayMinutes) >= cap) {
      record->backOffDelayMinutes = static_cast<uint32_t>(cap);
      log.Debug(kMonitorProcesses,
                "Resetting exponential back-off delay for Process [%s] PID[%u] to [%u] minutes "
                "[%.2f] hours",
                ProcessFields::ProcessName(*record).c_str(), pid, record->backOffDelayMinutes,
                record->backOffDelayMinutes / kSecondsPerMinute);
    }
    ++record;
  }
}
