// The cleanup service's registry records.
//
// VSCleanupVMInfo is one registered VM, VSCleanupProcessInfo one registered
// job process with the VMs it registered. Both are message objects of the
// identity classes, holding the identity's fields as the job process sent
// them (and nothing else its message carried); the process record adds the
// VM list, its retry state and what the service itself knows of the
// process. Records are values: the registry holds its own copies.
#ifndef VSCLEANUP_SERVICE_VSCLEANUPRECORDS_H
#define VSCLEANUP_SERVICE_VSCLEANUPRECORDS_H

#include <cstdint>
#include <ctime>
#include <list>
#include <string>

#include "platform/base/TqClock.h"
#include "protocol/VSCleanupMessages.h"

class VSCleanupVMInfo : public VirtualServer::VSCleanupVMInfo {
 public:
  VSCleanupVMInfo() = default;

  // Names this entry within the registry for as long as the service runs.
  uint64_t vmId = 0;
};

class VSCleanupProcessInfo : public VirtualServer::VSCleanupProcessInfo {
 public:
  VSCleanupProcessInfo() = default;

  // VMs registered and neither unregistered nor cleaned since, in order.
  std::list<VSCleanupVMInfo> vmList;
  // When the last unsuccessful cleanup ended; 0: none yet.
  time_t lastCleanupAttempt = 0;
  // Minutes that must pass after lastCleanupAttempt before the next try.
  uint32_t backOffDelayMinutes = 0;
  // The same moment on the monotonic clock (ms), which measures the pause
  // whatever is done to the wall clock meanwhile. 0 when the attempt was
  // not made by this host (the record came back from the journal): the
  // wall clock measures it then.
  int64_t lastAttemptMs = 0;
  // Notes an unsuccessful cleanup that ended now, on both clocks.
  void NoteFailedAttempt() {
    lastCleanupAttempt = TqTime();
    lastAttemptMs = TqMonotonicMs();
    ++failedAttempts;
  }

  // Names this record within the registry.
  uint64_t recordId = 0;
  // The user whose process registered it (the sender's SO_PEERCRED uid); 0
  // for a record of a journal written before it was kept.
  uint32_t uid = 0;
  // When the process started (clock ticks after boot, /proc/PID/stat field
  // 22), taken when it registered: with the pid it names the process
  // exactly. 0 when it could not be told; the pid alone counts then.
  uint64_t startTime = 0;
  // A cleanup of this record runs (outside the registry lock): nobody else
  // starts one meanwhile.
  bool cleaning = false;
  // Whether the monitor said already that it cannot tell if the process
  // runs (said once, until it can tell again).
  bool unknownReported = false;
  // When the monitor first saw the process gone (monotonic ms; 0: not yet).
  int64_t goneSinceMs = 0;
  // The record came back from the journal and its process has not spoken
  // since: when it registers again, it finds this record.
  bool replayed = false;
  // When the registration arrived.
  time_t registeredAt = 0;
  // Cleanups of this record that did not clean every VM, and why the last
  // one failed (what the engine said of its last failed VM).
  uint32_t failedAttempts = 0;
  std::string lastFailure;
};

#endif  // VSCLEANUP_SERVICE_VSCLEANUPRECORDS_H
