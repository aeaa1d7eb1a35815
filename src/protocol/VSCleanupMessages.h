// The messages between job processes and the cleanup service.
//
// Every class derives from RKMessageBase, adds no data and carries the
// numbers of its fields; the numbers are the protocol. A received message is
// a plain RKMessageBase, recognised by its tag id (kTagId), and its fields
// are read with the same numbers (RKGetInt64, RKGetString, RKObject).
//
// Numbers of processes and applications are unsigned 32-bit values carried
// in 64-bit fields without sign extension; readers take the low 32 bits.
#ifndef VSCLEANUP_PROTOCOL_VSCLEANUPMESSAGES_H
#define VSCLEANUP_PROTOCOL_VSCLEANUPMESSAGES_H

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

}  // namespace VirtualServer

namespace Bex {

// The answer to VSCleanupHandleCleanup: status 0 success, 1 failure.
class GenericResp : public RKMessageBase {
 public:
  static constexpr int kNamespace = 22;
  static constexpr int kType = 422;
  static constexpr unsigned long kTagId = 385007143ul;
  static constexpr RKField kStatus{1, 1, kTagId, 10268693u};
  GenericResp() : RKMessageBase(kNamespace, kType) {}
};

}  // namespace Bex

#endif  // VSCLEANUP_PROTOCOL_VSCLEANUPMESSAGES_H
