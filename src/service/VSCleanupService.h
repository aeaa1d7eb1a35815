// VSCleanupService: the on-demand service VSCLEANUP.
//
// Keeps the registry of job processes and their VMs (processList, guarded
// by processListLock), answers the register and unregister requests, runs
// cleanup strings sent for immediate execution, and watches the registered
// processes from a monitor thread: about every 5 seconds it cleans up the
// VMs of processes that are gone, retrying failures with an exponential
// back-off capped at maxBackOffDelayHours.
//
// One instance per process, made by GetOnDemandSvcLibInstance and never
// deleted by the library. The host calls Initialize once, then the
// callbacks on its threads (any number at once), then CleanUp once.
// Lock order: processListLock, then the engine's recent-cleanup lock.
#ifndef VSCLEANUP_SERVICE_VSCLEANUPSERVICE_H
#define VSCLEANUP_SERVICE_VSCLEANUPSERVICE_H

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <thread>

#include "platform/base/TqCriticalSection.h"
#include "platform/base/TqEvent.h"
#include "platform/base/TqProcessWatch.h"
#include "platform/log/EvDebug.h"
#include "platform/sessions/CTqNetwork.h"
#include "platform/sessions/CTqNetworkServer.h"
#include "platform/sessions/IOnDemandSvcInterface.h"
#include "service/VSCleanupCounters.h"
#include "service/VSCleanupRecords.h"
#include "vscleanup/VSCleanupExport.h"

class VSCleanupServiceInspector;  // tests' window into the registry

class VSCLEANUP_EXPORT VSCleanupService : public IOnDemandSvcInterface {
 public:
  VSCleanupService();
  ~VSCleanupService() override;
  VSCleanupService(const VSCleanupService&) = delete;
  VSCleanupService& operator=(const VSCleanupService&) = delete;

  // --- The host's interface ---
  CUxError Initialize(int argc, char** argv, std::string& text, int& number,
                      IOnDemandSvcApp* app) override;
  CUxError SubmitJob(std::string& text, RKSession::OnDemandServiceStatusType& status,
                     RKSession::OnDemandServiceMode mode) override;
  CUxError IncomingMsgXMLCallback(CTqNetworkServer::TqnCallback_e kind, CTqNetworkServer* server,
                                  TqnHandle_t handle, RKMessageBase* message) override;
  CUxError IncomingMsgXDRCallback(CTqNetworkServer::TqnCallback_e kind, CTqNetworkServer* server,
                                  TqnHandle_t handle, unsigned long length,
                                  tqsDatabuf_v2* buffer) override;
  CUxError KillAllJobs() override;
  void CleanUp() override;

  // --- Request handlers (each holds processListLock for its whole run) ---
  void RegisterProcess(CTqNetwork* session, RKMessageBase* message);
  void UnregisterProcess(CTqNetwork* session, RKMessageBase* message);
  void RegisterVM(CTqNetwork* session, RKMessageBase* message);
  void UnregisterVM(CTqNetwork* session, RKMessageBase* message);
  // Runs a cleanup string and answers with Bex::GenericResp; takes no lock.
  void HandleCleanup(CTqNetwork* session, RKMessageBase* message);
  // Answers with the registry and the counters (a status stream); holds
  // processListLock only while it copies the records.
  void HandleStatus(CTqNetwork* session, RKMessageBase* message);
  // Runs a cleanup string and answers with each VM's outcome (a run
  // stream); takes no lock.
  void HandleRun(CTqNetwork* session, RKMessageBase* message);

  // --- Registry (the caller holds processListLock) ---
  // The first record of |pid|, or null.
  VSCleanupProcessInfo* FindProcess(uint32_t pid);
  // Cleans every VM of |record| through a fresh engine, erasing each one
  // cleaned; true when all were.
  bool CleanupProcess(VSCleanupProcessInfo& record);

  // --- Monitor and shutdown ---
  void MonitorThread();
  // One walk over the registry, under processListLock.
  void MonitorProcesses();
  // Waits for the registry to empty: true when it did, false after 120 s.
  bool WaitForProcessesToUnregister();

 private:
  friend class VSCleanupServiceInspector;

  std::list<VSCleanupProcessInfo>::iterator FindProcessEntry(uint32_t pid);

  EvDebug log;
  std::list<VSCleanupProcessInfo> processList;
  TqCriticalSection processListLock;
  std::unique_ptr<std::thread> monitorThread;
  std::atomic<bool> stopMonitor;
  TqEvent monitorWakeEvent;
  uint64_t maxBackOffDelayHours;
  // Which registered processes run; used by walks, under processListLock.
  TqProcessWatch processWatch;
  VSCleanupCounters counters;
};

#endif  // VSCLEANUP_SERVICE_VSCLEANUPSERVICE_H
