// The cleanup service's registry records.
//
// VSCleanupVMInfo is one registered VM, VSCleanupProcessInfo one registered
// job process with the VMs it registered. Both are message objects of the
// identity classes, holding the identity exactly as the job process sent it;
// the process record adds the VM list and its retry state. Records are
// values: the registry holds its own copies.
#ifndef VSCLEANUP_SERVICE_VSCLEANUPRECORDS_H
#define VSCLEANUP_SERVICE_VSCLEANUPRECORDS_H

#include <cstdint>
#include <ctime>
#include <list>
#include <string>

#include "protocol/VSCleanupMessages.h"

class VSCleanupVMInfo : public VirtualServer::VSCleanupVMInfo {
 public:
  VSCleanupVMInfo() = default;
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
  // When the registration arrived.
  time_t registeredAt = 0;
  // Cleanups of this record that did not clean every VM, and why the last
  // one failed (what the engine said of its last failed VM).
  uint32_t failedAttempts = 0;
  std::string lastFailure;
};

#endif  // VSCLEANUP_SERVICE_VSCLEANUPRECORDS_H
