// VSCleanupCounters: what the cleanup service did since it started (in
// practice: since its host started), for the status answer.
//
// Lock-free counters: any thread adds, any thread reads; a reader sees each
// counter exactly, though not all of them at one instant.
#ifndef VSCLEANUP_SERVICE_VSCLEANUPCOUNTERS_H
#define VSCLEANUP_SERVICE_VSCLEANUPCOUNTERS_H

#include <atomic>
#include <cstdint>
#include <ctime>

#include "vscleanup/VSCleanupOutcome.h"

struct VSCleanupCounters {
  explicit VSCleanupCounters(time_t started) : startedAt(started) {}

  // A VM's outcome: gone already ones count as cleaned and as gone.
  void Count(const VSCleanupVMOutcome& outcome) {
    Count(outcome.result);
    if (outcome.result == VSCleanupResult::kCleaned && outcome.goneAlready) ++vmsGoneAlready;
  }

  void Count(VSCleanupResult result) {
    switch (result) {
      case VSCleanupResult::kCleaned:
        ++vmsCleaned;
        break;
      case VSCleanupResult::kSkipped:
        ++vmsSkipped;
        break;
      case VSCleanupResult::kFailed:
        ++vmsFailed;
        break;
    }
  }

  const time_t startedAt;
  std::atomic<uint64_t> vmsCleaned{0};      // gone already ones included
  std::atomic<uint64_t> vmsGoneAlready{0};  // of those, nothing found to clean
  std::atomic<uint64_t> vmsFailed{0};
  std::atomic<uint64_t> vmsSkipped{0};  // started recently: nothing done
  std::atomic<uint64_t> cleanupStrings{0};
  // Requests refused: over a user's quota (records, VMs or text length),
  // and not allowed by their application's sAllowedUsers / sAllowedGroups.
  std::atomic<uint64_t> refusedQuota{0};
  std::atomic<uint64_t> refusedAccess{0};
};

#endif  // VSCLEANUP_SERVICE_VSCLEANUPCOUNTERS_H
