// The interface between the on-demand service host and the services it
// loads. A service library exports
//
//   extern "C" IOnDemandSvcInterface* GetOnDemandSvcLibInstance();
//
// The host calls, in this order: GetOnDemandSvcLibInstance, Initialize
// once, then SubmitJob for each launch request and IncomingMsgXMLCallback
// for every session event - attached (TQN_CALLBACK_CONNECTED), each message,
// ended (TQN_CALLBACK_DISCONNECTED) - one session's events in order, after
// each other, sessions in parallel; and at shutdown KillAllJobs and
// CleanUp. The host never deletes the instance.
//
// A service whose Initialize fails with errno EBUSY says that another host
// owns its state (its journal): this host then exits as a second host of
// the root does (status 3), so that the other one goes on alone. A
// service's state lives in TqPaths::StateDir()/<name in lower case>; the
// host loads at start every service whose journal there holds records.
#ifndef TQPLATFORM_IONDEMANDSVCINTERFACE_H
#define TQPLATFORM_IONDEMANDSVCINTERFACE_H

#include <cstddef>
#include <string>

#include "platform/base/CUxError.h"
#include "platform/base/TqExport.h"
#include "platform/base/TqTypes.h"
#include "platform/messages/RKMessageBase.h"
#include "platform/sessions/CTqNetworkServer.h"
#include "platform/sessions/RKSessionMessages.h"
#include "platform/sessions/TqSessionTypes.h"

// The host's application object, as services see it.
class TQ_EXPORT IOnDemandSvcApp {
 public:
  virtual ~IOnDemandSvcApp();
  // The name the service was launched under ("VSCLEANUP").
  virtual const std::string& ServiceName() const = 0;
};

class TQ_EXPORT IOnDemandSvcInterface {
 public:
  virtual CUxError Initialize(int argc, char** argv, std::string& text, int& number,
                              IOnDemandSvcApp* app) = 0;
  virtual CUxError SubmitJob(std::string& text, RKSession::OnDemandServiceStatusType& status,
                             RKSession::OnDemandServiceMode mode) = 0;
  // |message| (kind 3 only) belongs to the service, which frees it with
  // CTqNetworkServer::CleanXmlBuffer.
  virtual CUxError IncomingMsgXMLCallback(CTqNetworkServer::TqnCallback_e kind,
                                          CTqNetworkServer* server, TqnHandle_t handle,
                                          RKMessageBase* message) = 0;
  virtual CUxError IncomingMsgXDRCallback(CTqNetworkServer::TqnCallback_e kind,
                                          CTqNetworkServer* server, TqnHandle_t handle,
                                          unsigned long length, tqsDatabuf_v2* buffer) = 0;
  virtual CUxError KillAllJobs() = 0;
  virtual void CleanUp() = 0;
  virtual ~IOnDemandSvcInterface();
};

// What a service may also offer: one line on what it tracks, for the
// host's status report (systemd's STATUS=), and whether work of it still
// runs after CleanUp. The host asks for it with
// dynamic_cast, so services without it need nothing. Called on any thread.
class TQ_EXPORT IOnDemandSvcStatus {
 public:
  virtual std::string StatusLine() = 0;
  // Work that CleanUp could not wait for and that still runs on threads of
  // the service: a host that finds any leaves at once, without running the
  // destructors of what that work uses.
  virtual size_t WorkStillRunning() { return 0; }

 protected:
  virtual ~IOnDemandSvcStatus();
};

// The name of the factory a service library exports.
constexpr char kOnDemandSvcFactoryName[] = "GetOnDemandSvcLibInstance";
typedef IOnDemandSvcInterface* (*GetOnDemandSvcLibInstanceFn)();

#endif  // TQPLATFORM_IONDEMANDSVCINTERFACE_H
