// What the cleanup service tracks, as VSCleanupClient::GetStatus reads it,
// and what a cleanup string run did, as VSCleanupClient::RunCleanupString
// reports it. Times are seconds since the epoch, 0 for never.
#ifndef VSCLEANUP_VSCLEANUPSTATUS_H
#define VSCLEANUP_VSCLEANUPSTATUS_H

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "vscleanup/VSCleanupOutcome.h"

struct VSCleanupVMStatus {
  std::string vmHost;
  std::string vmName;
  std::string vmGuid;
  std::string vmCleanup;
};

// One registered job process.
struct VSCleanupProcessStatus {
  uint32_t pid = 0;
  uint32_t uid = 0;  // of the process that registered it
  std::string processName;
  int64_t jobId = 0;
  uint32_t appIdPart1 = 0;
  uint32_t appIdPart2 = 0;
  std::string appIdStr;  // empty when no application has these id numbers
  time_t registeredAt = 0;
  uint32_t failedAttempts = 0;
  time_t lastAttempt = 0;  // end of the last cleanup that left VMs behind
  uint32_t backOffMinutes = 0;
  // When the next cleanup is due; 0 while none failed: the VMs are cleaned
  // when the process ends.
  time_t nextAttempt = 0;
  std::string lastFailure;  // why the last failed cleanup failed
  std::vector<VSCleanupVMStatus> vms;
  // The cleanup of this process under way, if any: waiting for a worker
  // (or for room on its hosts) since |cleaningSince|, or running, on
  // |cleaningVm| since |cleaningSince| (the VM is empty until the first
  // one begins).
  enum class Cleaning { kNone = 0, kWaiting = 1, kRunning = 2 };
  Cleaning cleaning = Cleaning::kNone;
  time_t cleaningSince = 0;
  VSCleanupVMStatus cleaningVm;
};

struct VSCleanupStatusReport {
  std::vector<VSCleanupProcessStatus> processes;  // in registration order
  // Since the service started (with its host).
  uint64_t vmsCleaned = 0;      // gone already ones included
  uint64_t vmsGoneAlready = 0;  // of vmsCleaned: nothing was found to clean
  uint64_t vmsFailed = 0;
  uint64_t vmsSkipped = 0;  // the same cleanup had started recently
  uint64_t cleanupStrings = 0;
  // Requests refused: over a user's quota, and not allowed by their
  // application's sAllowedUsers / sAllowedGroups.
  uint64_t refusedQuota = 0;
  uint64_t refusedAccess = 0;
  // True when |processes| holds only the asking user's own (it is neither
  // root, nor the host's user, nor a member of [Host] sAdminGroup).
  bool ownOnly = false;
  time_t startedAt = 0;
  time_t takenAt = 0;
  uint64_t maxBackOffHours = 0;
  // Cleanups of processes running and waiting now, and how many workers
  // the service may run them on (0 from a service that does not say).
  uint64_t cleanupsRunning = 0;
  uint64_t cleanupsWaiting = 0;
  uint64_t cleanupWorkers = 0;
};

struct VSCleanupRunReport {
  // True when the string was read and the settings loaded: what
  // ProcessVSCleanupString answers. |reason| says why not.
  bool accepted = false;
  std::string reason;
  std::vector<VSCleanupVMOutcome> vms;  // in the order of the string

  // True when every VM was cleaned or skipped as started recently.
  bool AllCleaned() const {
    if (!accepted) return false;
    for (const VSCleanupVMOutcome& vm : vms) {
      if (vm.result == VSCleanupResult::kFailed) return false;
    }
    return true;
  }
};

#endif  // VSCLEANUP_VSCLEANUPSTATUS_H
