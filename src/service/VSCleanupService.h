// VSCleanupService: the on-demand service VSCLEANUP.
//
// Keeps the registry of job processes and their VMs (processList, guarded
// by processListLock), answers the register and unregister requests, runs
// cleanup strings sent for immediate execution, and watches the registered
// processes from a monitor thread: it cleans up the VMs of a process the
// moment the process ends (a pidfd tells), walks the registry about every 5
// seconds for what is left, and retries failures with an exponential
// back-off capped at maxBackOffDelayHours.
//
// A process speaks only for itself: register and unregister requests are
// honoured only when the pid they carry is the sender's own (the host
// takes it from the connection). A process is known by its pid and its
// start time, so a pid reused by another process counts as gone.
//
// No provider work happens under processListLock: a cleanup takes a copy of
// its record's VMs under the lock (marking the record as being cleaned, so
// nobody starts another meanwhile), cleans them with the lock released and
// puts the results back under the lock. Lookups by pid and by VM go through
// indexes kept beside the list.
//
// One instance per process, made by GetOnDemandSvcLibInstance and never
// deleted by the library. The host calls Initialize once, then the
// callbacks on its threads (any number at once), then CleanUp once.
// Lock order: processListLock, then the engine's recent-cleanup lock.
#ifndef VSCLEANUP_SERVICE_VSCLEANUPSERVICE_H
#define VSCLEANUP_SERVICE_VSCLEANUPSERVICE_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/base/TqCriticalSection.h"
#include "platform/base/TqEvent.h"
#include "platform/base/TqProcessWatch.h"
#include "platform/journal/TqJournal.h"
#include "platform/log/EvDebug.h"
#include "platform/sessions/CTqNetwork.h"
#include "platform/sessions/CTqNetworkServer.h"
#include "platform/sessions/IOnDemandSvcInterface.h"
#include "service/VSCleanupCounters.h"
#include "service/VSCleanupRecords.h"
#include "vscleanup/VSCleanupExport.h"

class VSCleanupServiceInspector;  // tests' window into the registry

class VSCLEANUP_EXPORT VSCleanupService : public IOnDemandSvcInterface, public IOnDemandSvcStatus {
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
  // What the registry holds, in one line.
  std::string StatusLine() override;

  // --- Request handlers ---
  // A registration whose texts are too long for one journal record (see
  // TqJournal::kMaxRecordBytes) is refused with an error line.
  void RegisterProcess(CTqNetwork* session, RKMessageBase* message);
  // Runs the cleanup of the VMs left with processListLock released.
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

  // --- Registry ---
  // The first record of |pid|, or null. The caller holds processListLock.
  VSCleanupProcessInfo* FindProcess(uint32_t pid);
  // Cleans every VM of |record| through a fresh engine, erasing each one
  // cleaned from its vmList; true when all were. Takes no lock: it runs on
  // a detached copy of a record (or on a record the caller holds locked).
  bool CleanupProcess(VSCleanupProcessInfo& record);

  // --- Monitor and shutdown ---
  void MonitorThread();
  // One walk over the registry: cleans the records of processes that are
  // gone and due, the lock released while they are cleaned.
  void MonitorProcesses();
  // Waits for the registry to empty: true when it did, false after 120 s.
  bool WaitForProcessesToUnregister();

 private:
  friend class VSCleanupServiceInspector;

  using RecordIt = std::list<VSCleanupProcessInfo>::iterator;
  using VMIt = std::list<VSCleanupVMInfo>::iterator;

  // A cleanup to run with the lock released: a copy of a record and the
  // VMs it had when it was taken.
  struct CleanupWork {
    uint64_t recordId = 0;
    VSCleanupProcessInfo copy;
    std::vector<uint64_t> taken;
  };

  // Leaves a lock the thread holds once for its own life.
  class Unlocked {
   public:
    explicit Unlocked(TqCriticalSection& section);
    ~Unlocked();
    Unlocked(const Unlocked&) = delete;
    Unlocked& operator=(const Unlocked&) = delete;

   private:
    TqCriticalSection& section_;
  };

  // Registry changes, each keeping the indexes in step (the caller holds
  // processListLock). An index that cannot take an entry undoes the change
  // and the exception goes on. A record or VM whose journal record would be
  // too long for the journal (see TqJournal::kMaxRecordBytes) is not added:
  // AddRecord gives processList.end(), AddVM false, and |tooLong| receives
  // that record's size. The limit holds whether or not the journal is open,
  // so that what is tracked never depends on it.
  RecordIt AddRecord(VSCleanupProcessInfo record, size_t* tooLong = nullptr);
  void EraseRecord(RecordIt record);
  bool AddVM(VSCleanupProcessInfo& record, VSCleanupVMInfo vm, size_t* tooLong = nullptr);
  // Erases every VM of |record| whose GUID is |guid| (ASCII case folded);
  // how many.
  size_t EraseVMsByGuid(VSCleanupProcessInfo& record, const std::string& guid);
  RecordIt FindRecordById(uint64_t recordId);
  // The first record of |pid| that may be the process that started at
  // |startTime| (0: any).
  RecordIt FindFirst(uint32_t pid, uint64_t startTime);
  // The record a request of the sender of |session| about |pid| is for:
  // the first of that process (pid and start time), once no cleanup runs on
  // it. Waits (lock held) while one does: the process's own requests come
  // after its unregistration's cleanup, as if it had run under the lock.
  RecordIt FindForSender(uint32_t pid, CTqNetwork* session);

  // Mirrors one change in the journal and compacts it when it outgrew the
  // registry (lock held). Called once the change is made in memory: the
  // snapshot a compaction takes replaces the change's record.
  void Journal(std::string record);
  // Opens the journal and rebuilds the registry from it.
  void Restore();
  // How many records the shutdown waits for: all of them, or, when the
  // journal keeps them for the next host, those whose process runs.
  size_t RecordsToWaitFor();

  // Logs the refusal of a registration whose journal record takes |bytes|,
  // more than the journal holds.
  void RefuseTooLong(size_t bytes, TQJobID job, const char* function, const char* what);
  // Whether the request's pid is the sender's own; logs the refusal.
  bool SpeaksForItself(CTqNetwork* session, uint32_t pid, TQJobID job, const char* function,
                       const char* what);

  // Copies |record| into |work| and then marks it as being cleaned (lock
  // held); a copy that throws leaves no mark.
  void TakeForCleanup(VSCleanupProcessInfo& record, CleanupWork& work);
  // Clears the marks of the works in |due| from |from| on and wakes who
  // waits for them (lock held; throws nothing). For a collection or a
  // cleanup interrupted by an exception (memory running out): a mark left
  // behind would keep the record from ever being cleaned and hold its
  // process's requests in FindForSender for ever.
  void ReleaseTaken(std::vector<CleanupWork>& due, size_t from) noexcept;
  // Runs CleanupProcess on the work's copy with the lock released (the
  // caller holds it once); an exception counts as nothing cleaned.
  bool RunCleanupUnlocked(CleanupWork& work);
  // Erases from the live record the VMs the work cleaned, clears its mark
  // and wakes who waits for it (lock held). The live record.
  RecordIt FinishCleanup(const CleanupWork& work);

  // The monitor's part: whether a gone process's record is due, and the
  // cleanup of the due ones, each logged as the walk logs it.
  bool IsDue(VSCleanupProcessInfo& record);
  // A session attached or ended. While a session of a process is open, what
  // the process sent may still wait there to be handled (the VMs it took
  // back, say): its death is acted on once its last session ended, or a
  // grace time after the death was seen, should something else hold the
  // connection open.
  void SessionStarted(CTqNetwork* session);
  void SessionEnded(CTqNetwork* session);
  bool HasOpenSession(const VSCleanupProcessInfo& record) const;
  void CleanDue(std::vector<CleanupWork>& due);
  void CleanEnded(const std::vector<uint64_t>& recordIds);

  EvDebug log;
  std::list<VSCleanupProcessInfo> processList;
  TqCriticalSection processListLock;
  std::unique_ptr<std::thread> monitorThread;
  std::atomic<bool> stopMonitor;
  TqEvent monitorWakeEvent;
  uint64_t maxBackOffDelayHours;

  // Which registered processes run; used by the monitor thread.
  TqProcessWatch processWatch;
  // Indexes of processList (under processListLock): the records of a pid,
  // oldest first; a record by its id; a record's VMs by GUID (hashed).
  std::unordered_map<uint32_t, std::vector<RecordIt>> pidIndex;
  std::unordered_map<uint64_t, RecordIt> idIndex;
  std::unordered_multimap<uint64_t, std::pair<uint64_t, VMIt>> vmIndex;
  uint64_t nextRecordId = 1;
  uint64_t nextVmId = 1;
  size_t vmCount = 0;
  // The open sessions: the process at the other end of each (pid and start
  // time), how many each process has, and the records of processes whose
  // session ended since the monitor last looked.
  using ProcessKey = std::pair<uint32_t, uint64_t>;
  std::unordered_map<const void*, ProcessKey> sessionProcess;
  std::map<ProcessKey, size_t> processSessions;
  std::vector<uint64_t> sessionsEnded;
  // Signalled when a record's cleanup ends.
  std::condition_variable_any cleaningDone;

  // The journal that mirrors the registry (see VSCleanupJournal.h); open
  // from Initialize to CleanUp. Appended to under processListLock.
  TqJournal journal;
  std::atomic<bool> journalOpen{false};
  // Whether the first walk should come at once (records came back from the
  // journal).
  std::atomic<bool> walkAtStart{false};
  VSCleanupCounters counters;
};

#endif  // VSCLEANUP_SERVICE_VSCLEANUPSERVICE_H
