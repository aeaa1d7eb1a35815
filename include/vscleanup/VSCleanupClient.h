// VSCleanupClient: what a job process uses to work with the cleanup service.
//
// It starts or finds the service VSCLEANUP and attaches a session to it
// (Connect, done by the operations that need it), registers the calling
// process and the VMs that must be cleaned if it dies, unregisters them when
// they no longer need cleaning, and hands cleanup strings to the service for
// immediate execution. Every operation returns false after one error line in
// the log. Register and unregister requests are one-way: a request that was
// sent counts as done.
//
// Once connected, a client stays connected for its life. Destroying it ends
// the session without unregistering anything. Not thread-safe: one thread
// at a time per object.
#ifndef VSCLEANUP_VSCLEANUPCLIENT_H
#define VSCLEANUP_VSCLEANUPCLIENT_H

#include <memory>
#include <string>

#include "platform/base/CUxError.h"
#include "platform/base/TqTypes.h"
#include "platform/log/EvDebug.h"
#include "platform/sessions/CTqNetwork.h"
#include "platform/sessions/RKSessionMessages.h"
#include "platform/sessions/TQOnDemandSvcClient.h"
#include "protocol/VSCleanupMessages.h"
#include "vscleanup/VSCleanupExport.h"

class VSCLEANUP_EXPORT VSCleanupClient {
 public:
  VSCleanupClient();
  ~VSCleanupClient();
  VSCleanupClient(const VSCleanupClient&) = delete;
  VSCleanupClient& operator=(const VSCleanupClient&) = delete;

  // Launches or finds the service and attaches the session; true at once
  // when connected already.
  bool Connect();
  // Runs |cleanupString| in the service and waits for its answer.
  bool HandleCleanupString(const std::string& cleanupString);
  // Registers the calling process for |jobId| of the application
  // (appIdPart1, appIdPart2). Fails when a process is registered already.
  bool RegisterProcess(TQJobID jobId, unsigned int appIdPart1, unsigned int appIdPart2);
  // Unregisters the calling process; true without doing anything when none
  // is registered.
  bool UnregisterProcess(TQJobID jobId, unsigned int appIdPart1, unsigned int appIdPart2);
  // Registers or unregisters a VM of the registered process.
  bool RegisterVM(const std::string& vmHost, const std::string& vmName, const std::string& vmGuid,
                  const std::string& vmCleanup);
  bool UnregisterVM(const std::string& vmHost, const std::string& vmName, const std::string& vmGuid,
                    const std::string& vmCleanup);

  // Fills all five fields of |info| for the calling process.
  void FillProcessInfo(VirtualServer::VSCleanupProcessInfo* info, TQJobID jobId,
                       unsigned int appIdPart1, unsigned int appIdPart2);
  void FillVMInfo(VirtualServer::VSCleanupVMInfo* info, const std::string& vmHost,
                  const std::string& vmName, const std::string& vmGuid,
                  const std::string& vmCleanup);
  // Receives the next message of the session into |message|.
  CUxError ReceiveXMLMessage(std::unique_ptr<RKMessageBase>& message);

 private:
  // Fills and sends a register or unregister VM request.
  bool SendVMRequest(RKMessageBase& request, const RKObjectField& processInfo,
                     const RKObjectField& vmInfo, const char* function, const char* sendFailure,
                     const std::string& vmHost, const std::string& vmName,
                     const std::string& vmGuid, const std::string& vmCleanup);

  EvDebug log;
  TQOnDemandSvcClient odsClient;
  CTqNetwork session;
  bool connected;
  RKSession::LaunchOnDemandServiceReq launchRequest;
  RKSession::LaunchOnDemandServiceDetails launchDetails;
  VirtualServer::VSCleanupProcessInfo registeredProcess;
};

#endif  // VSCLEANUP_VSCLEANUPCLIENT_H
