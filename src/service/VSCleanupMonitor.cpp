// The monitor thread: finds registered processes that are gone, cleans up
// their VMs and retries failures with an exponential back-off.
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <exception>
#include <mutex>
#include <type_traits>

#include "platform/base/TqClock.h"
#include "service/VSCleanupJournal.h"
#include "service/VSCleanupService.h"
#include "vscleanup/vscleanup.h"

using ProcessFields = VirtualServer::VSCleanupProcessInfo;

namespace {

constexpr char kMonitorThread[] = "void VSCleanupService::MonitorThread()";
constexpr char kMonitorProcesses[] = "void VSCleanupService::MonitorProcesses()";
constexpr int64_t kWalkIntervalMs = 5000;
// A pass that failed is not tried again at once: what failed it (memory
// running out) rarely lasts only a moment.
constexpr long kPauseAfterFailureMs = 100;
// How long a dead process's session may stay open before its death is
// acted on anyway (a child that inherited the connection holds it, say).
constexpr int64_t kSessionGraceMs = 5000;
constexpr double kSecondsPerMinute = 60.0;

}  // namespace

void VSCleanupService::MonitorThread() {
  log.Debug(kMonitorThread, "Monitor thread running");
  // Records that came back from the journal are looked at at once.
  int64_t nextWalk = walkAtStart ? 0 : TqMonotonicMs() + kWalkIntervalMs;
  while (!stopMonitor.load(std::memory_order_seq_cst)) {
    // Nothing in a pass may end the thread, memory running out included
    // (taking in the ended processes allocates too): nothing else would
    // clean up after dead processes. A pass that failed is tried again at
    // the next walk; what it had not taken in waits for it.
    try {
      // Sleep until the next walk, waking at once when a watched process
      // ends (or CleanUp calls).
      std::vector<uint64_t> ended;
      const int64_t left = nextWalk - TqMonotonicMs();
      processWatch.Wait(static_cast<int>(std::max<int64_t>(0, std::min(left, kWalkIntervalMs))),
                        ended);
      std::vector<uint32_t> pids;
      {
        std::lock_guard<std::mutex> lock(sessionsLock);
        pids.assign(sessionsEnded.begin(), sessionsEnded.end());
        sessionsEnded.clear();
      }
      // The records of the processes whose sessions ended; should memory
      // run short here, the next walk finds what is left out.
      for (uint32_t pid : pids) {
        VSCleanupShard& shard = ShardOf(pid);
        TqCriticalSectionLock lock(shard.lock);
        auto records = shard.pidIndex.find(pid);
        if (records == shard.pidIndex.end()) continue;
        for (RecordIt record : records->second) ended.push_back(record->recordId);
      }
      if (!ended.empty()) CleanEnded(ended);
      if (stopMonitor.load(std::memory_order_seq_cst) || TqMonotonicMs() >= nextWalk) {
        MonitorProcesses();
        vscleanup::PruneRecentCleanupMap();
        nextWalk = TqMonotonicMs() + kWalkIntervalMs;
      }
    } catch (const std::exception& e) {
      log.Error(kMonitorThread, "Monitor walk failed: %s", e.what());
      nextWalk = TqMonotonicMs() + kWalkIntervalMs;
      monitorWakeEvent.wait(kPauseAfterFailureMs);
    }
  }
  // The last walk's cleanups run on the workers: they end, or the stop's
  // limit passes, before the monitor does.
  if (useWorkers && !workers.WaitIdle(lastCleanupsMs)) {
    log.Error(kMonitorThread, "%zu cleanups still run after %ld s of the stop",
              workers.Running() + workers.Queued(), lastCleanupsMs / 1000);
  }
  log.Debug(kMonitorThread, "Monitor thread exiting");
}

bool VSCleanupService::IsDue(VSCleanupProcessInfo& record) {
  // Whatever the process sent before it ended is handled first: its
  // session ends after its last message.
  const int64_t now = TqMonotonicMs();
  if (record.goneSinceMs == 0) record.goneSinceMs = now;
  if (HasOpenSession(record) && now - record.goneSinceMs < kSessionGraceMs) return false;
  if (!FleetAllows(record)) return false;
  // Whole seconds since the last failed attempt, as the wall clock would
  // count them: a retry comes strictly after its pause, and at least one
  // second after the attempt that failed, even with no pause at all (a
  // failed unregistration of a process that ends right after it). The
  // monotonic clock measures it when this host made the attempt.
  const double seconds = record.lastAttemptMs != 0
                             ? static_cast<double>((now - record.lastAttemptMs) / 1000)
                             : difftime(TqTime(), record.lastCleanupAttempt);
  return seconds / kSecondsPerMinute > static_cast<double>(record.backOffDelayMinutes);
}

void VSCleanupService::MonitorProcesses() {
  // Take in which watched processes ended (one look at the epoll set), so a
  // walk needs no other thread to know them.
  std::vector<uint64_t> ended;
  processWatch.Wait(0, ended);
  std::vector<CleanupWork> due;
  try {
    for (VSCleanupShard& shard : shards) {
      TqCriticalSectionLock lock(shard.lock);
      for (VSCleanupProcessInfo& record : shard.records) {
        if (record.cleaning) continue;
        const uint32_t pid = ProcessFields::Pid(record);
        const TqProcessState state = processWatch.Check(record.recordId, pid, record.startTime);
        if (state == TqProcessState::kRunning) {
          record.unknownReported = false;
          record.goneSinceMs = 0;
          continue;
        }
        if (state == TqProcessState::kUnknown) {
          // Not knowing is not "gone": a shortage of descriptors or memory
          // must not clean up after a job that runs.
          if (!record.unknownReported) {
            log.Error(kMonitorProcesses,
                      "Cannot tell whether process [%u] runs (the lookup failed); its VMs are not "
                      "cleaned until it can be told",
                      pid);
            record.unknownReported = true;
          }
          continue;
        }
        if (!IsDue(record)) continue;
        due.emplace_back();
        TakeForCleanup(record, due.back());
      }
    }
  } catch (...) {
    ReleaseTaken(due, 0);
    throw;
  }
  CleanDue(due);
}

void VSCleanupService::CleanEnded(const std::vector<uint64_t>& recordIds) {
  // The ids name no pid: each shard is asked for those it holds.
  std::vector<CleanupWork> due;
  try {
    for (VSCleanupShard& shard : shards) {
      TqCriticalSectionLock lock(shard.lock);
      for (uint64_t id : recordIds) {
        RecordIt record = shard.FindById(id);
        if (record == shard.records.end() || record->cleaning) continue;
        const TqProcessState state =
            processWatch.Check(record->recordId, ProcessFields::Pid(*record), record->startTime);
        if (state != TqProcessState::kGone || !IsDue(*record)) continue;
        due.emplace_back();
        TakeForCleanup(*record, due.back());
      }
    }
  } catch (...) {
    ReleaseTaken(due, 0);
    throw;
  }
  CleanDue(due);
}

void VSCleanupService::CleanDue(std::vector<CleanupWork>& due) {
  if (due.empty()) return;
  static_assert(std::is_nothrow_move_constructible<CleanupWork>::value &&
                    std::is_nothrow_move_assignable<CleanupWork>::value,
                "sorting the works must not throw: a work lost would keep its mark");
  std::sort(due.begin(), due.end(),
            [](const CleanupWork& a, const CleanupWork& b) { return a.recordId < b.recordId; });
  size_t next = 0;      // the first work neither handed on nor taken up here
  bool inHand = false;  // due[next] is being cleaned here (it clears its own mark)
  try {
    for (; useWorkers && next < due.size(); ++next) {
      auto work = std::make_shared<CleanupWork>(std::move(due[next]));
      bool submitted = false;
      try {
        VSCleanupWorkers::Job job;
        job.recordId = work->recordId;
        job.hosts = work->hosts;
        job.run = [this, work](VSCleanupWorkers::Reporter& reporter) {
          try {
            const CompactAfterwards compact(*this);
            CleanOneDue(*work, &reporter);
          } catch (const std::exception& e) {
            log.Error(kMonitorProcesses, "Cleanup of process %u failed: %s",
                      ProcessFields::Pid(work->copy), e.what());
          }
        };
        // The pool stopped before it ran: the record waits for the next
        // walk (or the next host).
        job.dropped = [this, work] { ReleaseOne(*work); };
        submitted = workers.Submit(std::move(job));
      } catch (...) {
        due[next] = std::move(*work);
        throw;
      }
      if (!submitted) {
        due[next] = std::move(*work);
        break;  // the workers stop: the rest is cleaned here
      }
    }
    const CompactAfterwards compact(*this);
    for (; next < due.size(); ++next) {
      inHand = true;
      CleanOneDue(due[next], nullptr);
      inHand = false;
    }
  } catch (...) {
    ReleaseTaken(due, inHand ? next + 1 : next);
    throw;
  }
}

void VSCleanupService::CleanOneDue(CleanupWork& work, VSCleanupWorkers::Reporter* reporter) {
  VSCleanupShard& shard = ShardOf(work);
  bool finished = false;
  try {
    TqCriticalSectionLock lock(shard.lock);
    const uint32_t pid = ProcessFields::Pid(work.copy);
    char pidText[16];
    std::snprintf(pidText, sizeof pidText, "%u", pid);
    char when[64] = "not available";
    if (work.copy.lastCleanupAttempt != 0) {
      struct tm local {};
      const time_t last = work.copy.lastCleanupAttempt;
      if (localtime_r(&last, &local) == nullptr || asctime_r(&local, when) == nullptr) {
        std::snprintf(when, sizeof when, "%lld\n", static_cast<long long>(last));
      }
    }
    log.Debug(kMonitorProcesses, "Process [%s] is not running, last cleanup attempted at [ %s ]",
              pidText, when);
    bool cleaned = false;
    {
      Unlocked unlocked(shard.lock);
      cleaned = CleanCopy(work, reporter);
    }
    RecordIt record = FinishCleanup(shard, work);
    finished = true;
    if (record == shard.records.end()) return;
    if (cleaned) {
      if (record->vmList.empty()) EraseRecord(shard, record);
      return;
    }
    record->NoteFailedAttempt();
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
    Journal(pid, VSCleanupJournal::EncodeRetryState(*record));
  } catch (...) {
    if (!finished) ReleaseOne(work);
    throw;
  }
}
