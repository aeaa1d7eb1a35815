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
// GetStatus and RunCleanupString read answers of many messages (see
// protocol/VSCleanupMessages.h). A client told SetLaunchAllowed(false)
// never starts the host or loads the service: it only attaches to a
// service that runs, and ServiceNotRunning() then tells a refusal apart from
// other failures.
//
// A client rides over a host restart: when a request fails because the
// host went away, it connects again once (launching a host when none
// runs), registers its process again if it had registered it - a host that
// kept the registry in its journal then finds the record it had - and sends
// the request again. Destroying a client ends the session without
// unregistering anything. Not thread-safe: one thread at a time per object.
//
// A child of fork() may go on using a client it inherited: it is not
// registered there (the registration is the parent's) and attaches a
// session of its own when it needs one. Neither using nor destroying the
// client in the child disturbs the parent's session.
#ifndef VSCLEANUP_VSCLEANUPCLIENT_H
#define VSCLEANUP_VSCLEANUPCLIENT_H

#include <sys/types.h>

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
#include "vscleanup/VSCleanupStatus.h"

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
  // Runs |cleanupString| in the service and fills |report| with what became
  // of each VM. True when the whole answer arrived, whatever it says.
  bool RunCleanupString(const std::string& cleanupString, VSCleanupRunReport& report);
  // Reads what the service tracks and its counters into |report|.
  bool GetStatus(VSCleanupStatusReport& report);
  // Whether Connect may start the host and load the service (the default).
  void SetLaunchAllowed(bool allowed) {
    launchAllowed = allowed;
    odsClient.SetLaunchAllowed(allowed);
  }
  // After a failed Connect: true when no host runs or the service is not
  // loaded (only told apart with launching turned off).
  bool ServiceNotRunning() const { return notRunning; }
  // After a failed Connect: why the host could not be reached or attached.
  const std::string& ConnectFailure() const { return connectFailure; }
  // After a failed request: why the session broke; empty while it is open.
  std::string SessionFailure() const { return session.BrokenReason(); }
  // Registers the calling process for |jobId| of the application
  // (appIdPart1, appIdPart2). Fails when a process is registered already.
  bool RegisterProcess(TQJobID jobId, unsigned int appIdPart1, unsigned int appIdPart2);
  // Unregisters the calling process; true without doing anything when none
  // is registered.
  bool UnregisterProcess(TQJobID jobId, unsigned int appIdPart1, unsigned int appIdPart2);
  // Registers or unregisters a VM of the registered process: |vmHost| the
  // host it lives on (a host of the application's credentials, or a libvirt
  // URI), |vmName| its name, |vmGuid| its unique id (for libvirt the
  // domain's UUID; the service unregisters by it) and |vmCleanup| what to
  // clean, a cleanup text (grammar: vscleanup-config(5)).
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

  // Sends |request|; when that fails because the host went away (the
  // session broke, not a time-out), connects once more (launching a host
  // if none runs), registers the process again if it was registered, and
  // sends it again. A session that an earlier answer timed out on is
  // replaced by a new one first.
  bool SendRequest(RKMessageBase& request, CUxError* error = nullptr);
  // Whether the session broke because the host went away.
  bool HostGone() const;
  // Connects anew; |registerAgain|: and registers the process again if it
  // was registered.
  bool Reconnect(bool registerAgain = true);
  // In a child of fork(): lets go of the parent's session (closing the
  // descriptor, which leaves the connection to the parent) and registration.
  void LeaveParentsState();

  // Receives the next message of a stream into |message|; false after an
  // error line naming |what| and |function|.
  bool ReceiveStreamed(std::unique_ptr<RKMessageBase>& message, const char* function,
                       const char* what);

  EvDebug log;
  TQOnDemandSvcClient odsClient;
  CTqNetwork session;
  bool connected;
  bool notRunning = false;
  std::string connectFailure;
  bool launchAllowed = true;
  RKSession::LaunchOnDemandServiceReq launchRequest;
  RKSession::LaunchOnDemandServiceDetails launchDetails;
  VirtualServer::VSCleanupProcessInfo registeredProcess;
  pid_t owner;  // the process whose session and registration these are
};

#endif  // VSCLEANUP_VSCLEANUPCLIENT_H
