// The platform's own session messages: launching an on-demand service,
// attaching a session to it, and ending a session.
#ifndef TQPLATFORM_RKSESSIONMESSAGES_H
#define TQPLATFORM_RKSESSIONMESSAGES_H

#include <cstdint>

#include "platform/messages/RKField.h"
#include "platform/messages/RKMessageBase.h"

namespace RKSession {

enum OnDemandServiceStatusType : int32_t {
  kOnDemandServiceRunning = 0,
  kOnDemandServiceFailed = 1,
};

enum OnDemandServiceMode : int32_t {
  kOnDemandServiceShared = 0,
};

// Start or find the on-demand service |serviceName|. With kAttachNow set, a
// successful launch also turns the connection into a session of the service
// (saving the attach round trip).
class LaunchOnDemandServiceReq : public RKMessageBase {
 public:
  static constexpr int kNamespace = 9;
  static constexpr int kType = 60;
  static constexpr unsigned long kTagId = 167507846ul;
  static constexpr RKField kClientHostName{1, 1, kTagId, 6823665u};
  static constexpr RKField kServiceName{2, 5, kTagId, 11169868u};
  static constexpr RKField kAttachNow{3, 9, kTagId, 0x093CA3u};
  LaunchOnDemandServiceReq() : RKMessageBase(kNamespace, kType) {}
};

// Where a launched service can be attached; status 0 when it runs.
class LaunchOnDemandServiceDetails : public RKMessageBase {
 public:
  static constexpr int kNamespace = 9;
  static constexpr int kType = 57;
  static constexpr unsigned long kTagId = 0x09000039ul;
  static constexpr RKField kStatus{1, 1, kTagId, 0x0939A1u};
  static constexpr RKField kServiceName{2, 2, kTagId, 0x0939A2u};
  static constexpr RKField kSocketPath{3, 6, kTagId, 0x0939A3u};
  static constexpr RKField kErrorText{4, 10, kTagId, 0x0939A4u};
  // 1 when the connection the request came on is now a session.
  static constexpr RKField kAttached{5, 14, kTagId, 0x0939A5u};
  LaunchOnDemandServiceDetails() : RKMessageBase(kNamespace, kType) {}
};

// Turns the connection it arrives on into a session of |serviceName|.
class AttachOnDemandServiceReq : public RKMessageBase {
 public:
  static constexpr int kNamespace = 9;
  static constexpr int kType = 61;
  static constexpr unsigned long kTagId = 0x0900003Dul;
  static constexpr RKField kServiceName{1, 1, kTagId, 0x093DA1u};
  AttachOnDemandServiceReq() : RKMessageBase(kNamespace, kType) {}
};

class AttachOnDemandServiceResp : public RKMessageBase {
 public:
  static constexpr int kNamespace = 9;
  static constexpr int kType = 62;
  static constexpr unsigned long kTagId = 0x0900003Eul;
  static constexpr RKField kStatus{1, 1, kTagId, 0x093EA1u};
  static constexpr RKField kErrorText{2, 2, kTagId, 0x093EA2u};
  AttachOnDemandServiceResp() : RKMessageBase(kNamespace, kType) {}
};

// Asks the service to end the session; answered with DisconnectResp.
class DisconnectReq : public RKMessageBase {
 public:
  static constexpr int kNamespace = 9;
  static constexpr int kType = 258;
  static constexpr unsigned long kTagId = 150995202ul;
  DisconnectReq() : RKMessageBase(kNamespace, kType) {}
};

class DisconnectResp : public RKMessageBase {
 public:
  static constexpr int kNamespace = 9;
  static constexpr int kType = 259;
  static constexpr unsigned long kTagId = 0x09000103ul;
  static constexpr RKField kCode{1, 1, kTagId, 0x0903A1u};
  DisconnectResp() : RKMessageBase(kNamespace, kType) {}
};

}  // namespace RKSession

#endif  // TQPLATFORM_RKSESSIONMESSAGES_H
