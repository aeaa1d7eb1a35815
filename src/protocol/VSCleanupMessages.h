// The messages between job processes and the cleanup service.
//
// Every class derives from RKMessageBase, adds no data and carries the
// numbers of its fields; the numbers are the protocol. A received message is
// a plain RKMessageBase, recognised by its tag id (kTagId), and its fields
// are read with the same numbers (RKGetInt64, RKGetString, RKObject).
//
// Numbers of processes and applications are unsigned 32-bit values carried
// in 64-bit fields without sign extension; readers take the low 32 bits.
//
// Requests and answers, by tag id:
//
//   Tag id      Class                          Direction   Answer
//   437877285   VSCleanupRegisterProcess       to service  none
//   450933804   VSCleanupUnregisterProcess     to service  none
//   436910369   VSCleanupRegisterVM            to service  none
//   436934330   VSCleanupUnregisterVM          to service  none
//   449250677   VSCleanupHandleCleanup         to service  Bex::GenericResp
//   0x1A000096  VSCleanupStatusRequest         to service  a status stream
//   0x1A000099  VSCleanupRunCleanup            to service  a run stream
//
// The two streams are answers of many messages on the session the request
// came on, so that neither the frame limit (4 MiB) nor the decoder's limit
// of fields per message caps what a registry or a cleanup string can hold:
//
//   status:  one VSCleanupStatusProcess per registered process (a process
//            with many VMs takes several, each after the first marked
//            kContinued), then one VSCleanupStatusSummary.
//   run:     one VSCleanupRunOutcome per VM of the string, in order (its
//            actions inside), then one VSCleanupRunDone.
//
// A client reads until the closing message. The messages of namespace 26
// from type 150 on use tag ids 0x1A000000 + type, below every older tag id
// of the namespace.
#ifndef VSCLEANUP_PROTOCOL_VSCLEANUPMESSAGES_H
#define VSCLEANUP_PROTOCOL_VSCLEANUPMESSAGES_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "../platform/messages/RKField.h"
#include "../platform/messages/RKMessageBase.h"

namespace VirtualServer {

// Who a job process is.
class VSCleanupProcessInfo : public RKMessageBase {
 public:
  static constexpr int kNamespace = 26;
  static constexpr int kType = 141;
  static constexpr unsigned long kTagId = 444668950ul;
  static constexpr RKField kPid{1, 1, kTagId, 12535786u};
  static constexpr RKField kProcessName{2, 2, kTagId, 998810u};
  static constexpr RKField kJobId{3, 6, kTagId, 633272u};
  static constexpr RKField kAppIdPart1{4, 7, kTagId, 11270185u};
  static constexpr RKField kAppIdPart2{5, 8, kTagId, 9142044u};

  VSCleanupProcessInfo() : RKMessageBase(kNamespace, kType) {}

  // Typed access to any message of this class, received ones included.
  static uint32_t Pid(const RKMessageBase& m) { return static_cast<uint32_t>(RKGetInt64(m, kPid)); }
  static std::string ProcessName(const RKMessageBase& m) { return RKGetString(m, kProcessName); }
  static int64_t JobId(const RKMessageBase& m) { return RKGetInt64(m, kJobId); }
  static uint32_t AppIdPart1(const RKMessageBase& m) {
    return static_cast<uint32_t>(RKGetInt64(m, kAppIdPart1));
  }
  static uint32_t AppIdPart2(const RKMessageBase& m) {
    return static_cast<uint32_t>(RKGetInt64(m, kAppIdPart2));
  }
};

// Which VM.
class VSCleanupVMInfo : public RKMessageBase {
 public:
  static constexpr int kNamespace = 26;
  static constexpr int kType = 142;
  static constexpr unsigned long kTagId = 437566444ul;
  static constexpr RKField kVmHost{1, 1, kTagId, 8275199u};
  static constexpr RKField kVmName{2, 5, kTagId, 8440290u};
  static constexpr RKField kVmGuid{3, 9, kTagId, 8250848u};
  static constexpr RKField kVmCleanup{4, 13, kTagId, 11875309u};

  VSCleanupVMInfo() : RKMessageBase(kNamespace, kType) {}

  static std::string VmHost(const RKMessageBase& m) { return RKGetString(m, kVmHost); }
  static std::string VmName(const RKMessageBase& m) { return RKGetString(m, kVmName); }
  static std::string VmGuid(const RKMessageBase& m) { return RKGetString(m, kVmGuid); }
  static std::string VmCleanup(const RKMessageBase& m) { return RKGetString(m, kVmCleanup); }
};

// The processInfo member of the four register and unregister requests.
constexpr RKObjectField ProcessInfoMember(unsigned long requestTag) {
  return RKObjectField{RKField{1, 1, requestTag, 862141u}, VSCleanupProcessInfo::kNamespace,
                       VSCleanupProcessInfo::kType};
}
// The vmInfo member of the two VM requests.
constexpr RKObjectField VMInfoMember(unsigned long requestTag) {
  return RKObjectField{RKField{2, 2, requestTag, 8303621u}, VSCleanupVMInfo::kNamespace,
                       VSCleanupVMInfo::kType};
}

class VSCleanupRegisterProcess : public RKMessageBase {
 public:
  static constexpr int kNamespace = 26;
  static constexpr int kType = 143;
  static constexpr unsigned long kTagId = 437877285ul;
  static constexpr RKObjectField kProcessInfo = ProcessInfoMember(kTagId);
  VSCleanupRegisterProcess() : RKMessageBase(kNamespace, kType) {}
};

class VSCleanupUnregisterProcess : public RKMessageBase {
 public:
  static constexpr int kNamespace = 26;
  static constexpr int kType = 144;
  static constexpr unsigned long kTagId = 450933804ul;
  static constexpr RKObjectField kProcessInfo = ProcessInfoMember(kTagId);
  VSCleanupUnregisterProcess() : RKMessageBase(kNamespace, kType) {}
};

class VSCleanupRegisterVM : public RKMessageBase {
 public:
  static constexpr int kNamespace = 26;
  static constexpr int kType = 145;
  static constexpr unsigned long kTagId = 436910369ul;
  static constexpr RKObjectField kProcessInfo = ProcessInfoMember(kTagId);
  static constexpr RKObjectField kVmInfo = VMInfoMember(kTagId);
  VSCleanupRegisterVM() : RKMessageBase(kNamespace, kType) {}
};

class VSCleanupUnregisterVM : public RKMessageBase {
 public:
  static constexpr int kNamespace = 26;
  static constexpr int kType = 146;
  static constexpr unsigned long kTagId = 436934330ul;
  static constexpr RKObjectField kProcessInfo = ProcessInfoMember(kTagId);
  static constexpr RKObjectField kVmInfo = VMInfoMember(kTagId);
  VSCleanupUnregisterVM() : RKMessageBase(kNamespace, kType) {}
};

class VSCleanupHandleCleanup : public RKMessageBase {
 public:
  static constexpr int kNamespace = 26;
  static constexpr int kType = 147;
  static constexpr unsigned long kTagId = 449250677ul;
  static constexpr RKField kCleanupString{1, 1, kTagId, 15800277u};
  VSCleanupHandleCleanup() : RKMessageBase(kNamespace, kType) {}
};

// Asks for the registry and the counters. No fields.
class VSCleanupStatusRequest : public RKMessageBase {
 public:
  static constexpr int kNamespace = 26;
  static constexpr int kType = 150;
  static constexpr unsigned long kTagId = 0x1A000096ul;
  VSCleanupStatusRequest() : RKMessageBase(kNamespace, kType) {}
};

// One registered process as the registry holds it. Times are seconds since
// the epoch, 0 for never. kNextAttempt is 0 while no cleanup failed: the
// VMs are cleaned when the process ends.
class VSCleanupStatusProcess : public RKMessageBase {
 public:
  static constexpr int kNamespace = 26;
  static constexpr int kType = 151;
  static constexpr unsigned long kTagId = 0x1A000097ul;
  static constexpr RKObjectField kProcessInfo{RKField{1, 1, kTagId, 0x1A97A1u},
                                              VSCleanupProcessInfo::kNamespace,
                                              VSCleanupProcessInfo::kType};
  static constexpr RKField kAppIdStr{2, 2, kTagId, 0x1A97A2u};  // empty: not configured
  static constexpr RKField kRegisteredAt{3, 3, kTagId, 0x1A97A3u};
  static constexpr RKField kFailedAttempts{4, 4, kTagId, 0x1A97A4u};
  static constexpr RKField kLastAttempt{5, 5, kTagId, 0x1A97A5u};
  static constexpr RKField kBackOffMinutes{6, 6, kTagId, 0x1A97A6u};
  static constexpr RKField kNextAttempt{7, 7, kTagId, 0x1A97A7u};
  static constexpr RKField kLastFailure{8, 8, kTagId, 0x1A97A8u};
  // 1: more VMs of the process sent before (same pid); append these.
  static constexpr RKField kContinued{9, 9, kTagId, 0x1A97A9u};
  static constexpr RKField kVmCount{10, 10, kTagId, 0x1A97AAu};  // VMs in this message
  // The uid of the process that registered it (absent from older hosts:
  // read as 0).
  static constexpr RKField kUid{250, 250, kTagId, 0x1A97ABu};
  // The VMs: VSCleanupVMInfo sub-objects, the i-th (from 0) under field
  // key kFirstVmKey + i.
  static constexpr unsigned int kFirstVmKey = 0x1A9800u;
  static constexpr size_t kMaxVmsPerMessage = 200;
  static RKObjectField VmMember(size_t index) {
    const short number = static_cast<short>(11 + index);
    return RKObjectField{
        RKField{number, number, kTagId, kFirstVmKey + static_cast<unsigned>(index)},
        VSCleanupVMInfo::kNamespace, VSCleanupVMInfo::kType};
  }
  // The cleanup of the process under way, in the first message of the
  // process only (older readers pass these by): kCleaning 0 none, 1 waiting
  // for a worker or for its hosts, 2 running; kCleaningSince when it was
  // queued, or when the VM in hand (kCleaningVm, running only) began.
  static constexpr RKField kCleaning{211, 211, kTagId, 0x1A97ACu};
  static constexpr RKField kCleaningSince{212, 212, kTagId, 0x1A97ADu};
  static constexpr RKObjectField kCleaningVm{RKField{213, 213, kTagId, 0x1A97AEu},
                                             VSCleanupVMInfo::kNamespace, VSCleanupVMInfo::kType};
  VSCleanupStatusProcess() : RKMessageBase(kNamespace, kType) {}
};

// Closes a status stream: the counters since the host started.
class VSCleanupStatusSummary : public RKMessageBase {
 public:
  static constexpr int kNamespace = 26;
  static constexpr int kType = 152;
  static constexpr unsigned long kTagId = 0x1A000098ul;
  static constexpr RKField kProcesses{1, 1, kTagId, 0x1A98A1u};
  static constexpr RKField kVmsCleaned{2, 2, kTagId, 0x1A98A2u};
  static constexpr RKField kVmsFailed{3, 3, kTagId, 0x1A98A3u};
  static constexpr RKField kVmsSkipped{4, 4, kTagId, 0x1A98A4u};
  static constexpr RKField kCleanupStrings{5, 5, kTagId, 0x1A98A5u};
  static constexpr RKField kStartedAt{6, 6, kTagId, 0x1A98A6u};
  static constexpr RKField kTakenAt{7, 7, kTagId, 0x1A98A7u};
  static constexpr RKField kMaxBackOffHours{8, 8, kTagId, 0x1A98A8u};
  // Requests refused since the host started: over a user's quota, and not
  // allowed by their application.
  static constexpr RKField kRefusedQuota{9, 9, kTagId, 0x1A98A9u};
  static constexpr RKField kRefusedAccess{10, 10, kTagId, 0x1A98AAu};
  // 1: the status holds only the asking user's processes.
  static constexpr RKField kOwnOnly{11, 11, kTagId, 0x1A98ABu};
  // Cleanups of processes running and waiting now, and the workers there
  // may be (older readers pass these by).
  static constexpr RKField kCleanupsRunning{12, 12, kTagId, 0x1A98ACu};
  static constexpr RKField kCleanupsWaiting{13, 13, kTagId, 0x1A98ADu};
  static constexpr RKField kCleanupWorkers{14, 14, kTagId, 0x1A98AEu};
  // Of kVmsCleaned, those where nothing was found to clean.
  static constexpr RKField kVmsGoneAlready{15, 15, kTagId, 0x1A98AFu};
  VSCleanupStatusSummary() : RKMessageBase(kNamespace, kType) {}
};

// Runs a cleanup string and reports what became of each VM.
class VSCleanupRunCleanup : public RKMessageBase {
 public:
  static constexpr int kNamespace = 26;
  static constexpr int kType = 153;
  static constexpr unsigned long kTagId = 0x1A000099ul;
  static constexpr RKField kCleanupString{1, 1, kTagId, 0x1A99A1u};
  VSCleanupRunCleanup() : RKMessageBase(kNamespace, kType) {}
};

// One action of a VM's cleanup text in a run: kResult is a
// VSCleanupActionResult (0 cleaned, 1 gone already, 2 failed, 3 not run).
class VSCleanupRunAction : public RKMessageBase {
 public:
  static constexpr int kNamespace = 26;
  static constexpr int kType = 156;
  static constexpr unsigned long kTagId = 0x1A00009Cul;
  static constexpr RKField kAction{1, 1, kTagId, 0x1A9CA1u};
  static constexpr RKField kResult{2, 2, kTagId, 0x1A9CA2u};
  VSCleanupRunAction() : RKMessageBase(kNamespace, kType) {}
};

// One VM of a run: kResult is a VSCleanupResult (0 cleaned, 1 skipped as
// started recently, 2 failed), kReason says why it failed or was skipped.
// kGoneAlready 1 with kResult 0: nothing was found to clean (a reader that
// does not know the field sees it cleaned, as it counts). kActionCount
// actions follow as VSCleanupRunAction sub-objects, the i-th (from 0) under
// field key kFirstActionKey + i; at most kMaxActionsPerOutcome are sent.
class VSCleanupRunOutcome : public RKMessageBase {
 public:
  static constexpr int kNamespace = 26;
  static constexpr int kType = 154;
  static constexpr unsigned long kTagId = 0x1A00009Aul;
  static constexpr RKObjectField kVmInfo{RKField{1, 1, kTagId, 0x1A9AA1u},
                                         VSCleanupVMInfo::kNamespace, VSCleanupVMInfo::kType};
  static constexpr RKField kResult{2, 2, kTagId, 0x1A9AA2u};
  static constexpr RKField kReason{3, 3, kTagId, 0x1A9AA3u};
  static constexpr RKField kGoneAlready{4, 4, kTagId, 0x1A9AA4u};
  static constexpr RKField kActionCount{5, 5, kTagId, 0x1A9AA5u};
  static constexpr unsigned int kFirstActionKey = 0x1A9B00u;
  static constexpr size_t kMaxActionsPerOutcome = 200;
  static RKObjectField ActionMember(size_t index) {
    const short number = static_cast<short>(6 + index);
    return RKObjectField{
        RKField{number, number, kTagId, kFirstActionKey + static_cast<unsigned>(index)},
        VSCleanupRunAction::kNamespace, VSCleanupRunAction::kType};
  }
  VSCleanupRunOutcome() : RKMessageBase(kNamespace, kType) {}
};

// Closes a run stream. kStatus 0: the string was read and the settings
// loaded (what ProcessVSCleanupString answers); 1 otherwise, kReason says
// why. kVms: how many outcomes were sent.
class VSCleanupRunDone : public RKMessageBase {
 public:
  static constexpr int kNamespace = 26;
  static constexpr int kType = 155;
  static constexpr unsigned long kTagId = 0x1A00009Bul;
  static constexpr RKField kStatus{1, 1, kTagId, 0x1A9BA1u};
  static constexpr RKField kReason{2, 2, kTagId, 0x1A9BA2u};
  static constexpr RKField kVms{3, 3, kTagId, 0x1A9BA3u};
  VSCleanupRunDone() : RKMessageBase(kNamespace, kType) {}
};

}  // namespace VirtualServer

namespace Bex {

// The answer to VSCleanupHandleCleanup: status 0 success, 1 failure.
// kReason, when set, says why the request was refused (readers that do not
// know it pass it by).
class GenericResp : public RKMessageBase {
 public:
  static constexpr int kNamespace = 22;
  static constexpr int kType = 422;
  static constexpr unsigned long kTagId = 385007143ul;
  static constexpr RKField kStatus{1, 1, kTagId, 10268693u};
  static constexpr RKField kReason{2, 2, kTagId, 0x16A6A2u};
  GenericResp() : RKMessageBase(kNamespace, kType) {}
};

}  // namespace Bex

#endif  // VSCLEANUP_PROTOCOL_VSCLEANUPMESSAGES_H
